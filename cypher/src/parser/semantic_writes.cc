/*
 * Rejects CREATE, MERGE and DELETE forms that are malformed or redeclare a bound variable. The
 * CREATE and MERGE steps share one walk: walk_statement finds the queries and single write
 * statements, and walk_query goes through the clauses with a set of bound names. For each clause
 * check_write_clause judges it against the names bound before it, then advance_write_bound updates
 * the set. The pattern checks add names of their own only on success. DELETE needs no names, so
 * check_delete_clauses walks separately and looks only at the kind of each target.
 */
#include "parser/semantic_writes.h"

namespace quilfen::parser {

namespace {

// A type string holds alternatives joined by '|', so "R" passes while "R|S" and a missing type
// fail.
bool has_single_type(const RelationshipPattern& rel) {
  return rel.rel_type && rel.rel_type->find('|') == std::string::npos;
}

std::string relationship_bound_message(const std::string& name) {
  return syntax_error("VariableAlreadyBound",
                      "relationship variable '" + name + "' is already bound");
}

// Only a value that is itself the literal null counts: {k: null} is found, while a variable or a
// larger expression that may turn out null at run time is not judged here.
bool has_null_literal(const std::optional<PropertyMap>& props) {
  if (!props) return false;
  for (const auto& [key, value] : *props) {
    const auto* lit = value.as<Expr::Literal>();
    if (lit && lit->value.is<Literal::Null>()) return true;
  }
  return false;
}

CheckResult null_property_failure() {
  return semantic_fail("InvalidArgumentValue", "cannot merge on a null property value");
}

// A path variable on a written pattern would bind nothing: what CREATE makes
// and what MERGE finds are bound element by element only.
CheckResult no_path_variable(const Pattern& p) {
  if (!p.path_variable) return check_ok();
  return check_fail(syntax_error(
      "NotSupported",
      "a path variable on CREATE or MERGE (CREATE p = ...) is not supported; name the "
      "elements and match the path after them, as in CREATE (a)-[r:R]->(b) WITH a, r, b "
      "MATCH p = (a)-[r]->(b) RETURN p"));
}

// Tells the shared walk which clause kind to check and how the bound names grow.
enum class WriteStep { Create, Merge };

// The pattern goes first because it adds its variables to the bound names, which the SET items are
// then looked up in.
CheckResult check_merge_statement(const MergeStatement& ms, NameSet& bound) {
  if (auto r = check_merge_pattern(ms, bound); !r) return r;
  return check_merge_set_items(ms, bound);
}

// The check of one clause in the given step; `bound` holds the names in
// scope before the clause.
CheckResult check_write_clause(const Clause& clause, WriteStep step, NameSet& bound) {
  // A clause that is not the kind of the current step passes untouched; the walk still lets it
  // update the bound names afterwards.
  if (const auto* c = clause.as<Clause::Create>(); c && step == WriteStep::Create) {
    return check_create_pattern(c->patterns, bound);
  }
  if (const auto* mg = clause.as<Clause::Merge>(); mg && step == WriteStep::Merge) {
    for (const MergeStatement& ms : mg->merges) {
      // The merges share the bound names, so in MERGE (a:X) MERGE (a:X) the second one fails: a is
      // already bound and is declared again with a label.
      if (auto r = check_merge_statement(ms, bound); !r) return r;
    }
  }
  return check_ok();
}

// The names these rules count as bound after `clause`: narrower than the
// scope. A lone `WITH *` empties them, CALL's fields never count, and the
// CREATE step does not count what MERGE binds.
void advance_write_bound(const Clause& clause, WriteStep step, NameSet& bound) {
  if (const auto* w = clause.as<Clause::With>(); w && !projected_names(w->items)) {
    bound.clear();
    return;
  }
  if (clause.is<Clause::Call>()) return;
  if (clause.is<Clause::Merge>() && step == WriteStep::Create) return;
  advance_scope(clause, bound);
}

// The clause walk of a Query, shared by steps 2 and 3.
CheckResult walk_query(const Statement::Query& q, WriteStep step) {
  NameSet bound;
  for (const Pattern& p : q.patterns) collect_pattern_variables(p, bound);
  for (const Clause& clause : q.clauses) {
    // The check must come before the advance, otherwise a clause would find its own variables
    // already bound.
    if (auto r = check_write_clause(clause, step, bound); !r) return r;
    advance_write_bound(clause, step, bound);
  }
  return check_ok();
}

// Carries no bound names from one statement to another: union parts and FOREACH body statements
// each begin with an empty set.
CheckResult walk_statement(const Statement& s, WriteStep step) {
  if (const auto* q = s.as<Statement::Query>()) return walk_query(*q, step);
  auto walk_part = [&](const Statement& part) { return walk_statement(part, step); };
  // A result from check_parts is final, whether pass or failure; without one the statement goes on
  // to the cases below.
  if (auto r = check_parts(s, walk_part)) return *r;
  if (const auto* f = s.as<Statement::Foreach>()) {
    for (const Statement& body : f->body) {
      if (auto r = walk_statement(body, step); !r) return r;
    }
    return check_ok();
  }
  // The CREATE step is finished inside this block, so the MERGE cases after it run only in the
  // other step.
  if (step == WriteStep::Create) {
    NameSet bound;
    if (const auto* c = s.as<Statement::CreatePattern>()) {
      return check_create_pattern(c->patterns, bound);
    }
    if (const auto* c = s.as<Statement::CreatePatternReturn>()) {
      return check_create_pattern(c->patterns, bound);
    }
    return check_ok();
  }
  if (const auto* m = s.as<Statement::Merge>()) {
    NameSet bound;
    return check_merge_statement(m->merge, bound);
  }
  if (const auto* m = s.as<Statement::MergeReturn>()) {
    NameSet bound;
    for (const MergeStatement& ms : m->merges) {
      if (auto r = check_merge_statement(ms, bound); !r) return r;
    }
  }
  return check_ok();
}

// Refuses by expression kind, without evaluating anything. Kinds not listed, such as a plain
// variable, pass.
CheckResult check_delete_target(const Expr& target) {
  // Kept apart from the list below because it has its own error code and points the user to
  // REMOVE.
  if (target.is<Expr::HasLabel>()) {
    return semantic_fail("InvalidDelete", "cannot delete a label; use REMOVE to remove labels");
  }
  if (target.is<Expr::Literal>() || target.is<Expr::CountStar>() || target.is<Expr::Agg>() ||
      target.is<Expr::Quantifier>() || target.is<Expr::BinaryOp>() || target.is<Expr::IsNull>() ||
      target.is<Expr::IsNotNull>() || target.is<Expr::Not>()) {
    return semantic_fail("InvalidArgumentType", "DELETE expects a node, relationship, or path");
  }
  return check_ok();
}

CheckResult check_delete_targets(const std::vector<Expr>& targets) {
  return check_each(targets, check_delete_target);
}

}  // namespace

// Decides whether a named node is a declaration or a reference. Labels make it a declaration, so
// the name must be new. Without labels, a name bound earlier may only serve as a bare end of a
// relationship: after MATCH (a), CREATE (a)-[:R]->(b) passes, while CREATE (a) and CREATE (a {k:
// 1})-[:R]->(b) fail. A node without a variable cannot clash.
CheckResult check_created_node(const NodePattern& node, const NameSet& outer, NameSet& seen,
                               bool pattern_has_relationships) {
  if (!node.variable) return check_ok();
  const std::string& v = *node.variable;
  if (!node.labels.empty()) {
    if (outer.contains(v)) return check_fail(already_bound_message(v));
    if (!seen.insert(v).second) return check_fail(already_bound_message(v));
    return check_ok();
  }
  const bool with_properties = node.properties.has_value();
  if (outer.contains(v)) {
    if (with_properties || !pattern_has_relationships) return check_fail(already_bound_message(v));
    seen.insert(v);
    return check_ok();
  }
  // The insert stands first so that the name is recorded even when the node has no properties.
  // CREATE (a)-[:R]->(a) passes as a repeated reference, but CREATE (a)-[:R]->(a {k: 1}) fails,
  // since the second a tries to add properties.
  if (!seen.insert(v).second && with_properties) return check_fail(already_bound_message(v));
  return check_ok();
}

CheckResult check_create_pattern(const std::vector<Pattern>& patterns, NameSet& bound) {
  // The names bound before the clause: `bound` gains the pattern's own only
  // after every check, so it is read in place (a copy per clause would cost
  // a chain of clauses its length squared).
  const NameSet& outer = bound;
  NameSet seen;
  for (const Pattern& p : patterns) {
    if (auto r = no_path_variable(p); !r) return r;
    // The last argument separates a lone node, which must be new, from the start of a path, which
    // may be a bound node.
    if (auto r = check_created_node(p.node, outer, seen, !p.rels.empty()); !r) return r;
    for (const PatternStep& step : p.rels) {
      if (!has_single_type(step.rel)) {
        return semantic_fail("NoSingleRelationshipType",
                             "a created relationship must have a single type");
      }
      if (step.rel.is_undirected) {
        return semantic_fail("RequiresDirectedRelationship",
                             "a created relationship must be directed");
      }
      if (step.rel.range) {
        return semantic_fail("CreatingVarLength", "cannot create a variable-length relationship");
      }
      if (step.rel.variable && outer.contains(*step.rel.variable)) {
        return check_fail(relationship_bound_message(*step.rel.variable));
      }
      if (auto r = check_created_node(step.node, outer, seen, true); !r) return r;
    }
  }
  // A loop of its own, because outer is the same object as bound. In CREATE (a:X), (a) the second
  // a is allowed as a repeat found in seen; were the first pattern's names added earlier, it would
  // count as bound before the clause and be refused. It also leaves bound unchanged on failure.
  for (const Pattern& p : patterns) collect_pattern_variables(p, bound);
  return check_ok();
}

// Applies the rules of check_create_pattern with two differences: an undirected relationship is
// accepted, and literal null properties are refused on nodes and relationships.
CheckResult check_merge_pattern(const MergeStatement& merge, NameSet& bound) {
  const Pattern& p = merge.pattern;
  const NameSet& outer = bound;  // read in place, as in check_create_pattern
  NameSet seen;
  if (auto r = no_path_variable(p); !r) return r;
  // Comes before the null test, so a node that breaks both rules is reported as already bound.
  if (auto r = check_created_node(p.node, outer, seen, !p.rels.empty()); !r) return r;
  if (has_null_literal(p.node.properties)) return null_property_failure();
  for (const PatternStep& step : p.rels) {
    if (!has_single_type(step.rel)) {
      return semantic_fail("NoSingleRelationshipType",
                           "a merged relationship must have a single type");
    }
    if (step.rel.range) {
      return semantic_fail("CreatingVarLength", "cannot merge a variable-length relationship");
    }
    if (step.rel.variable && outer.contains(*step.rel.variable)) {
      return check_fail(relationship_bound_message(*step.rel.variable));
    }
    if (has_null_literal(step.rel.properties)) return null_property_failure();
    if (auto r = check_created_node(step.node, outer, seen, true); !r) return r;
    if (has_null_literal(step.node.properties)) return null_property_failure();
  }
  collect_pattern_variables(p, bound);
  return check_ok();
}

// Expects check_merge_pattern to have run on the same bound names, or the merged variables would
// be reported as undefined. It looks only at the variable being set, not at the value assigned to
// it.
CheckResult check_merge_set_items(const MergeStatement& merge, const NameSet& bound) {
  auto check_items = [&](const std::vector<SetItem>& items) -> CheckResult {
    for (const SetItem& item : items) {
      const std::string& v = item.is<SetItem::Labels>() ? item.get<SetItem::Labels>().variable
                                                        : item.get<SetItem::Property>().variable;
      if (!bound.contains(v)) {
        return semantic_fail("UndefinedVariable", "variable '" + v + "' not defined");
      }
    }
    return check_ok();
  };
  if (auto r = check_items(merge.on_create_set); !r) return r;
  return check_items(merge.on_match_set);
}

CheckResult check_create_clauses(const Statement& statement) {
  return walk_statement(statement, WriteStep::Create);
}

CheckResult check_merge_clauses(const Statement& statement) {
  return walk_statement(statement, WriteStep::Merge);
}

// Passes itself to check_parts and calls itself on FOREACH bodies, so nested deletes are reached.
// In a query only the DELETE clauses matter, and their order has no effect beyond which failure is
// reported first.
CheckResult check_delete_clauses(const Statement& statement) {
  if (const auto* q = statement.as<Statement::Query>()) {
    for (const Clause& clause : q->clauses) {
      if (const auto* d = clause.as<Clause::Delete>()) {
        if (auto r = check_delete_targets(d->targets); !r) return r;
      }
    }
    return check_ok();
  }
  if (const auto* d = statement.as<Statement::MatchThenDelete>()) {
    return check_delete_targets(d->targets);
  }
  if (const auto* d = statement.as<Statement::MatchThenDeleteReturn>()) {
    return check_delete_targets(d->targets);
  }
  if (auto r = check_parts(statement, check_delete_clauses)) return *r;
  if (const auto* f = statement.as<Statement::Foreach>()) {
    for (const Statement& body : f->body) {
      if (auto r = check_delete_clauses(body); !r) return r;
    }
    return check_ok();
  }
  return check_ok();
}

}  // namespace quilfen::parser
