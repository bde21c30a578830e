// The expression evaluator: one routine over two binding sources.
//
// eval(ctx, bindings, expr) computes the Value of a syntax-tree expression.
// The bindings are a row::Row (the read operators) or a VarMap (write
// clauses, CALL arguments, leaf operators, COPY and EXPORT); the routine is
// written once as a template over the binding source and instantiated for
// both, so both behave identically. Function calls go to the function
// library's entry, binary operators to eval_binary (operators.h), both over
// the same binding source.
//
// The context carries what is shared by one statement:
// - graph: the database handle; node and relationship reads go through the
//   statement's entity and property caches (`caches`, entity_cache.h), then
//   the store.
//   May be null for graph-free evaluation (constants, tests): a read then
//   fails with "no graph to read entities from".
// - txn: the statement's open transaction, if it holds one. LMDB allows one
//   read transaction per thread, so a caller that holds a read or write
//   transaction must pass it here; reads then run inside it (and a writer
//   sees its own changes). Null: each read opens its own read transaction.
// - params: the query parameters (null counts as none).
// - patterns: the routines that evaluate pattern comprehensions. Pattern
//   comprehensions match patterns, which the read operators of a layer
//   above do; whoever builds the context for a statement puts their
//   routines here. Null (graph-free evaluation): a pattern comprehension
//   fails with "pattern comprehension is not available".
// - query: the statement this evaluation works for: its clock (the instant
//   its text started) and its interrupt, which loops over long values look
//   at (base::interrupted_at).
//
// Errors are values: the first error of any sub-evaluation ends the whole
// evaluation and is returned unchanged (the exceptions are the right
// operands of AND and OR, see operators.h). Nothing is thrown. Evaluation
// never changes the bindings: quantifiers, comprehensions and REDUCE bind
// their variables in copies. Deep expressions are safe: every level passes
// through the stack guard and continues on another stack segment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exec/expr/var_map.h"
#include "exec/row/row.h"
#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::base {
class Interrupt;
}
namespace quilfen::graph {
struct Graph;
}
namespace quilfen::txn {
class PropertyWriter;
}
namespace quilfen::lmdb {
class Txn;
}

namespace quilfen::expr {

using EvalResult = std::expected<Value, std::string>;

struct EvalContext;
struct StatementCaches;
class BindingExprs;
}  // namespace quilfen::expr
namespace quilfen::exec {
class QueryContext;
}  // namespace quilfen::exec
namespace quilfen::expr {
struct PatternRoutines {
  // The comprehension's list over one row's bindings, which it receives as
  // a VarMap; with `count_only` the number of the list's elements (the
  // value of size() over it) without making the list.
  EvalResult (*one)(const EvalContext& ctx, const VarMap& bindings,
                    const parser::Expr::PatternComprehension& pc, bool count_only) = nullptr;
  // size() of the comprehension over many rows at once: counts[r] is row
  // r's answer, or none where the row is left to `one`. False, with
  // nothing set, when the comprehension is not one counted so. The answers
  // are those of `one`; a failure is left to `one` too, row by row.
  std::expected<bool, std::string> (*counts)(
      const EvalContext& ctx, const parser::Expr::PatternComprehension& pc,
      std::span<const row::Row> rows, std::vector<std::optional<uint64_t>>& counts) = nullptr;
};

struct EvalContext {
  const graph::Graph* graph = nullptr;
  const ValueMap* params = nullptr;
  const lmdb::Txn* txn = nullptr;
  const PatternRoutines* patterns = nullptr;
  // Set while a clause changes node properties row by row: node records
  // are read through its writer's cursor, which then stays on the key the
  // row's write needs.
  txn::PropertyWriter* property_writer = nullptr;
  // The statement this context is a view of (its clock); null only for
  // evaluation outside any statement (constant folding, tests).
  const exec::QueryContext* query = nullptr;
  // The statement's caches (null: caching off).
  StatementCaches* caches = nullptr;
  // Set by a loop that applies one write clause to many rows: the clause's
  // expressions, prepared once (binding_exprs.h). Null: each evaluation
  // walks the syntax tree.
  BindingExprs* bound_exprs = nullptr;

  // The statement's interrupt; none outside a statement.
  base::Interrupt* interrupt() const;
};

// The value of `expr` over the bindings. Instantiated for row::Row and VarMap.
template <class Bindings>
EvalResult eval(const EvalContext& ctx, const Bindings& bindings, const parser::Expr& expr);

// A binary operator over the same binding source (the rules are in
// operators.h). Instantiated for row::Row and VarMap.
template <class Bindings>
EvalResult eval_binary(const EvalContext& ctx, const Bindings& bindings, parser::BinOp op,
                       const parser::Expr& left, const parser::Expr& right);

extern template EvalResult eval<row::Row>(const EvalContext&, const row::Row&, const parser::Expr&);
extern template EvalResult eval<VarMap>(const EvalContext&, const VarMap&, const parser::Expr&);
extern template EvalResult eval_binary<row::Row>(const EvalContext&, const row::Row&, parser::BinOp,
                                                 const parser::Expr&, const parser::Expr&);
extern template EvalResult eval_binary<VarMap>(const EvalContext&, const VarMap&, parser::BinOp,
                                               const parser::Expr&, const parser::Expr&);

// Whether two bare variables bound to entities by id name one entity
// (equal kinds and ids), which is how their values compare: none when
// either is not such a variable, or outside a read transaction, where an
// entity a write deleted fails to read instead.
template <class Bindings>
std::optional<bool> same_entity(const EvalContext& ctx, const Bindings& bindings,
                                const parser::Expr& left, const parser::Expr& right);
extern template std::optional<bool> same_entity<row::Row>(const EvalContext&, const row::Row&,
                                                          const parser::Expr&, const parser::Expr&);
extern template std::optional<bool> same_entity<VarMap>(const EvalContext&, const VarMap&,
                                                        const parser::Expr&, const parser::Expr&);

// base[index] of two computed values: a list element, or a map's entry
// (a node or relationship map's from its "properties").
EvalResult subscript_value(const Value& base, const Value& index);

// "node not found: " / "edge not found: " followed by the id in decimal.
std::string node_not_found_error(uint64_t id);
std::string edge_not_found_error(uint64_t id);

}  // namespace quilfen::expr
