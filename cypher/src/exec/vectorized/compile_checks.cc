// The checks of a plan's expressions and names that compile_plan and the
// column pipeline's execution share: which names a key, an aggregate or a
// stage predicate reads, and which sort keys a projection can answer from
// its node columns.

#include <algorithm>

#include "base/ascii.h"
#include "exec/expr/compare.h"
#include "exec/expr/literal.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/compile_internal.h"
#include "parser/semantic_kinds.h"

namespace quilfen::vectorized::compile_detail {

// The Prop of a bare variable (one with an empty key), or nullptr.
const Expr::Prop* variable_alone(const Expr& e) {
  // The returned pointer points into e, as it does for the other helpers here that return a Prop,
  // so the expression has to outlive it.
  const auto* p = e.as<Expr::Prop>();
  return p && p->key.empty() ? p : nullptr;
}

bool is_constant(const Expr& e) { return e.is<Expr::Literal>() || e.is<Expr::Param>(); }

bool is_count_star(const AggregationItem& a) { return a.arg.is<Expr::CountStar>(); }

// An operator that expr::comparison_op does not map gives nothing, so a caller has to test the
// result before storing it as a predicate's op.
std::optional<uint8_t> stage_comparison(parser::BinOp op) {
  const std::optional<expr::ComparisonOp> c = expr::comparison_op(op);
  if (!c) return std::nullopt;
  return static_cast<uint8_t>(*c);
}

}  // namespace quilfen::vectorized::compile_detail

