// Syntax tree of a parsed Cypher text.
//
// Statement is the root; Clause, Expr, the pattern types, projection items
// and write items hang below it. Every variant type is a std::variant of small
// structs named after the variant (Expr::BinaryOp, Statement::Query, ...), held
// in the member `v`; test with `is<T>()`, read with `as<T>()` / `get<T>()`.
//
// Ownership: every value owns its parts; copying copies the whole tree.
// Self-containing parts are held in Box<T>, a copyable owning pointer.
// Variable references carry a base::SlotMemo the executor fills in; it is
// not part of the tree's meaning and a copy starts without it.
//
// Depth safety: trees can be very deep (a chain of 100000 property suffixes).
// Destroying an Expr or a Statement never recurses: children are detached onto
// an explicit work list first. Copying and debug rendering recurse but pass
// through the stack guard (base/stack_guard.h) at every level, so they continue on
// another stack segment instead of overflowing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/box.h"
#include "base/slot_memo.h"
#include "base/variant.h"
#include "json/value.h"

namespace quilfen::parser {

using base::Box;
using base::Overloaded;
using base::VariantAccess;
using base::VariantAlternativeOf;

struct Expr;
struct Pattern;
struct Statement;

// ---------------------------------------------------------------- literals

struct Literal : VariantAccess<Literal> {
  struct Str {
    std::string value;
  };
  struct Int {
    int64_t value = 0;
  };
  struct Float {
    double value = 0.0;
  };
  struct Bool {
    bool value = false;
  };
  struct Null {};
  struct List {
    std::vector<Literal> items;
  };
  using Variant = std::variant<Str, Int, Float, Bool, Null, List>;
  Variant v;

  Literal() : v(Null{}) {}
  template <VariantAlternativeOf<Literal> T>
  Literal(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT
};

enum class BinOp : uint8_t { Eq, Ne, Lt, Gt, Le, Ge, And, Or, Xor, Add, Sub, Mul, Div, Mod, Pow };

// Whether op is one of the six comparisons (= <> < > <= >=), by name: no
// rule may rest on the order of the enumerators.
constexpr bool is_comparison(BinOp op) {
  switch (op) {
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::Le:
    case BinOp::Ge: return true;
    case BinOp::And:
    case BinOp::Or:
    case BinOp::Xor:
    case BinOp::Add:
    case BinOp::Sub:
    case BinOp::Mul:
    case BinOp::Div:
    case BinOp::Mod:
    case BinOp::Pow: return false;
  }
  return false;
}

enum class QuantifierKind : uint8_t { All, Any, None, Single };

// The aggregate of Expr::Agg. `kind` tells which; `distinct` is meaningful
// for Count..StDevP, `percentile` (never empty there) for the two percentiles.
struct AggFunc {
  enum class Kind : uint8_t {
    Count,
    Sum,
    Avg,
    Min,
    Max,
    Collect,
    StDev,
    StDevP,
    PercentileDisc,
    PercentileCont
  };
  Kind kind = Kind::Count;
  bool distinct = false;
  Box<Expr> percentile;

  bool is_percentile() const {
    return kind == Kind::PercentileDisc || kind == Kind::PercentileCont;
  }
};

struct CaseArm;

// ------------------------------------------------------------- expressions

struct Expr : VariantAccess<Expr> {
  // A variable reference (key empty) or a property access variable.key.
  struct Prop {
    std::string variable;
    std::string key;
    // Where the executor found `variable` in its row layout.
    base::SlotMemo slot = {};
  };
  struct Literal {
    parser::Literal value;
  };
  struct Param {
    std::string name;  // without the $
  };
  struct CountStar {};
  struct Agg {
    AggFunc func;
    Box<Expr> arg;
  };
  struct Quantifier {
    QuantifierKind kind = QuantifierKind::All;
    std::string variable;
    Box<Expr> list;
    Box<Expr> predicate;
    base::SlotMemo variable_slot = {};
  };
  // Also carries the internal calls "__list__", "__map__", "__in__", ...
  struct FunctionCall {
    std::string name;
    std::vector<Expr> args;
  };
  struct BinaryOp {
    BinOp op = BinOp::Eq;
    Box<Expr> left;
    Box<Expr> right;
  };
  struct IsNull {
    Box<Expr> operand;
  };
  struct IsNotNull {
    Box<Expr> operand;
  };
  struct Not {
    Box<Expr> operand;
  };
  struct Case {
    Box<Expr> subject;  // empty unless CASE x WHEN ...
    std::vector<CaseArm> arms;
    Box<Expr> else_expr;  // may be empty
  };
  struct Subscript {
    Box<Expr> expr;
    Box<Expr> index;
  };
  struct Slice {
    Box<Expr> expr;
    Box<Expr> start;  // may be empty
    Box<Expr> end;    // may be empty
  };
  struct ListComprehension {
    std::string variable;
    Box<Expr> list;
    Box<Expr> predicate;  // may be empty
    Box<Expr> transform;  // may be empty
    base::SlotMemo variable_slot = {};
  };
  struct PatternComprehension {
    Box<parser::Pattern> pattern;
    Box<Expr> predicate;  // may be empty
    Box<Expr> transform;
    // The names of the pattern (past its first node) that are bound outside
    // the comprehension where it is written: references, not new bindings.
    // Filled in by planning once the names in scope are known.
    std::vector<std::string> outer_names = {};
  };
  struct Reduce {
    std::string accumulator;
    Box<Expr> initial;
    std::string variable;
    Box<Expr> list;
    Box<Expr> expression;
    base::SlotMemo accumulator_slot = {};
    base::SlotMemo variable_slot = {};
  };
  struct HasLabel {
    std::string variable;
    std::string label;
    base::SlotMemo slot = {};
  };

