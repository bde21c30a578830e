// Prepared expressions: built by one walk of the syntax tree, evaluated by a
// walk of the node array that follows the evaluator's rules operand for
// operand (the operator rules themselves are shared through operators.h).
#include "exec/expr/prepared.h"

#include <algorithm>
#include <optional>

#include "base/interrupt.h"
#include "base/stack_guard.h"
#include "base/try.h"
#include "exec/expr/functions/call.h"
#include "exec/expr/literal.h"
#include "exec/expr/operators.h"
#include "exec/expr/value_model.h"
#include "parser/expr_names.h"

namespace quilfen::expr {

using parser::BinOp;
using parser::Expr;

namespace {

// The levels up to which one stack check covers a whole walk: the guard
// leaves at least 64 KiB, and a level (with a function body between two
// levels) takes well under 4 KiB.
constexpr uint32_t kShallowDepth = 16;

}  // namespace

class PreparedExpr::Builder {
 public:
  Builder(const EvalContext& ctx, const PlaceOf& place_of, const SubtreePlaceOf* subtree_of,
          std::vector<Node>& nodes, bool over_rows)
      : ctx_(ctx),
        place_of_(place_of),
        subtree_of_(subtree_of),
        nodes_(nodes),
        over_rows_(over_rows) {}

  // The node of e, or nothing when e is not prepared.
  std::optional<uint32_t> add(const Expr& e) {
    return base::with_stack_guard([&]() -> std::optional<uint32_t> {
      const size_t mark = nodes_.size();
      const size_t trees = trees_;
      std::optional<uint32_t> at = dispatch(e);
      if (!over_rows_) return at;
      // A call or subscript over a subtree left to the tree walker is left
      // to it whole, as is any form not prepared.
      const bool reads_in_place = e.is<Expr::FunctionCall>() || e.is<Expr::Subscript>();
      if (at && !(reads_in_place && trees_ > trees)) return at;
      nodes_.resize(mark);
      return tree(e);
    });
  }

 private:
  uint32_t tree(const Expr& e) {
    Node n = node(Kind::Tree);
    n.tree = &e;
    ++trees_;
    return push(std::move(n));
  }

  std::optional<uint32_t> dispatch(const Expr& e) {
    if (const auto* p = e.as<Expr::Prop>()) return input(place_of_(*p));
    if (subtree_of_) {
      if (std::optional<InputPlace> place = (*subtree_of_)(e)) return input(place);
    }
    if (const auto* l = e.as<Expr::Literal>()) {
      const auto* str = l->value.as<parser::Literal::Str>();
      return fixed(str ? Value::string(str->value) : literal_to_value(l->value));
    }
    if (const auto* p = e.as<Expr::Param>()) {
      const Value* v = ctx_.params ? ctx_.params->find(p->name) : nullptr;
      if (!v) return fixed(std::unexpected("missing parameter: " + p->name));
      return fixed(*v);
    }
    if (const auto* b = e.as<Expr::BinaryOp>()) return binary(*b);
    if (const auto* n = e.as<Expr::Not>()) return unary(Kind::Not, *n->operand);
    if (const auto* n = e.as<Expr::IsNull>()) return unary(Kind::IsNull, *n->operand);
    if (const auto* n = e.as<Expr::IsNotNull>()) return unary(Kind::IsNotNull, *n->operand);
    if (const auto* s = e.as<Expr::Subscript>()) {
      return with_kids(node(Kind::Subscript), {s->expr.get(), s->index.get()});
    }
    if (const auto* c = e.as<Expr::Case>()) return case_of(*c);
    if (const auto* f = e.as<Expr::FunctionCall>()) return call(*f);
    return std::nullopt;
  }

  std::optional<uint32_t> input(std::optional<InputPlace> place) {
    if (!place) return std::nullopt;
    Node n = node(Kind::Input);
    n.place = *place;
    return push(std::move(n));
  }

  static Node node(Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }

