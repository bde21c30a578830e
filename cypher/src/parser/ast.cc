/*
 * Gives the self-nesting syntax-tree types, Expr and Statement, a copy, move assignment and
 * destruction that cope with very deep trees, and answers small questions about nodes. Their
 * special members forward to FlatLifetime, which moves children onto a heap worklist and destroys
 * them one at a time, so tree depth costs no stack. It relies on a pair of functions per type, one
 * that moves the children out and one that tells whether there are any, and the two must agree on
 * every kind. Copying still recurses, under the stack guard.
 */
#include "parser/ast.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/stack_guard.h"
#include "parser/token.h"

namespace quilfen::parser {

namespace {

// Leaves the box empty, so the owner no longer reports this child. The reset destroys just the
// moved-from shell, since the content already lives in `out`.
void take_box(Box<Expr>& b, std::vector<Expr>& out) {
  if (b) {
    out.push_back(std::move(*b));
    b.reset();
  }
}

// The keys go with the map, so afterwards the pattern is fit only to be destroyed or overwritten.
void take_props(std::optional<PropertyMap>& m, std::vector<Expr>& out) {
  if (!m) return;
  for (auto& [k, e] : *m) out.push_back(std::move(e));
  m.reset();
}

// For (a {x: 1})-[r {y: 2}]->(b), `out` gets 1 from the first node, then 2 from the relationship,
// and nothing from b, which has no map.
void take_pattern(Pattern& p, std::vector<Expr>& out) {
  take_props(p.node.properties, out);
  for (auto& step : p.rels) {
    take_props(step.rel.properties, out);
    take_props(step.node.properties, out);
  }
}

// An empty map counts as no children, because take_props would move nothing out of it.
bool props_nonempty(const std::optional<PropertyMap>& m) { return m && !m->empty(); }

// ------------------------------------------------------ deep-tree lifetime

// Copy, move-assignment and destruction of the two recursive node types
// (Expr and Statement). `Tree` supplies detach(node, out), which moves the
// node's nested nodes of its own type into `out`, and nested(node), which
// tells whether it has any.
template <class Node, class Tree>
struct FlatLifetime {
  // Destroys detached nodes one by one, detaching their children first, so
  // that no destructor recurses.
  static void drain(std::vector<Node>& work) {
    while (!work.empty()) {
      // The node must leave the vector before detach runs: detach pushes onto the same vector,
      // which may reallocate and would invalidate a reference to its last element.
      Node n = std::move(work.back());
      work.pop_back();
      Tree::detach(n, work);
      // n now has no nested nodes; its destruction is shallow.
    }
  }

  // The copy constructors first give self.v a childless value (CountStar or an empty Pipeline) and
  // then call this, so the deep copy happens in this assignment, inside the guard, and not in a
  // member initializer outside it.
  static void copy(Node& self, const Node& o) {
    // Copying recurses through Box and vectors; each level passes the guard.
    base::with_stack_guard([&] { self.v = o.v; });
  }

  static void copy_assign(Node& self, const Node& o) {
    if (&self == &o) return;
    // The full copy is made before self changes, so `o` may be part of self's own subtree, and a
    // copy that throws leaves self as it was.
    Node copy(o);
    self = std::move(copy);
  }

  static void move_assign(Node& self, Node& o) {
    if (&self == &o) return;
    // `o` may live inside our own subtree: take its content first. Then
    // detach our old children so that the assignment below never destroys a
    // deep subtree recursively.
    auto incoming = std::move(o.v);
    // Replacing Not(x) by its own operand shows the order: `incoming` takes x's content, detach
    // moves x's emptied shell into `old` and resets the box that held it, and self then receives
    // the content. From the detach on, `o` may refer to a destroyed node and must not be read.
    std::vector<Node> old;
    Tree::detach(self, old);
    self.v = std::move(incoming);
    drain(old);
  }

