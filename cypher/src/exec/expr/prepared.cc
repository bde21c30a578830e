// Prepared expressions: built by one walk of the syntax tree, evaluated by a
// walk of the node array that follows the evaluator's rules operand for
// operand (the operator rules themselves are shared through operators.h).
#include "exec/expr/prepared.h"

#include <algorithm>
#include <optional>

#include "base/stack_guard.h"
#include "base/try.h"
#include "exec/expr/functions/call.h"
#include "exec/expr/literal.h"
#include "exec/expr/operators.h"
#include "exec/expr/value_model.h"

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
    for (const Expr& arg : f.args) {
      std::optional<uint32_t> at = add(arg);
      if (!at) return std::nullopt;
      n.kids.push_back(*at);
    }
    if (f.name == "__list__") return written_list(std::move(n));
    return push(std::move(n));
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

class PreparedExpr::Run {
 public:
  Run(const PreparedExpr& p, const EvalContext& ctx, const PreparedInputs& in)
      : p_(p), ctx_(ctx), in_(in) {}

  EvalResult eval(uint32_t at) const {
    const Node& n = p_.nodes_[at];
    // Leaves go no deeper: they need no stack check.
    if (n.kind == Kind::Input) return in_.side[n.place.side][n.place.index];
    if (n.kind == Kind::Fixed) return n.fixed;
    // The tree walker checks the stack itself.
    if (n.kind == Kind::Tree) return expr::eval(ctx_, *in_.row, *n.tree);
    if (!p_.deep_) return inner(n);
    return base::with_stack_guard([&] { return inner(n); });
  }

 private:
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
                                                  : nullptr;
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
  return p;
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

}  // namespace quilfen::expr
