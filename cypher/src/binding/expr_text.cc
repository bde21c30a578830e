/*
 * Turns values, syntax-tree literals and expressions into query-style text, and tells internal
 * names from those a user can see. The public functions start an empty string and hand it to
 * recursive writers that append to it, so nested parts are built in place and in order.
 * Expressions pass from expr_to_text through append_expr to a dispatch on the node type, which
 * hands literals, calls and patterns to their own writers. Run-time values take a separate path
 * that escapes strings and sorts map entries, which the literal path does not do. Nothing is kept
 * between calls; the tables here are constant.
 */
#include "binding/expr_text.h"

#include <algorithm>
#include <array>

#include "base/stack_guard.h"
#include "json/writer.h"

namespace quilfen::binding {

using parser::Expr;
using parser::Literal;

namespace {

// Declared ahead because the two functions call each other: list items and map values come back
// through this one, so each nesting level runs under its own stack guard.
void append_value_literal(const Value& v, std::string& out);

void append_value_literal_inner(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::String: {
      // Backslashes must be doubled before quotes are escaped. With it's the result is it\'s; in
      // the other order the backslash put before the quote would itself be doubled, giving it\\'s,
      // where the quote ends the literal early.
      std::string escaped = replace_char_with_pair(v.as_string(), '\\', "\\\\");
      escaped = replace_char_with_pair(escaped, '\'', "\\'");
      out.push_back('\'');
      out += escaped;
      out.push_back('\'');
      return;
    }
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_value_literal(item, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Map: {
      // Entries sort as whole texts ("a b: 1" before "a: 1"), not by key.
      std::vector<std::string> entries;
      entries.reserve(v.as_map().size());
      for (const auto& [key, value] : v.as_map()) {
        std::string entry = key + ": ";
        append_value_literal(value, entry);
        entries.push_back(std::move(entry));
      }
      // Sorting makes the text independent of the order in which the map hands out its entries, so
      // equal maps give equal texts.
      std::sort(entries.begin(), entries.end());
      out.push_back('{');
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i];
      }
      out.push_back('}');
      return;
    }
    default:
      json::write(v, out);  // null, booleans and numbers as JSON
      return;
  }
}

void append_value_literal(const Value& v, std::string& out) {
  base::with_stack_guard([&] { append_value_literal_inner(v, out); });
}

void append_literal(const Literal& literal, std::string& out) {
  base::with_stack_guard([&] {
    std::visit(parser::Overloaded{
                   [&](const Literal::Str& s) {
                     out.push_back('\'');
                     out += s.value;
                     out.push_back('\'');
                   },
                   [&](const Literal::Int& i) { json::write_int(i.value, out); },
                   [&](const Literal::Float& f) { json::write_double_positional(f.value, out); },
                   [&](const Literal::Bool& b) { out += b.value ? "true" : "false"; },
                   [&](const Literal::Null&) { out += "null"; },
                   [&](const Literal::List& l) {
                     out.push_back('[');
                     for (size_t i = 0; i < l.items.size(); ++i) {
                       // No space after the comma here, unlike the lists written by append_list
                       // and append_value_literal_inner: a literal list reads [1,2], while a
                       // __list__ call with the same items reads [1, 2]. Column names depend on
                       // the difference.
                       if (i) out.push_back(',');
                       append_literal(l.items[i], out);
                     }
                     out.push_back(']');
                   },
               },
               literal.v);
  });
}

}  // namespace

std::string_view aggregate_function_name(parser::AggFunc::Kind kind) {
  using K = parser::AggFunc::Kind;
  switch (kind) {
    case K::Count: return "count";
    case K::Sum: return "sum";
    case K::Avg: return "avg";
    case K::Min: return "min";
    case K::Max: return "max";
    case K::Collect: return "collect";
    case K::StDev: return "stDev";
    case K::StDevP: return "stDevP";
    case K::PercentileDisc: return "percentileDisc";
    case K::PercentileCont: return "percentileCont";
  }
  // Reached only for a value outside the listed kinds, as each case returns. Leaving out a default
  // case lets compilers warn when a new kind has no name yet.
  return "count";
}