  using Variant = std::variant<Prop, Literal, Param, CountStar, Agg, Quantifier, FunctionCall,
                               BinaryOp, IsNull, IsNotNull, Not, Case, Subscript, Slice,
                               ListComprehension, PatternComprehension, Reduce, HasLabel>;
  Variant v;

  // The default constructor and the shorthands below are defined after
  // Pattern: their bodies need every alternative complete (clang checks the
  // variant's converting constructor there).
  Expr();
  template <VariantAlternativeOf<Expr> T>
  Expr(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: Expr e = Expr::Prop{"n", ""};

  Expr(const Expr& o);
  Expr(Expr&& o) noexcept = default;
  Expr& operator=(const Expr& o);
  Expr& operator=(Expr&& o) noexcept;
  ~Expr();

  // Shorthands for the common leaves and internal calls.
  static Expr variable(std::string name);
  static Expr call(std::string name, std::vector<Expr> args);
  // True for a FunctionCall with exactly this name.
  bool is_call(std::string_view name) const;

  // Moves every direct child expression of this node into `out` (the node is
  // left without children). Used by the non-recursive destructor and by
  // passes that want to walk a tree with an explicit stack.
  void take_children(std::vector<Expr>& out);
  bool has_children() const;
};

struct CaseArm {
  Expr when;
  Expr then;
};

// Whether `pred` holds for a direct operand of a call (its arguments), a
// binary operator, a subscript, IS NULL, IS NOT NULL, NOT or CASE (subject,
// arms, ELSE). Every other form answers false: its children are the caller's
// to look at, as they bind names or hold patterns.
template <class Pred>
bool any_operand(const Expr& e, Pred&& pred) {
  auto box = [&](const Box<Expr>& b) { return b && pred(*b); };
  if (const auto* f = e.as<Expr::FunctionCall>()) {
    for (const Expr& arg : f->args) {
      if (pred(arg)) return true;
    }
    return false;
  }
  if (const auto* b = e.as<Expr::BinaryOp>()) return box(b->left) || box(b->right);
  if (const auto* s = e.as<Expr::Subscript>()) return box(s->expr) || box(s->index);
  if (const auto* n = e.as<Expr::IsNull>()) return box(n->operand);
  if (const auto* n = e.as<Expr::IsNotNull>()) return box(n->operand);
  if (const auto* n = e.as<Expr::Not>()) return box(n->operand);
  if (const auto* c = e.as<Expr::Case>()) {
    if (box(c->subject)) return true;
    for (const CaseArm& arm : c->arms) {
      if (pred(arm.when) || pred(arm.then)) return true;
    }
    return box(c->else_expr);
  }
  return false;
}

// Calls f on each operand any_operand looks at, in the same order.
template <class F>
void for_each_operand(const Expr& e, F&& f) {
  any_operand(e, [&](const Expr& x) {
    f(x);
    return false;
  });
}

// The reserved variable of a label predicate with no variable on its left.
inline constexpr std::string_view kInvalidLabelPredicateVariable = "  invalid label predicate  ";

// ---------------------------------------------------------------- patterns

using PropertyMap = std::unordered_map<std::string, Expr>;

struct NodePattern {
  std::optional<std::string> variable;
  std::vector<std::string> labels;
  std::optional<PropertyMap> properties;
};

struct RelRange {
  std::optional<uint32_t> min;
  std::optional<uint32_t> max;
};

struct RelationshipPattern {
  std::optional<std::string> variable;
  std::optional<std::string> rel_type;  // alternatives joined with "|"
  bool is_incoming = false;
  bool is_undirected = false;
  std::optional<RelRange> range;
  std::optional<PropertyMap> properties;
};

struct PatternStep {
  RelationshipPattern rel;
  NodePattern node;
};

struct Pattern {
  NodePattern node;
  std::vector<PatternStep> rels;
  std::optional<std::string> path_variable;
};

struct MatchClause {
  Pattern pattern;
};

inline Expr::Expr() : v(CountStar{}) {}
inline Expr Expr::variable(std::string name) { return Prop{std::move(name), {}}; }
inline Expr Expr::call(std::string name, std::vector<Expr> args) {
  return FunctionCall{std::move(name), std::move(args)};
}

// The comprehension of size([pattern comprehension]) (the name in any
// case), which counts its matches without making the list; else null.
const Expr::PatternComprehension* sized_comprehension(const Expr::FunctionCall& call);

// ------------------------------------------------------------- predicates

template <BinOp Op>
struct Comparison {
  static constexpr BinOp op = Op;
  Expr left;
  Expr right;
};

// The value of a WHERE: a comparison split into its two sides, or any other
// condition as one expression.
struct WherePredicate : VariantAccess<WherePredicate> {
  using Eq = Comparison<BinOp::Eq>;
  using Ne = Comparison<BinOp::Ne>;
  using Lt = Comparison<BinOp::Lt>;
  using Gt = Comparison<BinOp::Gt>;
  using Le = Comparison<BinOp::Le>;
  using Ge = Comparison<BinOp::Ge>;
  struct Expr {
    parser::Expr expr;
  };
  using Variant = std::variant<Eq, Ne, Lt, Gt, Le, Ge, Expr>;
  Variant v;

