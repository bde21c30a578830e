// Calls of the built-in functions over literal argument values, without an
// evaluator: each argument is given as JSON text (or one of the special
// arguments below), and a call's outcome is rendered as text, so a table of
// cases reads as call, arguments, expected outcome.
//
// Special arguments:
//   "<boom>"  fails to evaluate with the error "boom";
//   "$name"   a bare variable `name`, evaluated as the binding says (see
//             FakeCall::bind_*); unbound it fails with "unbound: name".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "exec/expr/functions/functions.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quilfen::expr::testing {

// The graph of the entity tests: nodes with labels and properties, and
// relationships with a type (or none) and properties.
struct FakeGraph : EntityReads {
  struct Node {
    std::vector<std::string> labels;
    Value props;
  };
  struct Rel {
    Value type;  // string, or null for a type id without a name
    Value props;
  };
  std::map<uint64_t, Node> nodes;
  std::map<uint64_t, Rel> rels;
  std::map<uint64_t, std::vector<float>> embeddings;
  std::string undecodable;  // a node id whose stored properties fail to decode

  std::expected<std::optional<std::vector<std::string>>, std::string> node_labels(
      uint64_t id) override {
    auto it = nodes.find(id);
    if (it == nodes.end()) return std::nullopt;
    return it->second.labels;
  }
  std::expected<std::optional<Value>, std::string> relationship_type(uint64_t id) override {
    auto it = rels.find(id);
    if (it == rels.end()) return std::nullopt;
    return it->second.type;
  }
  std::expected<std::optional<Value>, std::string> node_properties(uint64_t id) override {
    auto it = nodes.find(id);
    if (it == nodes.end()) return std::nullopt;
    return it->second.props;
  }
  std::expected<std::optional<Value>, std::string> entity_properties(bool is_node,
                                                                     uint64_t id) override {
    if (is_node && std::to_string(id) == undecodable)
      return std::unexpected(std::string("depth limit exceeded"));
    if (is_node) return node_properties(id);
    auto it = rels.find(id);
    if (it == rels.end()) return std::nullopt;
    return it->second.props;
  }
  std::expected<std::optional<std::vector<float>>, std::string> stored_embedding(
      uint64_t id) override {
    auto it = embeddings.find(id);
    if (it == embeddings.end()) return std::nullopt;
    return it->second;
  }
  std::expected<float, std::string> vector_distance(std::span<const float> a,
                                                    std::span<const float> b) override {
    if (a.size() != b.size())
      return std::unexpected("vector index: dimension mismatch: expected " +
                             std::to_string(a.size()) + ", got " + std::to_string(b.size()));
    float s = 0;  // squared Euclidean, as a configured metric would give
    for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
  }
};

class FakeCall : public CallArgs {
 public:
  explicit FakeCall(std::vector<std::string> args, FakeGraph* graph = nullptr)
      : texts_(std::move(args)), graph_(graph) {
    for (const std::string& t : texts_)
      exprs_.push_back(t.starts_with("$") ? parser::Expr::variable(t.substr(1))
                                          : parser::Expr::variable(""));
  }

  // A variable bound to a node id, a relationship id, or a value.
  void bind_node(const std::string& name, uint64_t id) { slots_[name] = RowSlot::node(id); }
  void bind_rel(const std::string& name, uint64_t id) { slots_[name] = RowSlot::relationship(id); }
  void bind_value(const std::string& name, const Value& v) { slots_[name] = RowSlot(v); }

  // The indices evaluated, in order.
  const std::vector<size_t>& evaluated() const { return evaluated_; }

  size_t count() const override { return texts_.size(); }
  EvalResult eval(size_t i) override {
    evaluated_.push_back(i);
    const std::string& t = texts_.at(i);
    if (t == "<boom>") return std::unexpected(std::string("boom"));
    if (t.starts_with("$")) {
      auto it = slots_.find(t.substr(1));
      if (it == slots_.end()) return std::unexpected("unbound: " + t.substr(1));
      if (const Value* v = it->second.value()) return *v;
      // An id-bound variable evaluates to its entity map.
      ValueMap m;
      if (auto* n = std::get_if<RowSlot::NodeId>(&it->second.v)) {
        m.set("__type__", Value::string("__Node__"));
        m.set("id", Value::uint(n->id));
        m.set("properties",
              graph_ && graph_->nodes.count(n->id) ? graph_->nodes[n->id].props : Value::map({}));
      } else if (auto* r = std::get_if<RowSlot::RelId>(&it->second.v)) {
        m.set("__type__", Value::string("__Edge__"));
        m.set("id", Value::uint(r->id));
        m.set("properties",
              graph_ && graph_->rels.count(r->id) ? graph_->rels[r->id].props : Value::map({}));
      }
      return Value::map(std::move(m));
    }
    auto v = json::parse(t);
    EXPECT_TRUE(v.has_value()) << "bad argument text: " << t;
    return v ? *v : Value();
  }
  const parser::Expr& expr(size_t i) const override { return exprs_.at(i); }
  const RowSlot* bound_variable(size_t i) const override {
    const auto* p = exprs_.at(i).as<parser::Expr::Prop>();
    if (!p || !p->key.empty()) return nullptr;
    auto it = slots_.find(p->variable);
    return it == slots_.end() ? nullptr : &it->second;
  }
  EntityReads* entities() override { return graph_; }

 private:
  std::vector<std::string> texts_;
  std::vector<parser::Expr> exprs_;
  std::map<std::string, RowSlot> slots_;
  std::vector<size_t> evaluated_;
  FakeGraph* graph_;
};

// The outcome as text: the result's compact JSON, or "!" and the error.
inline std::string Outcome(const EvalResult& r) {
  return r ? json::to_string(*r) : "!" + r.error();
}

inline std::string Call(std::string_view name, std::vector<std::string> args,
                        FakeGraph* graph = nullptr) {
  FakeCall call(std::move(args), graph);
  return Outcome(eval_function(name, call));
}

// One row of a case table: the call, its arguments, the expected outcome
// (compact JSON of the result, or "!" and the exact error text).
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string want;
};

inline void RunCases(const std::vector<Case>& cases, FakeGraph* graph = nullptr) {
  for (const Case& c : cases) {
    std::string shown = c.name + "(";
    for (size_t i = 0; i < c.args.size(); ++i) shown += (i ? ", " : "") + c.args[i];
    shown += ")";
    EXPECT_EQ(Call(c.name, c.args, graph), c.want) << shown;
  }
}

}  // namespace quilfen::expr::testing