  uint32_t push(Node n) {
    for (uint32_t k : n.kids) n.depth = std::max(n.depth, nodes_[k].depth + 1);
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  uint32_t fixed(EvalResult v) {
    Node n = node(Kind::Fixed);
    n.fixed = std::move(v);
    return push(std::move(n));
  }

  // n with the nodes of `kids` as its operands, in that order.
  std::optional<uint32_t> with_kids(Node n, std::initializer_list<const Expr*> kids) {
    for (const Expr* k : kids) {
      if (!k) return std::nullopt;
      std::optional<uint32_t> at = add(*k);
      if (!at) return std::nullopt;
      n.kids.push_back(*at);
    }
    return push(std::move(n));
  }

  std::optional<uint32_t> unary(Kind kind, const Expr& operand) {
    return with_kids(node(kind), {&operand});
  }

  std::optional<uint32_t> binary(const Expr::BinaryOp& b) {
    if (!b.left || !b.right) return std::nullopt;
    const auto* l = b.left->as<Expr::BinaryOp>();
    if (!is_comparison(b.op) || !l || !is_comparison(l->op)) {
      Node n = node(Kind::Binary);
      n.op = b.op;
      return with_kids(std::move(n), {b.left.get(), b.right.get()});
    }
    // A left-nested chain of comparisons, its operands in source order.
    std::vector<const Expr*> operands{b.right.get()};
    Node n = node(Kind::Chain);
    n.chain_ops.push_back(b.op);
    const Expr* cur = b.left.get();
    while (const auto* inner = cur->as<Expr::BinaryOp>()) {
      if (!is_comparison(inner->op)) break;
      operands.push_back(inner->right.get());
      n.chain_ops.push_back(inner->op);
      cur = inner->left.get();
    }
    operands.push_back(cur);
    std::reverse(operands.begin(), operands.end());
    std::reverse(n.chain_ops.begin(), n.chain_ops.end());
    for (const Expr* e : operands) {
      std::optional<uint32_t> at = add(*e);
      if (!at) return std::nullopt;
      n.kids.push_back(*at);
    }
    return push(std::move(n));
  }

  std::optional<uint32_t> case_of(const Expr::Case& c) {
    Node n = node(Kind::Case);
    std::vector<const Expr*> kids;
    n.has_subject = static_cast<bool>(c.subject);
    if (c.subject) kids.push_back(c.subject.get());
    for (const parser::CaseArm& arm : c.arms) {
      kids.push_back(&arm.when);
      kids.push_back(&arm.then);
    }
    n.has_else = static_cast<bool>(c.else_expr);
    if (c.else_expr) kids.push_back(c.else_expr.get());
    for (const Expr* e : kids) {
      std::optional<uint32_t> at = add(*e);
      if (!at) return std::nullopt;
      n.kids.push_back(*at);
    }
    return push(std::move(n));
  }

  std::optional<uint32_t> call(const Expr::FunctionCall& f) {
    // The out-of-range literal's call fails by its own rule; it takes no
    // arguments, so no property-only expression holds it anyway.
    if (f.name == "__neg_min_int__") return std::nullopt;
    Node n = node(Kind::Call);
    n.call = &f;
    n.function = resolve_function(f.name, f.args.size());
    // The string operators are operators here, as in the grammar.
    if (std::optional<Containment> text = containment(n.function.name); text && n.function.body) {
      n.kind = Kind::Text;
      n.text = *text;
    }
    for (const Expr& arg : f.args) {
      std::optional<uint32_t> at = add(arg);
      if (!at) return std::nullopt;
      n.kids.push_back(*at);
    }
    if (f.name == "__list__") return written_list(std::move(n));
    return push(std::move(n));
  }

  static std::optional<Containment> containment(std::string_view name) {
    if (name == parser::kStartsWithCall) return Containment::StartsWith;
    if (name == parser::kEndsWithCall) return Containment::EndsWith;
    if (name == parser::kContainsCall) return Containment::Contains;
    return std::nullopt;
  }

  // A written list whose items are all values is made once, here, not on
  // every row.
  uint32_t written_list(Node n) {
    ValueList items;
    for (uint32_t k : n.kids) {
      const Node& kid = nodes_[k];
      if (kid.kind != Kind::Fixed || !kid.fixed) return push(std::move(n));
      items.push_back(*kid.fixed);
    }
    return fixed(Value::list(std::move(items)));
  }

  const EvalContext& ctx_;
  const PlaceOf& place_of_;
  const SubtreePlaceOf* subtree_of_;
  std::vector<Node>& nodes_;
  const bool over_rows_;
  size_t trees_ = 0;  // Tree nodes made so far
};

// One row's walk. Within a block of rows (`block`), a node the block has
// computed is read from its column at row `row` instead.
class PreparedExpr::Run {
 public:
  Run(const PreparedExpr& p, const EvalContext& ctx, const PreparedInputs& in,
      const std::vector<std::vector<EvalResult>>* block = nullptr, size_t row = 0)
      : p_(p), ctx_(ctx), in_(in), block_(block), row_(row) {}