namespace {

std::string_view quantifier_name(parser::QuantifierKind kind) {
  switch (kind) {
    case parser::QuantifierKind::All: return "all";
    case parser::QuantifierKind::Any: return "any";
    case parser::QuantifierKind::None: return "none";
    case parser::QuantifierKind::Single: return "single";
  }
  return "all";
}

std::string_view operator_text(parser::BinOp op) {
  using B = parser::BinOp;
  switch (op) {
    case B::Eq: return "=";
    case B::Ne: return "<>";
    case B::Lt: return "<";
    case B::Gt: return ">";
    case B::Le: return "<=";
    case B::Ge: return ">=";
    case B::And: return "AND";
    case B::Or: return "OR";
    case B::Xor: return "XOR";
    case B::Add: return "+";
    case B::Sub: return "-";
    case B::Mul: return "*";
    case B::Div: return "/";
    case B::Mod: return "%";
    case B::Pow: return "^";
  }
  return "?";
}

// Lower-case spellings of functions that are shown in their usual case.
std::string_view display_function_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCanonical = {{
      {"toint", "toInteger"},
      {"tointeger", "toInteger"},
      {"tofloat", "toFloat"},
      {"toboolean", "toBoolean"},
      {"tostring", "toString"},
      {"isnull", "isNull"},
      {"isnotnull", "isNotNull"},
      {"startnode", "startNode"},
      {"endnode", "endNode"},
  }};
  // The match is exact, so only the all-lower-case spelling is changed: toint and tointeger both
  // become toInteger, and any name not in the table comes back as it was given. In that case the
  // result views the caller's characters and must not outlive them.
  for (const auto& [lower, shown] : kCanonical) {
    if (name == lower) return shown;
  }
  return name;
}

void append_expr(const Expr& e, std::string& out);

void append_list(const std::vector<Expr>& args, std::string& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    append_expr(args[i], out);
  }
}

// Three reserved names stand for syntax rather than functions: __grouped__ writes just its first
// argument without parentheses, __map__ writes braces and __list__ writes brackets. Other names
// are written as ordinary calls, and so is a __grouped__ without arguments.
void append_call(const Expr::FunctionCall& call, std::string& out) {
  if (call.name == "__grouped__" && !call.args.empty()) {
    append_expr(call.args.front(), out);
    return;
  }
  if (call.name == "__map__") {
    out.push_back('{');
    // Arguments alternate key, value. Four arguments give the pairs at i = 0 and i = 2; with
    // three, i = 2 fails the test (3 < 3), so an unpaired last argument is never read as a key
    // without a value.
    for (size_t i = 0; i + 1 < call.args.size(); i += 2) {
      if (i) out += ", ";
      const Expr& key = call.args[i];
      const auto* lit = key.as<Expr::Literal>();
      const auto* str = lit ? lit->value.as<Literal::Str>() : nullptr;
      // A string-literal key is written bare, as in {name: 1}; going through append_expr would put
      // quotes around it.
      if (str) {
        out += str->value;
      } else {
        append_expr(key, out);
      }
      out += ": ";
      append_expr(call.args[i + 1], out);
    }
    out.push_back('}');
    return;
  }
  if (call.name == "__list__") {
    out.push_back('[');
    append_list(call.args, out);
    out.push_back(']');
    return;
  }
  out += display_function_name(call.name);
  out.push_back('(');
  append_list(call.args, out);
  out.push_back(')');
}

