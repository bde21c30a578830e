/*
 * Evaluates a function call by comparing its lower-cased name with a few internal names, and fails
 * for every other name. The grouped, list and map forms hand their argument expressions back to
 * eval under the same context and bindings. Arguments are computed from left to right, and the
 * first failure ends the call with its own error.
 */
#include "exec/expr/function_call.h"

#include <string>

#include "base/try.h"

namespace quilfen::expr {

namespace {

// Only the bytes A to Z change, so UTF-8 text passes through intact and the host's locale plays no
// part.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Stand-in for the function library until its entry is wired in: the
// internal list, map and parenthesis calls, and the unknown-function error
// for every other name.
template <class B>
EvalResult interim_library(const EvalContext& ctx, const B& bindings,
                           const parser::Expr::FunctionCall& call) {
  std::string name = lower_ascii(call.name);
  // With any other argument count the name falls through to the unknown-function error at the end.
  if (name == "__grouped__" && call.args.size() == 1) return eval(ctx, bindings, call.args[0]);
  if (name == "__list__") {
    ValueList out;
    out.reserve(call.args.size());
    for (const parser::Expr& arg : call.args) {
      QF_ASSIGN_OR_RETURN(Value v, eval(ctx, bindings, arg));
      out.push_back(std::move(v));
    }
    return Value::list(std::move(out));
  }
  // Arguments alternate key and value, so four of them make two entries; an odd count falls
  // through to the error below.
  if (name == "__map__" && call.args.size() % 2 == 0) {
    std::vector<ValueMap::Entry> entries;
    for (size_t i = 0; i < call.args.size(); i += 2) {
      QF_ASSIGN_OR_RETURN(Value key, eval(ctx, bindings, call.args[i]));
      QF_ASSIGN_OR_RETURN(Value v, eval(ctx, bindings, call.args[i + 1]));
      // Tested after the value is computed, so a failing value is reported ahead of a key of the
      // wrong kind.
      if (!key.is_string()) return std::unexpected(std::string("map keys must be strings"));
      entries.emplace_back(key.as_string(), std::move(v));
    }
    return Value::map(ValueMap::from_entries(std::move(entries)));
  }
  return std::unexpected("unknown function: " + name);
}

}  // namespace

template <class Bindings>
EvalResult call_function(const EvalContext& ctx, const Bindings& bindings,
                         const parser::Expr::FunctionCall& call) {
  // Matched in its exact spelling, before any lower-casing.
  if (call.name == "__neg_min_int__") {
    return std::unexpected(std::string("SyntaxError(IntegerOverflow): integer literal out of range"));
  }
  return interim_library(ctx, bindings, call);
}

template EvalResult call_function<row::Row>(const EvalContext&, const row::Row&,
                                            const parser::Expr::FunctionCall&);
template EvalResult call_function<VarMap>(const EvalContext&, const VarMap&,
                                          const parser::Expr::FunctionCall&);

}  // namespace quilfen::expr
