// The vector methods of the class: upsert_vector, remove_vector,
// vector_search and configure_vector_index.
//
// Arguments are converted and checked with the interpreter lock held; the
// work (core's vector operations, graph/vector/vector_operations.h) runs without
// it. Vector errors raise RuntimeError with their display text, except an
// unknown metric or quantization name, which raises ValueError.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/vector/vector_operations.h"
#include "json/reader.h"
#include "json/writer.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {

const MethodParams kUpsert{"Quilfen.upsert_vector()", {"id", "vector"}, 2};
const MethodParams kRemove{"Quilfen.remove_vector()", {"id"}, 1};
// The methods read their arguments by position, here vector at 0 up to rescore_factor at 4. A new
// optional parameter belongs at the end, or the indexes in the method shift.
const MethodParams kVectorSearch{
    "Quilfen.vector_search()", {"vector", "k", "label", "properties", "rescore_factor"}, 2};
const MethodParams kConfigure{
    "Quilfen.configure_vector_index()", {"metric", "quantization", "reindex"}, 1};

// Sorts a vector error into the three MethodError kinds. Invalid configurations and NotFinite
// errors count as the caller's bad input and become value errors.
MethodError vector_error(const vector::VectorError& e) {
  if (e.kind() == vector::VectorError::Kind::InvalidConfig ||
      e.kind() == vector::VectorError::Kind::NotFinite)
    return MethodError::value(e.to_string());
  // The graph error is tested for null before its kind is read. A Storage error is a fault only
  // when the graph error inside it is Internal, and then the inner text is reported; other storage
  // errors fall through to the runtime case.
  if (e.kind() == vector::VectorError::Kind::Storage && e.graph_error() &&
      e.graph_error()->kind() == graph::GraphError::Kind::Internal)
    return MethodError::fault(e.graph_error()->text());
  return MethodError::runtime(e.to_string());
}

// For checks made before run_method, while the interpreter lock is held, since it sets the
// exception at once. Code inside the lambdas returns vector_error's value instead.
PyObject* vector_error_to_py(const vector::VectorError& e) { return raise(vector_error(e)); }

// The result text: [{"distance":d,"node":id},...], nearest first.
std::string hits_json(const std::vector<vector::VectorHit>& hits) {
  // Keeps the order of the hits as given and sorts nothing; an empty list gives [].
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"distance\":";
    json::write_double(static_cast<double>(hits[i].distance), out);
    out += ",\"node\":";
    json::write_uint(hits[i].node, out);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

PyObject* method_upsert_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  MethodCall call(kUpsert, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  // The id is converted before the vector, so a call with both wrong reports the id.
  auto id = to_u64(call.args()[0], "id");
  if (!id) return nullptr;
  auto v = to_embedding(call.args()[1], "vector");
  if (!v) return nullptr;
  return run_method(call, [&](const graph::StatementContext& ctx) {
    return with_method_error(vector::upsert_vector(ctx, *id, *v), vector_error);
  });
}

PyObject* method_remove_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  MethodCall call(kRemove, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto id = to_u64(call.args()[0], "id");
  if (!id) return nullptr;
  // Upsert, remove, configure and reindex receive the whole statement context; the search receives
  // only the graph, and so needs its interrupt set in the options.
  return run_method(call, [&](const graph::StatementContext& ctx) {
    return with_method_error(vector::remove_vector(ctx, *id), vector_error);
  });
}

PyObject* method_vector_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  MethodCall call(kVectorSearch, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto query = to_embedding(call.args()[0], "vector");
  if (!query) return nullptr;
  auto k = to_u64(call.args()[1], "k");
  if (!k) return nullptr;
  vector::VectorSearchOptions options;
  options.k = *k;
  if (!to_optional_text(call.args()[2], "label", options.label)) return nullptr;
  std::optional<std::string> properties;
  if (!to_optional_text(call.args()[3], "properties", properties)) return nullptr;
  if (!to_optional_u64(call.args()[4], "rescore_factor", options.rescore_factor)) return nullptr;
  // The filter is parsed while a ValueError can still be raised directly, before any search
  // starts. The text {"age": 30} passes, a lone { fails in the parser, and [1] parses but is
  // refused as not being an object; both refusals start with the same words.
  if (properties) {
    auto parsed = json::parse(*properties);
    if (!parsed) return value_error("properties must be a JSON object: " + parsed.error().text());
    if (!parsed->is_map()) {
      return value_error("properties must be a JSON object: " + not_an_object_message(*parsed));
    }
    options.properties = parsed->as_map();
  }

  return run_method(
      call,
      [&](const graph::StatementContext& ctx) -> std::expected<std::string, MethodError> {
        // The interrupt is known only once the statement context exists, so it is filled in here,
        // and the options are captured by reference for that.
        options.interrupt = ctx.interrupt();
        // options.threads stays 0: the handle's budget, asked only if the
        // search builds or catches up the index.
        auto r = vector::search(ctx.graph(), nullptr, *query, options);
        options.properties = ValueMap{};  // released without the interpreter lock too
        if (!r) return std::unexpected(vector_error(r.error()));
        return hits_json(*r);
      },
      text_object);
}

// All three arguments are converted before either name is looked up, so a reindex of the wrong
// type is reported ahead of an unknown metric.
PyObject* method_configure_vector_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  MethodCall call(kConfigure, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto metric_text = to_lowered_text(call.args()[0], "metric");
  if (!metric_text) return nullptr;
  std::string quantization_text = "float32";
  // A null entry means the argument was omitted and keeps the default. Anything else that was
  // passed, None included, goes through the conversion.
  if (call.args()[1] != nullptr) {
    auto q = to_lowered_text(call.args()[1], "quantization");
    if (!q) return nullptr;
    quantization_text = std::move(*q);
  }
  bool reindex = false;
  if (call.args()[2] != nullptr) {
    auto b = to_bool(call.args()[2], "reindex");
    if (!b) return nullptr;
    reindex = *b;
  }
  // The lookup gets the lowered text, and the message below quotes that same form. The metric is
  // checked before the quantization, so with two unknown names only the metric is reported.
  auto metric = vector::metric_from_name(*metric_text);
  if (!metric) {
    return vector_error_to_py(vector::VectorError::invalid_config(
        "unknown metric '" + *metric_text + "' (expected 'cosine', 'l2', or 'dot')"));
  }
  auto quantization = vector::quantization_from_name(quantization_text);
  if (!quantization) {
    return vector_error_to_py(
        vector::VectorError::invalid_config("unknown quantization '" + quantization_text +
                                            "' (expected 'float32', 'float16', or 'int8')"));
  }
  const vector::VectorIndexOptions options{*metric, *quantization};
  // Both branches take the same options and must return the same type for the conditional to
  // compile; the flag alone decides between rebuilding and configuring.
  return run_method(call, [&](const graph::StatementContext& ctx) {
    return with_method_error(
        reindex ? vector::reindex(ctx, options) : vector::configure_index(ctx, options),
        vector_error);
  });
}

}  // namespace quilfen::bindings