// Writes the first node, then a relationship and its far node for each step, for example
// (a)-[r:KNOWS]->(b). A pattern without steps is just its node.
void append_pattern(const parser::Pattern& pattern, std::string& out) {
  out += node_pattern_text(pattern.node);
  for (const parser::PatternStep& step : pattern.rels) {
    const parser::RelationshipPattern& rel = step.rel;
    std::string inner;
    if (rel.variable) inner += *rel.variable;
    if (rel.rel_type) inner += ":" + *rel.rel_type;
    // Only the presence of a range is shown, not its bounds, so patterns that differ only in their
    // bounds share one text.
    if (rel.range) inner += "*";
    // With no variable, type or range the brackets are left out as well, which gives -->, <-- or
    // -- instead of an empty pair.
    std::string bracket = inner.empty() ? std::string() : "[" + inner + "]";
    // Tested before the direction, so an undirected relationship has no arrowhead whatever
    // is_incoming says.
    if (rel.is_undirected) {
      out += "-" + bracket + "-";
    } else if (rel.is_incoming) {
      out += "<-" + bracket + "-";
    } else {
      out += "-" + bracket + "->";
    }
    out += node_pattern_text(step.node);
  }
}

void append_expr_inner(const Expr& e, std::string& out) {
  std::visit(parser::Overloaded{
                 [&](const Expr::Prop& p) {
                   out += p.variable;
                   // An empty key means the variable itself: n is written alone, and n with key
                   // age as n.age.
                   if (!p.key.empty()) {
                     out.push_back('.');
                     out += p.key;
                   }
                 },
                 [&](const Expr::Literal& l) { append_literal(l.value, out); },
                 [&](const Expr::Param& p) {
                   out.push_back('$');
                   out += p.name;
                 },
                 [&](const Expr::CountStar&) { out += "count(*)"; },
                 [&](const Expr::Agg& a) {
                   out += aggregate_function_name(a.func.kind);
                   out.push_back('(');
                   // Only count shows the word; the other aggregates are written the same with or
                   // without the distinct flag.
                   if (a.func.kind == parser::AggFunc::Kind::Count && a.func.distinct) {
                     out += "DISTINCT ";
                   }
                   append_expr(*a.arg, out);
                   out.push_back(')');
                 },
                 [&](const Expr::Quantifier& q) {
                   out += quantifier_name(q.kind);
                   out.push_back('(');
                   out += q.variable;
                   out += " IN ";
                   append_expr(*q.list, out);
                   out += " WHERE ";
                   if (q.predicate) append_expr(*q.predicate, out);
                   out.push_back(')');
                 },
                 [&](const Expr::FunctionCall& f) { append_call(f, out); },
                 [&](const Expr::BinaryOp& b) {
                   // Operands get no parentheses, so different trees can share a text: the product
                   // of a + b and c reads a + b * c, just like the sum of a and b * c. The result
                   // serves as a name and cannot be relied on to parse back to the same tree.
                   append_expr(*b.left, out);
                   out.push_back(' ');
                   out += operator_text(b.op);
                   out.push_back(' ');
                   append_expr(*b.right, out);
                 },
                 [&](const Expr::IsNull& n) {
                   append_expr(*n.operand, out);
                   out += " IS NULL";
                 },
                 [&](const Expr::IsNotNull& n) {
                   append_expr(*n.operand, out);
                   out += " IS NOT NULL";
                 },
                 [&](const Expr::Not& n) {
                   out += "NOT ";
                   append_expr(*n.operand, out);
                 },
                 [&](const Expr::Case&) { out += "case"; },
                 [&](const Expr::Subscript& s) {
                   const auto* lit = s.index->as<Expr::Literal>();
                   const auto* key = lit ? lit->value.as<Literal::Str>() : nullptr;
                   // The container is written to a string of its own, not straight to out, because
                   // its finished text decides below whether it needs parentheses.
                   std::string container = expr_to_text(*s.expr);
                   // An index that is not a string literal keeps the bracket form, as in xs[0] or
                   // m[k]; a string literal becomes a property access, so m['k'] reads m.k.
                   if (!key) {
                     out += container;
                     out.push_back('[');
                     append_expr(*s.index, out);
                     out.push_back(']');
                     return;
                   }
                   // The test looks at the text, not at the node type: a bracket or parenthesis
                   // anywhere in it counts. xs[0]['k'] becomes (xs[0]).k, while a['b']['c'] has
                   // the container text a.b and becomes a.b.c.
                   if (container.find_first_of("[(") != std::string::npos) {
                     out += "(" + container + ")";
                   } else {
                     out += container;
                   }
                   out.push_back('.');
                   out += key->value;
                 },
                 [&](const Expr::Slice& s) {
                   append_expr(*s.expr, out);
                   out.push_back('[');
                   // Either bound may be absent, which gives xs[1..], xs[..3] or xs[..].
                   if (s.start) append_expr(*s.start, out);
                   out += "..";
                   if (s.end) append_expr(*s.end, out);
                   out.push_back(']');
                 },
                 [&](const Expr::ListComprehension& c) {
                   out.push_back('[');
                   out += c.variable;
                   out += " IN ";
                   append_expr(*c.list, out);
                   // Filter and transform are independent: [x IN xs], [x IN xs WHERE p], [x IN xs
                   // | t] and [x IN xs WHERE p | t] can all occur.
                   if (c.predicate) {
                     out += " WHERE ";
                     append_expr(*c.predicate, out);
                   }
                   if (c.transform) {
                     out += " | ";
                     append_expr(*c.transform, out);
                   }
                   out.push_back(']');
                 },
                 [&](const Expr::PatternComprehension& c) {
                   out.push_back('[');
                   if (c.pattern->path_variable) out += *c.pattern->path_variable + " = ";
                   append_pattern(*c.pattern, out);
                   if (c.predicate) {
                     out += " WHERE ";
                     append_expr(*c.predicate, out);
                   }
                   out += " | ";
                   if (c.transform) append_expr(*c.transform, out);
                   out.push_back(']');
                 },
                 [&](const Expr::Reduce& r) {
                   // Summing a list from zero, for example, reads reduce(s = 0, x IN xs | s + x).
                   out += "reduce(" + r.accumulator + " = ";
                   append_expr(*r.initial, out);
                   out += ", " + r.variable + " IN ";
                   append_expr(*r.list, out);
                   out += " | ";
                   append_expr(*r.expression, out);
                   out.push_back(')');
                 },
                 [&](const Expr::HasLabel& h) {
                   out += h.variable;
                   out.push_back(':');
                   out += h.label;
                 },
             },
             e.v);
}