  static void destroy(Node& self) {
    // This test also ends the work: a node that drain has emptied reports no children, so its
    // destructor returns here without building another worklist.
    if (!Tree::nested(self)) return;
    std::vector<Node> work;
    Tree::detach(self, work);
    drain(work);
  }
};

struct ExprTree {
  static void detach(Expr& e, std::vector<Expr>& out) { e.take_children(out); }
  static bool nested(const Expr& e) { return e.has_children(); }
};
using ExprLifetime = FlatLifetime<Expr, ExprTree>;

}  // namespace

// ------------------------------------------------------------------- Expr

Expr::Expr(const Expr& o) : VariantAccess<Expr>(), v(CountStar{}) { ExprLifetime::copy(*this, o); }

Expr& Expr::operator=(const Expr& o) {
  ExprLifetime::copy_assign(*this, o);
  return *this;
}

Expr& Expr::operator=(Expr&& o) noexcept {
  ExprLifetime::move_assign(*this, o);
  return *this;
}

Expr::~Expr() { ExprLifetime::destroy(*this); }

// Must answer true wherever take_children would move something out. A kind wrongly reported as
// childless would have its children destroyed by ordinary member destructors, one stack level per
// nesting level. The visitor has no catch-all, so a new alternative does not compile until it is
// handled here.
bool Expr::has_children() const {
  return std::visit(
      Overloaded{
          [](const Prop&) { return false; },
          [](const Literal&) { return false; },
          [](const Param&) { return false; },
          [](const CountStar&) { return false; },
          [](const HasLabel&) { return false; },
          [](const Agg& a) {
            // An aggregate can hold two expressions, its argument and the percentile stored within
            // its function, and either one alone makes it a parent.
            return static_cast<bool>(a.arg) || static_cast<bool>(a.func.percentile);
          },
          [](const Quantifier& q) { return q.list || q.predicate; },
          [](const FunctionCall& f) { return !f.args.empty(); },
          [](const BinaryOp& b) { return b.left || b.right; },
          [](const IsNull& x) { return static_cast<bool>(x.operand); },
          [](const IsNotNull& x) { return static_cast<bool>(x.operand); },
          [](const Not& x) { return static_cast<bool>(x.operand); },
          [](const Case& c) { return c.subject || !c.arms.empty() || c.else_expr; },
          [](const Subscript& s) { return s.expr || s.index; },
          [](const Slice& s) { return s.expr || s.start || s.end; },
          [](const ListComprehension& l) { return l.list || l.predicate || l.transform; },
          [](const PatternComprehension& p) {
            // Children sit in three places here: the predicate, the transform and the property
            // maps of the pattern. The cheap tests come first, and the steps are scanned only if
            // the first node has no properties.
            if (p.predicate || p.transform) return true;
            if (!p.pattern) return false;
            if (props_nonempty(p.pattern->node.properties)) return true;
            for (const auto& s : p.pattern->rels) {
              if (props_nonempty(s.rel.properties) || props_nonempty(s.node.properties)) {
                return true;
              }
            }
            return false;
          },
          [](const Reduce& r) { return r.initial || r.list || r.expression; },
      },
      v);
}

// The node keeps its kind but loses its children, so it is no longer a meaningful expression and
// must next be destroyed or assigned. The order within `out` does not matter to destruction.
void Expr::take_children(std::vector<Expr>& out) {
  std::visit(Overloaded{
                 [](Prop&) {},
                 [](Literal&) {},
                 [](Param&) {},
                 [](CountStar&) {},
                 [](HasLabel&) {},
                 [&](Agg& a) {
                   take_box(a.arg, out);
                   take_box(a.func.percentile, out);
                 },
                 [&](Quantifier& q) {
                   take_box(q.list, out);
                   take_box(q.predicate, out);
                 },
                 [&](FunctionCall& f) {
                   for (auto& a : f.args) out.push_back(std::move(a));
                   // Moved-from elements still count towards the size, so without the clear
                   // has_children would go on reporting true.
                   f.args.clear();
                 },
                 [&](BinaryOp& b) {
                   take_box(b.left, out);
                   take_box(b.right, out);
                 },
                 [&](IsNull& x) { take_box(x.operand, out); },
                 [&](IsNotNull& x) { take_box(x.operand, out); },
                 [&](Not& x) { take_box(x.operand, out); },
                 [&](Case& c) {
                   // CASE x WHEN 1 THEN 2 WHEN 3 THEN 4 ELSE 5 END puts x, 1, 2, 3, 4, 5 into
                   // `out`. The arms hold their expressions by value, so each arm yields exactly
                   // two; the subject and the else part may be absent.
                   take_box(c.subject, out);
                   for (auto& arm : c.arms) {
                     out.push_back(std::move(arm.when));
                     out.push_back(std::move(arm.then));
                   }
                   c.arms.clear();
                   take_box(c.else_expr, out);
                 },
                 [&](Subscript& s) {
                   take_box(s.expr, out);
                   take_box(s.index, out);
                 },
                 [&](Slice& s) {
                   take_box(s.expr, out);
                   take_box(s.start, out);
                   take_box(s.end, out);
                 },
                 [&](ListComprehension& l) {
                   take_box(l.list, out);
                   take_box(l.predicate, out);
                   take_box(l.transform, out);
                 },
                 [&](PatternComprehension& p) {
                   // Only the property values leave the pattern; the pattern itself stays in its
                   // box and dies with the node.
                   if (p.pattern) take_pattern(*p.pattern, out);
                   take_box(p.predicate, out);
                   take_box(p.transform, out);
                 },
                 [&](Reduce& r) {
                   take_box(r.initial, out);
                   take_box(r.list, out);
                   take_box(r.expression, out);
                 },
             },
             v);
}

// The comparison is case-sensitive, unlike the one in sized_comprehension, and any node other than
// a function call gives false.
bool Expr::is_call(std::string_view name) const {
  const auto* f = as<FunctionCall>();
  return f && f->name == name;
}

// Returns the comprehension when the call has the form size([(a)-->(b) | b]), in any letter case.
// Another name, another number of arguments, or an argument of another kind, as in size(xs), gives
// nullptr. The pointer refers into `call` and is valid only while that argument is.
const Expr::PatternComprehension* sized_comprehension(const Expr::FunctionCall& call) {
  if (call.args.size() != 1 || !base::equals_ascii_nocase(call.name, "size")) return nullptr;
  return call.args[0].as<Expr::PatternComprehension>();
}

// --------------------------------------------------------- WherePredicate

std::optional<BinOp> WherePredicate::comparison_op() const {
  // The plain Expr overload wins over the generic one, so a condition kept whole has no comparison
  // operator, even if it holds a BinaryOp. Every other alternative must offer an `op` member.
  return std::visit(Overloaded{
                        [](const Expr&) -> std::optional<BinOp> { return std::nullopt; },
                        [](const auto& c) -> std::optional<BinOp> { return c.op; },
                    },
                    v);
}

// With Lt, a and 3 the result is Lt{a, 3}. With And the switch moves nothing and falls through, so
// both operands are still intact for the BinaryOp built at the end, and comparison_op then gives
// nullopt.
WherePredicate WherePredicate::comparison(BinOp op, parser::Expr left, parser::Expr right) {
  switch (op) {
    case BinOp::Eq: return Eq{std::move(left), std::move(right)};
    case BinOp::Ne: return Ne{std::move(left), std::move(right)};
    case BinOp::Lt: return Lt{std::move(left), std::move(right)};
    case BinOp::Gt: return Gt{std::move(left), std::move(right)};
    case BinOp::Le: return Le{std::move(left), std::move(right)};
    case BinOp::Ge: return Ge{std::move(left), std::move(right)};
    default: break;
  }
  // Not a comparison: keep the condition whole.
  return Expr{parser::Expr(parser::Expr::BinaryOp{op, std::move(left), std::move(right)})};
}

// -------------------------------------------------------------- Statement

namespace {

// Moves the nested statements of a Union or Foreach (or Pipeline) out.
void take_statements(Statement& s, std::vector<Statement>& out) {
  // Only nested statements are moved; expressions held by a statement are left to Expr's own
  // destructor. For Union(Union(A, B), C), `out` gets Union(A, B) and C; drain then pops C, and
  // after it the inner union, which yields A and B.
  if (auto* u = s.as<Statement::Union>()) {
    if (u->left) {
      out.push_back(std::move(*u->left));
      u->left.reset();
    }
    if (u->right) {
      out.push_back(std::move(*u->right));
      u->right.reset();
    }
  } else if (auto* f = s.as<Statement::Foreach>()) {
    for (auto& b : f->body) out.push_back(std::move(b));
    f->body.clear();
  } else if (auto* p = s.as<Statement::Pipeline>()) {
    for (auto& b : p->statements) out.push_back(std::move(b));
    p->statements.clear();
  }
}

// Must name the same kinds as take_statements. Unlike the visitor in Expr::has_children, this
// chain still compiles when a new nesting kind is added, so both functions have to be extended by
// hand.
bool has_statements(const Statement& s) {
  if (auto* u = s.as<Statement::Union>()) return u->left || u->right;
  if (auto* f = s.as<Statement::Foreach>()) return !f->body.empty();
  if (auto* p = s.as<Statement::Pipeline>()) return !p->statements.empty();
  return false;
}

struct StatementTree {
  static void detach(Statement& s, std::vector<Statement>& out) { take_statements(s, out); }
  static bool nested(const Statement& s) { return has_statements(s); }
};
using StatementLifetime = FlatLifetime<Statement, StatementTree>;

}  // namespace

Statement::Statement(const Statement& o) : VariantAccess<Statement>(), v(Pipeline{}) {
  StatementLifetime::copy(*this, o);
}

Statement& Statement::operator=(const Statement& o) {
  StatementLifetime::copy_assign(*this, o);
  return *this;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  StatementLifetime::move_assign(*this, o);
  return *this;
}

Statement::~Statement() { StatementLifetime::destroy(*this); }

std::string_view Statement::kind_name() const {
  // Indexed by the variant's position, so the names must stand in the order of Statement's
  // alternatives: index 0 gives "Query" and index 20 "Pipeline". A new alternative needs its name
  // at the same place.
  static constexpr std::string_view kNames[] = {"Query",
                                                "CreatePattern",
                                                "MatchThenSet",
                                                "MatchThenDelete",
                                                "Merge",
                                                "CreateIndex",
                                                "DropIndex",
                                                "Remove",
                                                "Union",
                                                "CreatePatternReturn",
                                                "MatchThenSetReturn",
                                                "Foreach",
                                                "CreateConstraint",
                                                "DropConstraint",
                                                "MergeReturn",
                                                "MatchThenDeleteReturn",
                                                "RemoveReturn",
                                                "Copy",
                                                "ExportDatabase",
                                                "ImportDatabase",
                                                "Pipeline"};
  return kNames[v.index()];
}

std::string_view bin_op_name(BinOp op) {
  // Indexed by the enumerator's value, so BinOp must count up from 0 in this order: Eq is 0, And
  // is 6 and Pow is 14.
  static constexpr std::string_view kNames[] = {"Eq",  "Ne",  "Lt",  "Gt",  "Le",
                                                "Ge",  "And", "Or",  "Xor", "Add",
                                                "Sub", "Mul", "Div", "Mod", "Pow"};
  return kNames[static_cast<int>(op)];
}

}  // namespace quilfen::parser
