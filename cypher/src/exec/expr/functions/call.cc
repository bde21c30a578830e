/*
 * Carries a function call from the evaluator to the function library. The call's arguments are
 * wrapped in an object that computes argument i only when the function asks for it, either from
 * the syntax tree over the caller's bindings or through a prepared expression's values. The same
 * object gives the function its view of the statement: clock, interrupt, member sets and graph
 * reads. These wrappers hold references and live on the stack for one call, so the context,
 * bindings and call must outlive it.
 */
#include "exec/expr/functions/call.h"

#include <string>

#include "base/try.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/functions/functions.h"
#include "exec/expr/query_context.h"
#include "graph/graph.h"
#include "graph/node.h"
#include "graph/txn/txn.h"
#include "graph/vector/embeddings.h"

namespace quilfen::expr {

namespace {

// The function library's graph reads over the statement caches and the
// store (inside the statement's transaction when it holds one).
class GraphReads final : public EntityReads {
 public:
  explicit GraphReads(const EvalContext& ctx) : ctx_(ctx) {}

  // None means there is no such node, while an empty vector means a node without labels. The
  // second read is made only when the label list is empty, so a labelled node costs one read.
  std::expected<std::optional<std::vector<std::string>>, std::string> node_labels(
      uint64_t id) override {
    auto labels = expr::node_labels(ctx_.caches, *ctx_.graph, ctx_.txn, id);
    if (!labels) return std::unexpected(std::move(labels.error()));
    if (labels->empty()) {
      // No labels, or no node: the property read tells them apart.
      auto props = expr::node_properties(ctx_.caches, *ctx_.graph, ctx_.txn, id);
      if (!props) return std::unexpected(std::move(props.error()));
      if (!*props) return std::nullopt;
    }
    return std::move(*labels);
  }

  // Three outcomes: none when there is no such relationship, a null value when its type is empty,
  // and otherwise the type as a string.
  std::expected<std::optional<Value>, std::string> relationship_type(uint64_t id) override {
    auto type = expr::relationship_type(ctx_.caches, *ctx_.graph, ctx_.txn, id);
    if (!type) return std::unexpected(std::move(type.error()));
    if (!*type) return std::nullopt;
    return (*type)->empty() ? Value::null() : Value::string(std::move(**type));
  }

  std::expected<std::optional<Value>, std::string> node_properties(uint64_t id) override {
    return expr::node_properties(ctx_.caches, *ctx_.graph, ctx_.txn, id);
  }

  // Cached properties are used if present. On a miss the record is read from the store and decoded
  // here, and this method does not add the result to the caches.
  std::expected<std::optional<Value>, std::string> entity_properties(bool is_node,
                                                                     uint64_t id) override {
    if (auto cached = is_node ? cached_node_properties(ctx_.caches, id)
                              : cached_relationship_properties(ctx_.caches, id)) {
      return std::move(*cached);
    }
    const graph::GraphStore& store = *ctx_.graph->store;
    // Both branches leave the encoded properties here, so nodes and relationships share the
    // decoding step below.
    std::string blob;
    if (is_node) {
      auto r = ctx_.txn ? node::get_node_in_txn(store, *ctx_.txn, id) : node::get_node(store, id);
      if (!r || !*r) return std::nullopt;
      blob = std::move((*r)->props);
    } else {
      auto r = ctx_.txn ? node::get_edge_in_txn(store, *ctx_.txn, id) : node::get_edge(store, id);
      if (!r || !*r) return std::nullopt;
      blob = std::move((*r)->props);
    }
    auto props = txn::decode_props(blob);
    if (!props) return std::unexpected(props.error().to_string());
    return std::move(*props);
  }

  // Replaces the base class's fixed answer of none with a read from the store. The transaction
  // goes along as a pointer because it may be null.
  std::expected<std::optional<std::vector<float>>, std::string> stored_embedding(
      uint64_t node_id) override {
    auto v = vector::stored_embedding(*ctx_.graph->store, ctx_.txn, node_id);
    if (!v) return std::unexpected(v.error().to_string());
    return std::move(*v);
  }

  std::expected<float, std::string> vector_distance(std::span<const float> a,
                                                    std::span<const float> b) override {
    auto d = vector::distance(*ctx_.graph->store, ctx_.txn, a, b);
    if (!d) return std::unexpected(d.error().to_string());
    return *d;
  }