  EvalResult eval(uint32_t at) const {
    if (const EvalResult* v = computed(at)) return *v;
    return compute(at);
  }

  // The node's value, from its operands.
  EvalResult compute(uint32_t at) const {
    const Node& n = p_.nodes_[at];
    // Leaves go no deeper: they need no stack check.
    if (n.kind == Kind::Input) return in_.side[n.place.side][n.place.index];
    if (n.kind == Kind::Fixed) return n.fixed;
    // The tree walker checks the stack itself.
    if (n.kind == Kind::Tree) {
      return in_.row ? expr::eval(ctx_, *in_.row, *n.tree) : expr::eval(ctx_, *in_.vars, *n.tree);
    }
    if (!p_.deep_) return inner(n);
    return base::with_stack_guard([&] { return inner(n); });
  }

 private:
  const EvalResult* computed(uint32_t at) const {
    if (!block_) return nullptr;
    const uint32_t c = p_.column_of_[at];
    return c == kNoColumn ? nullptr : &(*block_)[c][row_];
  }

  EvalResult inner(const Node& n) const {
    switch (n.kind) {
      case Kind::Binary: return binary(n);
      case Kind::Chain: {
        std::vector<Value> values;
        values.reserve(n.kids.size());
        for (uint32_t k : n.kids) {
          QF_ASSIGN_OR_RETURN(Value v, eval(k));
          values.push_back(std::move(v));
        }
        return comparison_chain(values, n.chain_ops);
      }
      case Kind::Not: {
        QF_ASSIGN_OR_RETURN(Value v, eval(n.kids[0]));
        return not_value(v);
      }
      case Kind::IsNull:
      case Kind::IsNotNull: {
        QF_ASSIGN_OR_RETURN(Value v, eval(n.kids[0]));
        return null_test_value(v, n.kind == Kind::IsNull);
      }
      case Kind::Subscript: {
        QF_ASSIGN_OR_RETURN(Value base, eval(n.kids[0]));
        QF_ASSIGN_OR_RETURN(Value index, eval(n.kids[1]));
        return subscript_value(base, index);
      }
      case Kind::Case: return case_of(n);
      case Kind::Text: {
        std::optional<Value> held[2];
        const Value* v[2];
        for (int i : {0, 1}) {
          v[i] = direct(n.kids[i]);
          if (v[i]) continue;
          QF_ASSIGN_OR_RETURN(held[i], eval(n.kids[i]));
          v[i] = &*held[i];
        }
        return containment_value(n.text, *v[0], *v[1]);
      }
      case Kind::Call: {
        Args args(*this, n);
        return call_prepared(ctx_, n.function, *n.call, args);
      }
      case Kind::Input:
      case Kind::Fixed:
      case Kind::Tree: break;
    }
    return Value::null();
  }