namespace quilfen::vectorized {

using compile_detail::is_constant;
using compile_detail::is_count_star;
using compile_detail::variable_alone;

// The counterpart of variable_alone: both look at an Expr::Prop and split on its key, so a.age is
// answered here and a bare a there, and no expression satisfies both.
const Expr::Prop* property_access(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && !p->key.empty() ? p : nullptr;
}

// An absent name gives names.size(), so a caller must compare the result with the size before
// indexing; a name listed twice gives its first position.
size_t name_index(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

bool is_name(const std::vector<std::string>& names, const std::string& name) {
  return name_index(names, name) < names.size();
}

// An empty item list passes. A bare a or id(a) fails here, while keys_are_node_keys accepts both.
bool keys_are_node_properties(const std::vector<ProjectionItem>& items,
                              const std::vector<std::string>& node_names) {
  return std::all_of(items.begin(), items.end(), [&](const ProjectionItem& item) {
    const Expr::Prop* p = property_access(item.expr);
    return p && is_name(node_names, p->variable);
  });
}

bool aggregations_are_simple(const std::vector<AggregationItem>& aggregations,
                             const std::vector<std::string>& node_names,
                             const std::vector<std::string>& rel_names) {
  return std::all_of(aggregations.begin(), aggregations.end(), [&](const AggregationItem& a) {
    const bool count = a.func.kind == parser::AggFunc::Kind::Count;
    // count(*) reads no column, so it is settled before node_key, which would find no variable in
    // it and decline.
    if (is_count_star(a)) return count;
    // A property of a relationship is accepted only without DISTINCT. With it, sum(DISTINCT r.k)
    // falls through to the last test, which looks for r among the node names.
    if (const Expr::Prop* p = property_access(a.arg); p && !a.func.distinct) {
      if (is_name(rel_names, p->variable)) return true;
    }
    // The argument must be a, a.k or id(a); a computed one such as sum(a.k + 1) has no node key
    // and declines.
    const std::optional<NodeKey> key = node_key(a.arg);
    if (!key) return false;
    // A relationship counted by its identity (r, id(r)) reads its column.
    if (count && key->kind != KeyKind::Property && is_name(rel_names, *key->variable)) return true;
    return is_name(node_names, *key->variable);
  });
}

// Appends to out without clearing it, in order of first appearance. Bare variables and unlisted
// expression forms add nothing, so an empty or short list does not prove that nothing else is
// read: callers pair this with expr_uses_only, which refuses the forms skipped here.
void collect_property_refs(const Expr& e, std::vector<std::pair<std::string, std::string>>& out) {
  if (const Expr::Prop* p = property_access(e)) {
    std::pair<std::string, std::string> ref{p->variable, p->key};
    // Each pair is kept once, so a.x + abs(a.x) yields one entry; callers rely on this when they
    // take a size of 1 to mean a single property.
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
    return;
  }
  if (const auto* c = e.as<Expr::FunctionCall>()) {
    for (const Expr& a : c->args) collect_property_refs(a, out);
  } else if (const auto* b = e.as<Expr::BinaryOp>()) {
    collect_property_refs(*b->left, out);
    collect_property_refs(*b->right, out);
  } else if (const auto* n = e.as<Expr::IsNull>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* n = e.as<Expr::IsNotNull>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* n = e.as<Expr::Not>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* c = e.as<Expr::Case>()) {
    if (c->subject) collect_property_refs(*c->subject, out);
    for (const parser::CaseArm& arm : c->arms) {
      collect_property_refs(arm.when, out);
      collect_property_refs(arm.then, out);
    }
    if (c->else_expr) collect_property_refs(*c->else_expr, out);
  }
}

// Accepts an expression only if each part is of a known form: property reads must be of a variable
// in names, and a bare variable passes only when bare is given and lists it.
bool expr_uses_only(const Expr& e, const std::vector<std::string>& names,
                    const std::vector<std::string>* bare) {
  if (is_constant(e)) return true;
  if (const auto* p = e.as<Expr::Prop>()) {
    if (p->key.empty()) return bare && is_name(*bare, p->variable);
    return is_name(names, p->variable);
  }
  auto uses_only = [&](const Expr& x) { return expr_uses_only(x, names, bare); };
  if (const auto* c = e.as<Expr::FunctionCall>()) {
    // Refused whatever its arguments are, because its value would not follow from the columns
    // read, and a key computed from it could differ between evaluations.
    if (parser::is_nondeterministic_function(c->name)) return false;
    return std::all_of(c->args.begin(), c->args.end(), uses_only);
  }
  if (const auto* b = e.as<Expr::BinaryOp>()) return uses_only(*b->left) && uses_only(*b->right);
  if (const auto* n = e.as<Expr::IsNull>()) return uses_only(*n->operand);
  if (const auto* n = e.as<Expr::IsNotNull>()) return uses_only(*n->operand);
  if (const auto* n = e.as<Expr::Not>()) return uses_only(*n->operand);
  if (const auto* c = e.as<Expr::Case>()) {
    if (c->subject && !uses_only(*c->subject)) return false;
    for (const parser::CaseArm& arm : c->arms) {
      if (!uses_only(arm.when) || !uses_only(arm.then)) return false;
    }
    // A CASE without ELSE has nothing more to read, so the arms already checked decide it.
    return !c->else_expr || uses_only(*c->else_expr);
  }
  // Any form not handled above is refused, so a new expression kind declines until it is added
  // both here and in collect_property_refs.
  return false;
}

// Maps a to Node, a.k to Property and id(a) to NodeId. It does not check that the variable is a
// node, which is left to callers, and the key points at the name inside e.
std::optional<NodeKey> node_key(const Expr& e) {
  if (const auto* p = e.as<Expr::Prop>()) {
    return NodeKey{&p->variable, p->key.empty() ? KeyKind::Node : KeyKind::Property};
  }
  const auto* call = e.as<Expr::FunctionCall>();
  if (!call || !base::equals_ascii_nocase(call->name, "id") || call->args.size() != 1)
    return std::nullopt;
  // id() counts only over a bare variable: id(a.k) has a non-empty key and gives nothing.
  const Expr::Prop* v = variable_alone(call->args[0]);
  if (!v) return std::nullopt;
  return NodeKey{&v->variable, KeyKind::NodeId};
}

bool keys_are_node_keys(const std::vector<ProjectionItem>& items,
                        const std::vector<std::string>& node_names) {
  return std::all_of(items.begin(), items.end(), [&](const ProjectionItem& item) {
    const std::optional<NodeKey> k = node_key(item.expr);
    return k && is_name(node_names, *k->variable);
  });
}

// With node a, toLower(a.name) gives a and name, 1 + 2 gives a key without a variable, and a.x +
// a.y gives nothing because it reads two properties. Shapes that node_key answers are left to it.
std::optional<ComputedKey> computed_key(const Expr& e, const std::vector<std::string>& node_names) {
  if (node_key(e)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(e, refs);
  if (refs.size() > 1) return std::nullopt;
  if (refs.empty()) {
    // No property read was collected, so the expression must also pass with no names allowed; this
    // refuses the forms that collect_property_refs skips silently.
    if (!expr_uses_only(e, {})) return std::nullopt;
    return ComputedKey{};
  }
  const std::string& variable = refs[0].first;
  if (!is_name(node_names, variable) || !expr_uses_only(e, {variable})) return std::nullopt;
  // refs holds local copies of the names, and pointers to those would dangle after the return, so
  // the tree is searched again for the access itself.
  const Expr::Prop* p = nullptr;
  // The access itself: its names live as long as the plan.
  std::vector<const Expr*> work{&e};
  // The order of the walk does not matter: refs held one distinct pair, so whichever access is met
  // first has the same variable and key.
  while (!work.empty() && !p) {
    const Expr* at = work.back();
    work.pop_back();
    if (const Expr::Prop* access = property_access(*at)) {
      p = access;
      break;
    }
    parser::for_each_operand(*at, [&](const Expr& x) { work.push_back(&x); });
  }
  if (!p) return std::nullopt;
  return ComputedKey{&p->variable, &p->key};
}

bool keys_are_column_keys(const std::vector<ProjectionItem>& items,
                          const std::vector<std::string>& node_names) {
  return std::all_of(items.begin(), items.end(), [&](const ProjectionItem& item) {
    const std::optional<NodeKey> k = node_key(item.expr);
    // A node-key shape is decided here by its name alone; only other expressions go on to
    // computed_key.
    if (k) return is_name(node_names, *k->variable);
    return computed_key(item.expr, node_names).has_value();
  });
}

// Tells whether at least one grouping key reads the node column at position, be it directly,
// through id() or through a computed key.
bool key_on_column(const std::vector<ProjectionItem>& group_by,
                   const std::vector<std::string>& node_names, size_t position) {
  if (position >= node_names.size()) return false;
  return std::any_of(group_by.begin(), group_by.end(), [&](const ProjectionItem& k) {
    if (const std::optional<NodeKey> key = node_key(k.expr)) {
      return *key->variable == node_names[position];
    }
    const std::optional<ComputedKey> computed = computed_key(k.expr, node_names);
    // A constant key has no variable, so the pointer is tested before it is followed; such a key
    // lies on no column.
    return computed && computed->variable && *computed->variable == node_names[position];
  });
}

// A Compare lists the variable of each property side, so a.x < a.y gives a twice and a comparison
// without property sides gives an empty list. A Condition without a variable list falls back to
// its single variable.
std::vector<std::string> predicate_variables(const StagePredicate& p) {
  if (p.kind == StagePredicate::Kind::Condition && !p.variables.empty()) return p.variables;
  if (p.kind != StagePredicate::Kind::Compare) return {p.variable};
  std::vector<std::string> out;
  if (p.left.is_property()) out.push_back(p.left.property.variable);
  if (p.right.is_property()) out.push_back(p.right.property.variable);
  return out;
}

// An empty stage passes, and so does a predicate for which predicate_variables returns no names.
bool stage_names_only(const Stage& stage, const std::string& variable) {
  return std::all_of(stage.begin(), stage.end(), [&](const StagePredicate& p) {
    auto vars = predicate_variables(p);
    return std::all_of(vars.begin(), vars.end(),
                       [&](const std::string& v) { return v == variable; });
  });
}

// Recognizes an inequality between the identities of the last node and an earlier one, and returns
// the earlier column. With node names a, b, c, both a <> c and c <> a give 0, while a <> b gives
// nothing.
std::optional<size_t> excluded_column(const StagePredicate& p,
                                      const std::vector<std::string>& node_names) {
  if (p.kind != StagePredicate::Kind::Compare || node_names.empty()) return std::nullopt;
  if (p.op != static_cast<uint8_t>(expr::ComparisonOp::Ne)) return std::nullopt;
  if (!p.left.is_property() || !p.right.is_property()) return std::nullopt;
  const StageOperand::Property& l = p.left.property;
  const StageOperand::Property& r = p.right.property;
  if (!l.identity || !r.identity || l.rel_column || r.rel_column) return std::nullopt;
  const std::string& terminal = node_names.back();
  const std::string* other = l.variable == terminal   ? &r.variable
                             : r.variable == terminal ? &l.variable
                                                      : nullptr;
  // Covers the comparison that does not touch the last node and the one that has it on both sides.
  if (other == nullptr || *other == terminal) return std::nullopt;
  // The last column is left out of the search, as the other name is already known to differ from
  // it.
  for (size_t c = 0; c + 1 < node_names.size(); ++c) {
    if (node_names[c] == *other) return c;
  }
  return std::nullopt;
}

// Names stay in item order, so the name at i belongs to items[i]; sort_keys_for_projection indexes
// both lists with one position.
std::vector<std::string> projection_item_names(const std::vector<ProjectionItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ProjectionItem& item : items) out.push_back(read::column_name(item));
  return out;
}

std::optional<std::pair<size_t, std::string>> output_column_index(
    const ProjectionItem& item, const std::vector<std::string>& node_names) {
  const Expr::Prop* p = property_access(item.expr);
  if (!p || !is_name(node_names, p->variable)) return std::nullopt;
  return std::pair{name_index(node_names, p->variable), p->key};
}

namespace {

// A sort key computed from one node property (-a.age, abs(a.age),
// toLower(a.name)): a deterministic expression whose only read is that
// property, of a node the projection does not rebind. None for any other.
std::optional<SortKeyDescriptor> computed_key(const Expr& e, const std::vector<std::string>& names,
                                              const std::vector<std::string>& node_names,
                                              bool ascending) {
  // Plain property reads and bare names have their own branches in sort_keys_for_projection, so
  // only truly computed expressions get past this test.
  if (e.is<Expr::Prop>() || is_constant(e) || !expr_uses_only(e, node_names, nullptr)) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(e, refs);
  // If an output column is called a, as in RETURN a.u AS a ORDER BY abs(a.age), the key's a means
  // that column and not the node, so it declines.
  if (refs.size() != 1 || is_name(names, refs[0].first)) return std::nullopt;
  SortKeyDescriptor out{refs[0].second, name_index(node_names, refs[0].first), ascending};
  // The descriptor keeps the address of the expression, not a copy, so the sort or projection item
  // it came from must outlive it.
  out.computed = &e;
  return out;
}

}  // namespace

// Gives one descriptor per sort item, in sort order. A single key that cannot be read from the
// node columns declines the whole list, since the remaining keys alone would give another order.
std::optional<std::vector<SortKeyDescriptor>> sort_keys_for_projection(
    const std::vector<parser::SortItem>& sort, const std::vector<ProjectionItem>& items,
    const std::vector<std::string>& node_names, const std::vector<std::string>& rel_names) {
  const std::vector<std::string> names = projection_item_names(items);
  std::vector<SortKeyDescriptor> out;
  for (const parser::SortItem& s : sort) {
    if (const Expr::Prop* p = property_access(s.expr)) {
      if (!is_name(node_names, p->variable)) return std::nullopt;
      const size_t column = name_index(node_names, p->variable);
      const std::string text = p->variable + "." + p->key;
      for (size_t i = 0; i < items.size(); ++i) {
        // The key reads the projection's output: an item that rebinds the
        // node's name (RETURN a.u AS a ORDER BY a.u) is what it reads.
        if (names[i] == p->variable) return std::nullopt;
        // An output column named like the key must hold that same property: ORDER BY a.age passes
        // with a.age AS age but declines with b.age AS age.
        if (names[i] != p->key && names[i] != text) continue;
        auto at = output_column_index(items[i], node_names);
        if (!at || at->first != column || at->second != p->key) return std::nullopt;
      }
      // Reached also when no item projects the property, since the key is read from the node
      // column and not from the output.
      out.push_back({p->key, column, s.ascending});
    } else if (const Expr::Prop* v = variable_alone(s.expr)) {
      // A bare name that is also a node or relationship declines, even if an item carries the same
      // name.
      if (is_name(node_names, v->variable) || is_name(rel_names, v->variable)) return std::nullopt;
      size_t i = name_index(names, v->variable);
      if (i >= items.size()) return std::nullopt;
      // For RETURN a.age AS g ORDER BY g, g leads to its item, and the key becomes property age on
      // the column of a.
      if (auto at = output_column_index(items[i], node_names)) {
        out.push_back({at->second, at->first, s.ascending});
      } else if (auto key = computed_key(items[i].expr, names, node_names, s.ascending)) {
        out.push_back(std::move(*key));
      } else {
        return std::nullopt;
      }
    } else if (auto key = computed_key(s.expr, names, node_names, s.ascending)) {
      // The key is computed in the ORDER BY itself, such as -a.age, and needs no matching item.
      out.push_back(std::move(*key));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace quilfen::vectorized
