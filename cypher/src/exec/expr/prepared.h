// Prepared expressions: an expression that reads its bindings only through
// variables and property accesses (v, v.k), made once into a form that
// evaluates without the bindings.
//
// prepare() walks the expression once: each variable read and property
// access becomes an input, a place in one of the caller's arrays of values
// that the caller fills from the bindings (usually once per row of one side
// of a join, by evaluating that access with eval); literals and parameters are computed
// once; function names are resolved once (resolve_function). eval() then
// answers exactly what eval (eval.h) answers over bindings whose accesses
// give those inputs: the same operands in the same order, the same values
// and the same error texts (an input may hold an error, which the
// evaluation returns when it reaches that access). Nothing is looked up by
// name while it runs.
//
// The forms prepared are literals, parameters, variable reads, property
// accesses, operators, function calls, subscripts, null tests, NOT and
// CASE. Any other form (a label test, a form that binds names of its own),
// or an access the caller refuses, leaves the expression unprepared
// (nullopt); unless the caller evaluates over rows (`over_rows`): such a
// subtree then becomes one node that the tree walker evaluates over the
// row (PreparedInputs::row, or the map PreparedInputs::vars), and so does a whole call or subscript
// that holds one (the tree walker reads some arguments in place: id(n), r[0]). Over rows, every
// expression is prepared.
//
// A variable read (a Prop with an empty key) stands for the variable's
// value. The evaluator reads some variables in place of their value (a
// relationship list's size, a node's id, a walk's element): a caller that
// accepts variable reads fills their inputs only for variables bound to a
// value, and evaluates the expression itself over other bindings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "exec/expr/eval.h"
#include "exec/expr/functions/functions.h"
#include "exec/expr/operators.h"

namespace quilfen::expr {

// Where a property access reads its value: inputs.side[side][index].
struct InputPlace {
  uint8_t side = 0;
  uint32_t index = 0;
};

// The caller's input arrays, one per side, and the bindings the subtrees
// left to the tree walker read: the row, else the map (both null: none
// are).
struct PreparedInputs {
  std::span<const EvalResult> side[2];
  const row::Row* row = nullptr;
  const VarMap* vars = nullptr;
};

class PreparedExpr {
 public:
  using PlaceOf = std::function<std::optional<InputPlace>(const parser::Expr::Prop&)>;

  // Where a whole subtree (other than an access) is an input of its own:
  // a value the caller computes for many rows at once. Asked before the
  // subtree is prepared.
  using SubtreePlaceOf = std::function<std::optional<InputPlace>(const parser::Expr&)>;

  // The prepared form of e, its parameters read from ctx; nullopt when e
  // holds a form that is not prepared or place_of refuses an access.
  static std::optional<PreparedExpr> prepare(const EvalContext& ctx, const parser::Expr& e,
                                             const PlaceOf& place_of, bool over_rows = false,
                                             const SubtreePlaceOf* subtree_of = nullptr);

  // The value of the expression over the inputs.
  EvalResult eval(const EvalContext& ctx, const PreparedInputs& inputs) const;

  // The same, for a caller that runs inside base::with_stack_guard itself
  // (a loop over many evaluations checks the stack once, not per call).
  EvalResult eval_in_guard(const EvalContext& ctx, const PreparedInputs& inputs) const;

  // The values over many rows at once: out[r] is eval() over row r's
  // inputs, cells[r * width, (r + 1) * width) as side 0 (the expression
  // reads no other side), and rows[r] as the
  // row the tree walker reads (rows empty: none). The same value or error
  // for every row. The rows go in blocks: an operator whose operands are all
  // evaluated (a comparison, arithmetic, AND, OR, XOR, NOT, a null test, a
  // chain or a subscript) is computed for the whole block in one loop over
  // its operands' values, and so are its operands, down to the inputs; a
  // call, a CASE and a subtree left to the tree walker are evaluated row by
  // row, their operands as eval() asks for them. Every row is evaluated
  // whatever the errors of the others, and nothing is evaluated that eval()
  // leaves alone but an operand of those operators (which eval() skips only
  // after an error in an operand before it). Fails only when the statement
  // is stopped.
  std::expected<void, std::string> eval_rows(const EvalContext& ctx,
                                             std::span<const EvalResult> cells, size_t width,
                                             std::span<const row::Row> rows,
                                             std::span<EvalResult> out) const;

  // The value of an expression that is a literal or a parameter present
  // in the parameters; null for any other.
  const Value* constant() const {
    const Node& root = nodes_[root_];
    return root.kind == Kind::Fixed && root.fixed ? &*root.fixed : nullptr;
  }
  // The input an expression that is one access reads; null for any other
  // (its value is the input itself, read where it lies).
  const InputPlace* input() const {
    const Node& root = nodes_[root_];
    return root.kind == Kind::Input ? &root.place : nullptr;
  }

 private:
  enum class Kind : uint8_t {
    Input,
    Fixed,
    Binary,
    Chain,
    Not,
    IsNull,
    IsNotNull,
    Case,
    Subscript,
    Call,
    Text,  // STARTS WITH, ENDS WITH, CONTAINS
    Tree
  };
  struct Node {
    Kind kind = Kind::Fixed;
    parser::BinOp op = parser::BinOp::Eq;
    Containment text = Containment::Contains;
    InputPlace place;
    EvalResult fixed;                            // Fixed: a literal's or parameter's value
    std::vector<uint32_t> kids;                  // operands in evaluation order
    std::vector<parser::BinOp> chain_ops;        // Chain: op k joins operands k and k+1
    bool has_subject = false, has_else = false;  // Case: kids are [subject] when then ... [else]
    uint32_t depth = 1;                          // levels of the subtree from here
    const parser::Expr::FunctionCall* call = nullptr;
    const parser::Expr* tree = nullptr;  // Tree: the subtree the tree walker evaluates
    ResolvedFunction function;
  };
  class Builder;
  class Run;
  class Block;

  // The nodes eval_rows computes a block at a time, operands before the
  // operators over them; column_of_[node] is its place among them, or
  // kNoColumn.
  void plan_columns();
  static constexpr uint32_t kNoColumn = UINT32_MAX;

  std::vector<Node> nodes_;
  uint32_t root_ = 0;
  std::vector<uint32_t> columns_;
  std::vector<uint32_t> column_of_;
  // Whether each level of the walk checks the stack; a shallow tree checks
  // it once for the whole walk.
  bool deep_ = false;
};

}  // namespace quilfen::expr