  WherePredicate() : v(std::in_place_type<Expr>) {}
  template <VariantAlternativeOf<WherePredicate> T>
  WherePredicate(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT

  // The comparison operator for the first six variants, none for Expr.
  std::optional<BinOp> comparison_op() const;
  // Builds Eq..Ge from a comparison operator (op must be one of the six).
  static WherePredicate comparison(BinOp op, parser::Expr left, parser::Expr right);
};

// ------------------------------------------------------------- projections

struct ReturnItem {
  Expr expr;
  std::optional<std::string> alias;
  std::optional<std::string> source_text;
};

struct SortItem {
  Expr expr;
  bool ascending = true;
};

struct OrderBy {
  std::vector<SortItem> items;
};

// ------------------------------------------------------------- write items

struct SetItem : VariantAccess<SetItem> {
  struct Labels {
    std::string variable;
    std::vector<std::string> labels;
    // Where the executor found `variable` in its row layout.
    base::SlotMemo variable_slot = {};
  };
  struct Property {
    std::string variable;
    std::string property;
    Expr expr;
    base::SlotMemo variable_slot = {};  // as for Labels
  };
  using Variant = std::variant<Labels, Property>;
  Variant v;

  SetItem() : v(Labels{}) {}
  template <VariantAlternativeOf<SetItem> T>
  SetItem(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT
};

struct RemoveItem : VariantAccess<RemoveItem> {
  struct Property {
    std::string variable;
    std::string property;
  };
  struct Label {
    std::string variable;
    std::string label;
  };
  using Variant = std::variant<Property, Label>;
  Variant v;

  RemoveItem() : v(Property{}) {}
  template <VariantAlternativeOf<RemoveItem> T>
  RemoveItem(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT
};

struct MergeStatement {
  Pattern pattern;
  std::vector<SetItem> on_create_set;
  std::vector<SetItem> on_match_set;
};

using OptionMap = std::unordered_map<std::string, Expr>;

// ----------------------------------------------------------------- clauses

struct YieldItem {
  std::string name;
  std::optional<std::string> alias;
};

// Filled by procedure resolution, never by the parser.
// A procedure's rows, shared read-only by every copy of the plan that holds
// them (a procedure may yield one row per node of the graph).
using CallRows = std::shared_ptr<const std::vector<std::vector<Value>>>;

struct ResolvedCall {
  std::vector<std::string> output_vars;
  CallRows rows;
};

struct Clause : VariantAccess<Clause> {
  struct Match {
    std::vector<MatchClause> match_clauses;
    std::optional<WherePredicate> where_clause;
  };
  struct OptionalMatch {
    std::vector<MatchClause> match_clauses;
    std::optional<WherePredicate> where_clause;
  };
  struct With {
    std::vector<ReturnItem> items;
    std::optional<WherePredicate> where_clause;
    std::optional<WherePredicate> where_after;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
    bool distinct = false;
  };
  struct Unwind {
    Expr expr;
    std::string variable;
  };
  struct Create {
    std::vector<Pattern> patterns;
  };
  struct Merge {
    std::vector<MergeStatement> merges;
  };
  struct Set {
    std::vector<SetItem> items;
  };
  struct Delete {
    std::vector<Expr> targets;
    bool detach = false;
  };
  struct Remove {
    std::vector<RemoveItem> items;
  };
  struct Call {
    std::string name;
    std::vector<Expr> args;
    bool implicit_args = false;
    std::optional<std::vector<YieldItem>> yields;
    bool yield_star = false;
    Box<ResolvedCall> resolved;  // empty after parsing
  };