  EvalResult binary(const Node& n) const {
    if (n.op == BinOp::And || n.op == BinOp::Or) {
      const bool is_and = n.op == BinOp::And;
      QF_ASSIGN_OR_RETURN(Value l, eval(n.kids[0]));
      if (!logical_operand(l)) return logical_operand_error(is_and, "left", l);
      return and_or_values(is_and, l, eval(n.kids[1]));
    }
    // An input's or constant's value is read where it lies, not copied.
    std::optional<Value> left_value, right_value;
    const Value* l = direct(n.kids[0]);
    if (!l) {
      QF_ASSIGN_OR_RETURN(left_value, eval(n.kids[0]));
      l = &*left_value;
    }
    const Value* r = direct(n.kids[1]);
    if (!r) {
      QF_ASSIGN_OR_RETURN(right_value, eval(n.kids[1]));
      r = &*right_value;
    }
    if (n.op == BinOp::Xor) return xor_values(*l, *r);
    return binary_values(n.op, *l, *r);
  }

  // The value of an input or a constant that holds one; null otherwise
  // (an error, or a node to evaluate).
  const Value* direct(uint32_t at) const {
    const Node& n = p_.nodes_[at];
    const EvalResult* v = n.kind == Kind::Input   ? &in_.side[n.place.side][n.place.index]
                          : n.kind == Kind::Fixed ? &n.fixed
                                                  : computed(at);
    return v && v->has_value() ? &**v : nullptr;
  }

  EvalResult case_of(const Node& n) const {
    size_t k = 0;
    Value subject;
    if (n.has_subject) {
      QF_ASSIGN_OR_RETURN(subject, eval(n.kids[k++]));
    }
    const size_t arms_end = n.kids.size() - (n.has_else ? 1 : 0);
    for (; k < arms_end; k += 2) {
      QF_ASSIGN_OR_RETURN(Value when, eval(n.kids[k]));
      if (case_arm_matches(n.has_subject ? &subject : nullptr, when)) return eval(n.kids[k + 1]);
    }
    if (n.has_else) return eval(n.kids.back());
    return Value::null();
  }

  // A call's arguments, each evaluated when the function asks for it.
  class Args final : public ArgValues {
   public:
    Args(const Run& run, const Node& n) : run_(run), n_(n) {}
    EvalResult eval(size_t i) override { return run_.eval(n_.kids[i]); }
    const Value* peek(size_t i) override { return run_.direct(n_.kids[i]); }

   private:
    const Run& run_;
    const Node& n_;
  };

  const PreparedExpr& p_;
  const EvalContext& ctx_;
  const PreparedInputs& in_;
  const std::vector<std::vector<EvalResult>>* block_;
  size_t row_;
};

// A block of rows evaluated one node at a time (eval_rows).
class PreparedExpr::Block {
 public:
  static constexpr size_t kRows = 1024;

  // Columns for blocks of up to `rows` rows.
  Block(const PreparedExpr& p, const EvalContext& ctx, size_t width, size_t rows)
      : p_(p),
        ctx_(ctx),
        width_(width),
        columns_(p.columns_.size(), std::vector<EvalResult>(rows)) {}

  // Evaluates the rows whose inputs are `cells` (width_ per row) into out,
  // row r into out[r].
  void run(std::span<const EvalResult> cells, std::span<const row::Row> rows,
           std::span<EvalResult> out) {
    cells_ = cells;
    rows_ = rows;
    n_ = out.size();
    for (uint32_t at : p_.columns_) fill(at);
    const uint32_t root = p_.root_;
    const uint32_t c = p_.column_of_[root];
    for (size_t r = 0; r < n_; ++r) {
      out[r] = c == kNoColumn ? operand(root, r) : std::move(columns_[c][r]);
    }
  }