 private:
  const EvalContext& ctx_;
};

// What a call reads of its statement, whatever computes its arguments: the
// graph, the clock, the interrupt and the statement's member sets.
class StatementArgs : public CallArgs {
 public:
  explicit StatementArgs(const EvalContext& ctx) : ctx_(ctx), reads_(ctx) {}

  // The only way to reach reads_, so returning null without a graph keeps its methods, which
  // dereference ctx_.graph unchecked, from being called.
  EntityReads* entities() override { return ctx_.graph ? &reads_ : nullptr; }
  std::optional<temporal::UtcInstant> statement_clock() const override {
    if (ctx_.query == nullptr) return std::nullopt;
    return ctx_.query->clock;
  }
  base::Interrupt* interrupt() const override { return ctx_.interrupt(); }
  // False also when the statement holds no transaction at all, not just inside a write
  // transaction.
  bool reads_only() const override { return ctx_.txn != nullptr && ctx_.txn->read_only(); }
  // The sets are created on first request and owned by the statement's caches, not by this object,
  // so later calls with the same caches get the same sets. Null when caching is off.
  MemberSets* member_sets() override {
    if (ctx_.caches == nullptr) return nullptr;
    std::unique_ptr<MemberSets>& sets = ctx_.caches->member_sets;
    if (!sets) sets = std::make_unique<MemberSets>();
    return sets.get();
  }

 protected:
  const EvalContext& ctx_;

 private:
  GraphReads reads_;
};

// A call's arguments over the evaluator's binding source.
template <class B>
class BoundArgs final : public StatementArgs {
 public:
  BoundArgs(const EvalContext& ctx, const B& bindings, const parser::Expr::FunctionCall& call)
      : StatementArgs(ctx), bindings_(bindings), call_(call) {}

  size_t count() const override { return call_.args.size(); }
  // Nothing is remembered between calls: a function that asks twice for argument i evaluates its
  // expression twice.
  EvalResult eval(size_t i) override { return expr::eval(ctx_, bindings_, call_.args[i]); }
  const parser::Expr& expr(size_t i) const override { return call_.args[i]; }
  // A bare variable is a Prop with an empty key. For labels(n) argument 0 yields the slot bound to
  // n; for size(n.name) the key is "name", so the answer is null and the function must evaluate
  // the argument.
  const RowSlot* bound_variable(size_t i) const override {
    const auto* p = call_.args[i].as<parser::Expr::Prop>();
    return p && p->key.empty() ? bindings_.get(p->variable, p->slot) : nullptr;
  }

 private:
  const B& bindings_;
  const parser::Expr::FunctionCall& call_;
};

// A prepared call's arguments: evaluated by the prepared form; no argument
// is a bare variable, so none is bound.
class PreparedArgs final : public StatementArgs {
 public:
  PreparedArgs(const EvalContext& ctx, const parser::Expr::FunctionCall& call, ArgValues& values)
      : StatementArgs(ctx), call_(call), values_(values) {}

  size_t count() const override { return call_.args.size(); }
  EvalResult eval(size_t i) override { return values_.eval(i); }
  const Value* peek(size_t i) override { return values_.peek(i); }
  const parser::Expr& expr(size_t i) const override { return call_.args[i]; }
  const RowSlot* bound_variable(size_t) const override { return nullptr; }

 private:
  const parser::Expr::FunctionCall& call_;
  ArgValues& values_;
};

}  // namespace

// Neither the name nor the argument count is checked again, so f must have been resolved with this
// call's name and count.
EvalResult call_prepared(const EvalContext& ctx, const ResolvedFunction& f,
                         const parser::Expr::FunctionCall& call, ArgValues& args) {
  PreparedArgs bound(ctx, call, args);
  return call_resolved(f, bound);
}

template <class Bindings>
EvalResult call_function(const EvalContext& ctx, const Bindings& bindings,
                         const parser::Expr::FunctionCall& call) {
  // The function table has no entry of this name, so without this test the literal would be
  // reported as an unknown function.
  if (call.name == "__neg_min_int__") {
    return std::unexpected(
        std::string("SyntaxError(IntegerOverflow): integer literal out of range"));
  }
  BoundArgs<Bindings> args(ctx, bindings, call);
  return eval_function(call.name, args);
}

// These back the extern template declarations in call.h. A further binding source needs its own
// instantiation here, because the template's body is not in the header.
template EvalResult call_function<row::Row>(const EvalContext&, const row::Row&,
                                            const parser::Expr::FunctionCall&);
template EvalResult call_function<VarMap>(const EvalContext&, const VarMap&,
                                          const parser::Expr::FunctionCall&);

}  // namespace quilfen::expr
