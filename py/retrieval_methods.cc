// The hybrid retrieval method of the class: retrieve_hybrid, over
// retrieve/retrieve.h.
//
// The fourteen arguments are converted in parameter order with the
// interpreter lock held; the fusion name is checked after all of them. The
// retrieval runs without the lock. The result is one JSON object with the
// members "edges", "nodes", "scores" (node ids as decimal texts, in byte
// order of those texts) and "truncated". Neither a vector nor a text query
// and an unknown fusion name raise ValueError; retrieval failures raise
// RuntimeError with their display text.
#include <Python.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"
#include "retrieve/retrieve.h"

namespace quilfen::bindings {

namespace {

const MethodParams kRetrieve{"Quilfen.retrieve_hybrid()",
                             {"vector", "text_query", "vector_k", "text_k", "text_label",
                              "text_property", "vector_label", "hops", "max_distance", "max_nodes",
                              "fusion_strategy", "rrf_k", "vector_weight", "text_weight"},
                             0};

// A count argument: only an omitted one takes the default; None is refused
// by the conversion like any other non-integer.
bool count_arg(PyObject* arg, const char* param, uint64_t max, uint64_t& out) {
  if (arg == nullptr) return true;
  auto v = max == std::numeric_limits<uint64_t>::max() ? to_u64(arg, param)
                                                       : to_u64_at_most(arg, param, max);
  if (!v) return false;
  out = *v;
  return true;
}

bool weight_arg(PyObject* arg, const char* param, float& out) {
  if (arg == nullptr) return true;
  auto v = to_f64(arg, param);
  if (!v) return false;
  out = static_cast<float>(*v);
  return true;
}

struct Arguments {
  std::vector<float> vector;
  std::string text;
  retrieve::HybridRetrievalConfig config;
  std::string fusion_name = "rrf";
  uint64_t rrf_k = 60;
  float vector_weight = 0.5f, text_weight = 0.5f;
};

// Converts the arguments in parameter order; false with the exception set.
bool convert(const ArgSlots& a, Arguments& out) {
  if (!is_absent(a[0])) {
    auto v = to_embedding(a[0], "vector");
    if (!v) return false;
    out.vector = std::move(*v);
  }
  std::optional<std::string> text;
  if (!to_optional_text(a[1], "text_query", text)) return false;
  if (text) out.text = std::move(*text);
  retrieve::HybridRetrievalConfig& c = out.config;
  const uint64_t any = std::numeric_limits<uint64_t>::max();
  if (!count_arg(a[2], "vector_k", any, c.vector_k)) return false;
  if (!count_arg(a[3], "text_k", any, c.text_k)) return false;
  if (!to_optional_text(a[4], "text_label", c.text_label)) return false;
  if (!to_optional_text(a[5], "text_property", c.text_property)) return false;
  if (!to_optional_text(a[6], "vector_label", c.vector_label)) return false;
  uint64_t hops = c.hops;
  if (!count_arg(a[7], "hops", std::numeric_limits<uint8_t>::max(), hops)) return false;
  c.hops = static_cast<uint8_t>(hops);
  if (!is_absent(a[8])) {
    auto d = to_f64(a[8], "max_distance");
    if (!d) return false;
    c.max_distance = static_cast<float>(*d);
  }
  if (!to_optional_u64(a[9], "max_nodes", c.max_nodes)) return false;
  if (a[10] != nullptr) {
    auto name = to_lowered_text(a[10], "fusion_strategy");
    if (!name) return false;
    out.fusion_name = std::move(*name);
  }
  if (!count_arg(a[11], "rrf_k", std::numeric_limits<uint32_t>::max(), out.rrf_k)) return false;
  if (!weight_arg(a[12], "vector_weight", out.vector_weight)) return false;
  return weight_arg(a[13], "text_weight", out.text_weight);
}

std::optional<retrieve::FusionStrategy> fusion_of(const Arguments& a) {
  if (a.fusion_name == "rrf") return retrieve::RrfFusion{static_cast<uint32_t>(a.rrf_k)};
  if (a.fusion_name == "weighted" || a.fusion_name == "weighted_sum")
    return retrieve::WeightedFusion{a.vector_weight, a.text_weight};
  return std::nullopt;
}

void write_ids(const std::vector<uint64_t>& ids, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_uint(ids[i], out);
  }
  out.push_back(']');
}

std::string result_text(const retrieve::RetrievalResult& r) {
  std::vector<std::pair<std::string, float>> scores;
  scores.reserve(r.scores.size());
  for (const auto& [node, score] : r.scores) scores.emplace_back(std::to_string(node), score);
  std::sort(scores.begin(), scores.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{\"edges\":";
  write_ids(r.edges, out);
  out += ",\"nodes\":";
  write_ids(r.nodes, out);
  out += ",\"scores\":{";
  for (size_t i = 0; i < scores.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(scores[i].first, out);
    out.push_back(':');
    json::write_double(static_cast<double>(scores[i].second), out);
  }
  out += "},\"truncated\":";
  out += r.truncated ? "true" : "false";
  out.push_back('}');
  return out;
}

MethodError error_of(const retrieve::RetrievalError& e) {
  if (e.kind() == retrieve::RetrievalError::Kind::MissingQuery)
    return MethodError::value(e.display());
  // A query vector holding a NaN or an infinity is the caller's mistake.
  if (const auto* v = e.vector_error(); v && v->kind() == vector::VectorError::Kind::NotFinite)
    return MethodError::value(v->to_string());
  const graph::GraphError* ge = e.graph_error();
  if (ge && ge->kind() == graph::GraphError::Kind::Internal) return MethodError::fault(ge->text());
  return MethodError::runtime(e.display());
}

}  // namespace

PyObject* method_retrieve_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  MethodCall call(kRetrieve, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  Arguments a;
  if (!convert(call.args(), a)) return nullptr;
  auto fusion = fusion_of(a);
  if (!fusion) return value_error("invalid fusion strategy: " + a.fusion_name);
  a.config.fusion = *fusion;

  return run_method(
      call,
      [&](const graph::StatementContext& ctx) -> std::expected<std::string, MethodError> {
        // One read transaction for the whole retrieval: every part of it
        // reads the same committed state.
        auto read = graph::StatementContext::OwnRead::begin(ctx);
        if (!read)
          return std::unexpected(
              error_of(retrieve::RetrievalError::storage(std::move(read).error())));
        auto r = retrieve::retrieve_hybrid(ctx, a.vector, a.text, a.config);
        if (!r) return std::unexpected(error_of(r.error()));
        return result_text(*r);
      },
      text_object);
}

}  // namespace quilfen::bindings