 private:
  // An input's, a constant's or a computed node's value at row r.
  const EvalResult& operand(uint32_t at, size_t r) const {
    const Node& n = p_.nodes_[at];
    if (n.kind == Kind::Input) return cells_[r * width_ + n.place.index];
    if (n.kind == Kind::Fixed) return n.fixed;
    return columns_[p_.column_of_[at]][r];
  }

  void fill(uint32_t at) {
    const Node& n = p_.nodes_[at];
    std::vector<EvalResult>& out = columns_[p_.column_of_[at]];
    switch (n.kind) {
      case Kind::Binary:
        if (n.op == BinOp::And || n.op == BinOp::Or) return logical(n, out);
        return binary(n, out);
      case Kind::Not:
        for (size_t r = 0; r < n_; ++r) {
          const EvalResult& v = operand(n.kids[0], r);
          out[r] = v ? not_value(*v) : v;
        }
        return;
      case Kind::IsNull:
      case Kind::IsNotNull:
        for (size_t r = 0; r < n_; ++r) {
          const EvalResult& v = operand(n.kids[0], r);
          if (v) {
            put(out[r], null_test_value(*v, n.kind == Kind::IsNull));
          } else {
            out[r] = v;
          }
        }
        return;
      case Kind::Text:
        return over_pairs(n, out, [&](const Value& a, const Value& b, EvalResult& cell) {
          put(cell, containment_value(n.text, a, b));
        });
      default:
        // Row by row, reading the operands the block has computed.
        for (size_t r = 0; r < n_; ++r) {
          const PreparedInputs in{{cells_.subspan(r * width_, width_), {}},
                                  rows_.empty() ? nullptr : &rows_[r]};
          out[r] = Run(p_, ctx_, in, &columns_, r).compute(at);
        }
        return;
    }
  }

  // Each row's value of an operator over two evaluated operands: the first
  // operand's error, else the second's, else what `compute` writes.
  template <class Compute>
  void over_pairs(const Node& n, std::vector<EvalResult>& out, Compute compute) const {
    for (size_t r = 0; r < n_; ++r) {
      const EvalResult& a = operand(n.kids[0], r);
      const EvalResult& b = operand(n.kids[1], r);
      if (!a) {
        out[r] = a;
      } else if (!b) {
        out[r] = b;
      } else {
        compute(*a, *b, out[r]);
      }
    }
  }

  void binary(const Node& n, std::vector<EvalResult>& out) const {
    over_pairs(n, out, [&](const Value& a, const Value& b, EvalResult& cell) {
      if (n.op == BinOp::Xor) {
        cell = xor_values(a, b);
      } else if (!integers(n.op, a, b, cell)) {
        cell = binary_values(n.op, a, b);
      }
    });
  }

  // Two integers computed in place (integer_values), written over `out`.
  static bool integers(BinOp op, const Value& a, const Value& b, EvalResult& out) {
    if (!a.is_integer() || !b.is_integer()) return false;
    const std::optional<int64_t> x = a.as_i64(), y = b.as_i64();
    if (!x || !y) return false;
    std::optional<Value> v = integer_values(op, *x, *y);
    if (!v) return false;
    put(out, std::move(*v));
    return true;
  }

  // Writes a value over a cell of a column, which mostly holds one already.
  static void put(EvalResult& out, Value v) {
    if (out) {
      *out = std::move(v);
    } else {
      out = std::move(v);
    }
  }

  void logical(const Node& n, std::vector<EvalResult>& out) const {
    const bool is_and = n.op == BinOp::And;
    for (size_t r = 0; r < n_; ++r) {
      const EvalResult& a = operand(n.kids[0], r);
      if (!a) {
        out[r] = a;
      } else if (!logical_operand(*a)) {
        out[r] = logical_operand_error(is_and, "left", *a);
      } else {
        out[r] = and_or_values(is_and, *a, operand(n.kids[1], r));
      }
    }
  }