  using Variant =
      std::variant<Match, OptionalMatch, With, Unwind, Create, Merge, Set, Delete, Remove, Call>;
  Variant v;

  Clause() : v(Match{}) {}
  template <VariantAlternativeOf<Clause> T>
  Clause(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT
};

// -------------------------------------------------------------- statements

struct Statement : VariantAccess<Statement> {
  struct Query {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<Clause> clauses;
    std::vector<ReturnItem> return_items;
    bool distinct = false;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct CreatePattern {
    std::vector<Pattern> patterns;
  };
  struct MatchThenSet {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<SetItem> set_items;
  };
  struct MatchThenDelete {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<Expr> targets;
    bool detach = false;
  };
  struct Merge {
    MergeStatement merge;
  };
  struct CreateIndex {
    std::string label;
    std::string property;
    bool is_relationship = false;
    // WITH {...} after the property (a full-text index's language).
    std::optional<OptionMap> options = std::nullopt;
  };
  struct DropIndex {
    std::string label;
    std::string property;
    bool is_relationship = false;
  };
  struct Remove {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<RemoveItem> remove_items;
  };
  struct Union {
    Box<Statement> left;
    Box<Statement> right;
    bool all = false;
  };
  struct CreatePatternReturn {
    std::vector<Pattern> patterns;
    std::vector<ReturnItem> return_items;
    bool distinct = false;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct MatchThenSetReturn {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<SetItem> set_items;
    std::vector<ReturnItem> return_items;
    bool distinct = false;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct Foreach {
    std::string variable;
    Expr list;
    std::vector<Statement> body;
  };
  struct CreateConstraint {
    std::string label;
    std::string property;
    bool is_relationship = false;
    bool is_exists = false;
  };
  struct DropConstraint {
    std::string label;
    std::string property;
    bool is_relationship = false;
    bool is_exists = false;
  };
  struct MergeReturn {
    std::vector<MergeStatement> merges;
    std::vector<ReturnItem> return_items;
    bool distinct = false;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct MatchThenDeleteReturn {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<Expr> targets;
    bool detach = false;
    std::vector<ReturnItem> return_items;
    bool distinct = false;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct RemoveReturn {
    std::vector<Pattern> patterns;
    std::optional<WherePredicate> where_clause;
    std::vector<RemoveItem> remove_items;
    std::vector<ReturnItem> return_items;
    bool distinct = false;
    std::optional<OrderBy> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct Copy {
    std::string target;
    std::string path;
    std::optional<OptionMap> options;
  };
  struct ExportDatabase {
    std::string path;
    std::optional<OptionMap> options;
  };
  struct ImportDatabase {
    std::string path;
  };
  struct Pipeline {
    std::vector<Statement> statements;
  };

  using Variant =
      std::variant<Query, CreatePattern, MatchThenSet, MatchThenDelete, Merge, CreateIndex,
                   DropIndex, Remove, Union, CreatePatternReturn, MatchThenSetReturn, Foreach,
                   CreateConstraint, DropConstraint, MergeReturn, MatchThenDeleteReturn,
                   RemoveReturn, Copy, ExportDatabase, ImportDatabase, Pipeline>;
  Variant v;

  Statement() : v(Pipeline{}) {}
  template <VariantAlternativeOf<Statement> T>
  Statement(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT

  Statement(const Statement& o);
  Statement(Statement&& o) noexcept = default;
  Statement& operator=(const Statement& o);
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // The variant's name ("Query", "Union", ...).
  std::string_view kind_name() const;
};

// Structural debug renderings (diagnostics and tests only): variant and
// field names, tuple fields in order, texts quoted, absent optionals as None.
// Property maps are printed with their keys sorted.
std::string debug_string(const Expr& e);
std::string debug_string(const Literal& l);
std::string debug_string(const Pattern& p);
std::string debug_string(const WherePredicate& w);
std::string debug_string(const Clause& c);
std::string debug_string(const Statement& s);

std::string_view bin_op_name(BinOp op);

}  // namespace quilfen::parser