// The entry for every nested expression. A new case in append_expr_inner must recurse through
// here, not call itself directly, or its nesting levels would escape the stack guard.
void append_expr(const Expr& e, std::string& out) {
  base::with_stack_guard([&] { append_expr_inner(e, out); });
}

}  // namespace

std::string value_to_query_literal(const Value& v) {
  std::string out;
  append_value_literal(v, out);
  return out;
}

// One pass over the input: text taken from pair is not scanned again, so replacing a backslash
// with two backslashes ends normally and doubles each one exactly once.
std::string replace_char_with_pair(std::string_view s, char c, std::string_view pair) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == c) {
      out += pair;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string expr_to_text(const Expr& e) {
  std::string out;
  append_expr(e, out);
  return out;
}

std::string literal_text(const Literal& literal) {
  std::string out;
  append_literal(literal, out);
  return out;
}

// Labels keep their stored order, as in (n:Person:Admin); a node with neither variable nor labels
// gives ().
std::string node_pattern_text(const parser::NodePattern& node) {
  std::string out = "(";
  if (node.variable) out += *node.variable;
  for (const std::string& label : node.labels) out += ":" + label;
  out.push_back(')');
  return out;
}

bool is_hidden_name(std::string_view name) {
  static constexpr std::string_view kHidden[] = {"_rel_",  "__pc_",  "_target_",
                                                 "_seed_", "_path_", "_ret_agg_"};
  // A shortcut that does not change the answer: the shortest prefixes, _rel_ and __pc_, have five
  // characters, so a name of four or fewer cannot match. Adding a shorter prefix to the table
  // means lowering this bound. A name equal to a bare prefix counts as hidden.
  if (name.size() <= 4) return false;
  return std::any_of(std::begin(kHidden), std::end(kHidden),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::optional<std::string> visible_variable_name(std::string_view name) {
  // Only a hidden name gives nothing; an empty name is not hidden and comes back as an empty
  // string, so callers must not take the two for the same.
  if (is_hidden_name(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace quilfen::binding