  const PreparedExpr& p_;
  const EvalContext& ctx_;
  const size_t width_;
  std::vector<std::vector<EvalResult>> columns_;
  std::span<const EvalResult> cells_;
  std::span<const row::Row> rows_;
  size_t n_ = 0;
};

std::optional<PreparedExpr> PreparedExpr::prepare(const EvalContext& ctx, const Expr& e,
                                                  const PlaceOf& place_of, bool over_rows,
                                                  const SubtreePlaceOf* subtree_of) {
  PreparedExpr p;
  Builder builder(ctx, place_of, subtree_of, p.nodes_, over_rows);
  std::optional<uint32_t> root = builder.add(e);
  if (!root) return std::nullopt;
  p.root_ = *root;
  p.deep_ = p.nodes_[p.root_].depth > kShallowDepth;
  p.plan_columns();
  return p;
}

void PreparedExpr::plan_columns() {
  // From the root down: the operands of an operator that evaluates all of
  // them are computed for the block before it. Kids sit before their
  // parents in nodes_, so ascending order puts operands first.
  std::vector<uint8_t> wanted(nodes_.size(), 0);
  wanted[root_] = 1;
  for (size_t at = nodes_.size(); at-- > 0;) {
    const Node& n = nodes_[at];
    if (!wanted[at] || n.kind == Kind::Input || n.kind == Kind::Fixed) continue;
    const bool all_operands = n.kind == Kind::Binary || n.kind == Kind::Chain ||
                              n.kind == Kind::Not || n.kind == Kind::IsNull ||
                              n.kind == Kind::IsNotNull || n.kind == Kind::Subscript ||
                              n.kind == Kind::Text;
    if (all_operands) {
      for (uint32_t k : n.kids) wanted[k] = 1;
    }
  }
  column_of_.assign(nodes_.size(), kNoColumn);
  for (size_t at = 0; at < nodes_.size(); ++at) {
    const Kind kind = nodes_[at].kind;
    if (!wanted[at] || kind == Kind::Input || kind == Kind::Fixed) continue;
    column_of_[at] = static_cast<uint32_t>(columns_.size());
    columns_.push_back(static_cast<uint32_t>(at));
  }
}

EvalResult PreparedExpr::eval(const EvalContext& ctx, const PreparedInputs& inputs) const {
  const Run run(*this, ctx, inputs);
  const Kind root = nodes_[root_].kind;
  if (deep_ || root == Kind::Input || root == Kind::Fixed || root == Kind::Tree) {
    return run.eval(root_);
  }
  return base::with_stack_guard([&] { return run.eval(root_); });
}

EvalResult PreparedExpr::eval_in_guard(const EvalContext& ctx, const PreparedInputs& inputs) const {
  return Run(*this, ctx, inputs).eval(root_);
}

std::expected<void, std::string> PreparedExpr::eval_rows(const EvalContext& ctx,
                                                         std::span<const EvalResult> cells,
                                                         size_t width,
                                                         std::span<const row::Row> rows,
                                                         std::span<EvalResult> out) const {
  const Kind root = nodes_[root_].kind;
  if (root == Kind::Input || root == Kind::Fixed) {
    // The value of one input or constant, read where it lies.
    for (size_t r = 0; r < out.size(); ++r) {
      out[r] =
          root == Kind::Fixed ? nodes_[root_].fixed : cells[r * width + nodes_[root_].place.index];
    }
    return {};
  }
  Block block(*this, ctx, width, std::min(out.size(), Block::kRows));
  base::Interrupt* interrupt = ctx.interrupt();
  return base::with_stack_guard([&]() -> std::expected<void, std::string> {
    for (size_t first = 0; first < out.size(); first += Block::kRows) {
      if (base::interrupted_at(interrupt, first / Block::kRows, 1)) {
        return base::interrupted_error();
      }
      const size_t n = std::min(Block::kRows, out.size() - first);
      block.run(cells.subspan(first * width, n * width),
                rows.empty() ? rows : rows.subspan(first, n), out.subspan(first, n));
    }
    return {};
  });
}

}  // namespace quilfen::expr
