// The built-in function library: every function name of the query language
// behind one entry, eval_function.
//
// The evaluator hands over a call with its arguments still unevaluated, as a
// CallArgs. eval_function lower-cases the ASCII letters of the name, selects
// the function, checks the argument count before anything is evaluated, then
// evaluates the arguments it needs, left to right, one at a time, stopping at
// the first error (returned unchanged). A null argument gives null unless the
// function exists to look at nulls. Messages name the function in lower case.
//
// The same entry serves the internal calls the grammar and the planner build
// in place of operators and literals: "__in__", "__contains__",
// "__starts_with__", "__ends_with__", "__regex__", "__list__", "__map__",
// "__grouped__" and "__path__". Aggregates never arrive here; max() and min()
// are the scalar forms and exist only with two or more arguments.
//
// Errors are values: no function throws. Doubles leave through
// float_to_value, so NaN and the infinities become their marker maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "exec/row/row_slot.h"
#include "json/value.h"
#include "parser/ast.h"
#include "temporal/temporal.h"

namespace quilfen::expr {

class MemberSets;
using row::RowSlot;

using EvalResult = std::expected<Value, std::string>;

// The graph reads of the entity and vector functions. The evaluator
// implements it over its per-statement entity and property caches and the
// store. Every method may fail with an error text (a storage failure's or a
// decoder's display text), which the function returns unchanged.
class EntityReads {
 public:
  virtual ~EntityReads() = default;

  // A node's label names in stored order: the entity cache first, else the
  // stored record. nullopt when the node does not exist.
  virtual std::expected<std::optional<std::vector<std::string>>, std::string> node_labels(
      uint64_t id) = 0;

  // A relationship's type: the entity cache first, else the stored record and
  // the catalog. nullopt when the relationship does not exist; otherwise the
  // type name as a string, or null when the catalog has no name for its id.
  virtual std::expected<std::optional<Value>, std::string> relationship_type(uint64_t id) = 0;

  // A node's shared property map: the entity cache, then the property cache,
  // else the stored record, decoded and entered into the property cache.
  // nullopt when the node does not exist.
  virtual std::expected<std::optional<Value>, std::string> node_properties(uint64_t id) = 0;

  // The property map of a node (is_node) or relationship for properties() and
  // keys() of a variable still bound to an id: a copy of the entity cache's
  // map when it holds the entity, else the stored record read in a read
  // transaction of its own and decoded, entering nothing into any cache.
  // nullopt when the record is absent or cannot be read (the function then
  // evaluates the variable the ordinary way); an error only for properties
  // that do not decode (the decoder's text).
  virtual std::expected<std::optional<Value>, std::string> entity_properties(bool is_node,
                                                                             uint64_t id) = 0;

  // The embedding the vector store keeps for a node; nullopt when it has none.
  // The default stores nothing.
  virtual std::expected<std::optional<std::vector<float>>, std::string> stored_embedding(
      uint64_t node_id);

  // The distance of two vectors under the metric of the database's vector
  // configuration; fails for example on vectors of different lengths. The
  // default fails with "vector index: no vector configuration".
  virtual std::expected<float, std::string> vector_distance(std::span<const float> a,
                                                            std::span<const float> b);
};

// The arguments of one call, unevaluated, with the caller's bindings.
class CallArgs {
 public:
  virtual ~CallArgs() = default;

  // The number of argument expressions.
  virtual size_t count() const = 0;

  // Evaluates argument i (0 <= i < count()) with the caller's binding source,
  // parameters and graph.
  virtual EvalResult eval(size_t i) = 0;

  // Argument i's value where it already lies (a prepared input or constant),
  // read without a copy; nullptr when it must be evaluated (eval), which
  // also gives its error. Peeking evaluates nothing, so the order in which
  // arguments are evaluated and fail stays eval's.
  virtual const Value* peek(size_t) { return nullptr; }

  // The unevaluated expression of argument i.
  virtual const parser::Expr& expr(size_t i) const = 0;

  // The binding of argument i when it is a bare variable: nullptr when it is
  // not one or its name is unbound (an empty slot counts as unbound). The
  // pointer lives until the next call on this object.
  virtual const RowSlot* bound_variable(size_t i) const = 0;

  // The graph reads; nullptr when there is no graph (then the functions that
  // need one fail as if no entity existed).
  virtual EntityReads* entities() = 0;

  // The statement's clock (the instant its text started); none outside a
  // statement, where the clocks read the system clock.
  virtual std::optional<temporal::UtcInstant> statement_clock() const { return std::nullopt; }

  // The statement's interrupt; none outside a statement.
  virtual base::Interrupt* interrupt() const { return nullptr; }

  // The statement's sets of long lists for IN; none outside a statement.
  virtual MemberSets* member_sets() { return nullptr; }

  // Whether the statement reads one committed state and writes nothing:
  // then every map of one node or relationship it makes is the same.
  virtual bool reads_only() const { return false; }
};

// Evaluates the call `name`(args...). `name` is the name as written; a dotted
// name such as "date.truncate" or "quilfen.distance.cosine" is one name.
EvalResult eval_function(std::string_view name, CallArgs& args);

// A function selected once for calls of one name and argument count, so
// that a prepared expression calls it without looking its name up again.
// `body` is null when the selection failed: `failure` is then the message
// eval_function gives for that name and count.
namespace fn {
struct Call;
}
struct ResolvedFunction {
  std::string name;  // lower-cased
  EvalResult (*body)(fn::Call&) = nullptr;
  std::string failure;
};
ResolvedFunction resolve_function(std::string_view name, size_t count);

// Calls a resolved function exactly as eval_function would call it.
EvalResult call_resolved(const ResolvedFunction& f, CallArgs& args);

// Every name of the function table, lower case, in byte order. The parser
// refuses a call of any other name before a statement runs: its list of known
// names (parser::known_function_names, parser/semantic_kinds.cc) holds these
// and the reserved names it consumes itself, and a function added here is
// added there too (tests/cpp/functions checks both ways).
std::vector<std::string_view> function_names();

// The integer conversion of toInteger(): null for null; a number cut toward
// zero and saturated to the signed 64-bit range (NaN cannot occur in a
// number); a string trimmed of Unicode white space and read as an integer,
// else as a double cut likewise (the text nan gives 0), else null; a boolean,
// list or map fails with the function's TypeError.
EvalResult to_integer(const Value& v);

// The longest list range() builds; a longer one fails with "range() result
// would have more than 67108864 elements" instead of exhausting memory.
inline constexpr uint64_t kRangeLimit = uint64_t{1} << 26;

// Loops that build or walk a value element by element (range(), split(),
// replace(), list comprehensions, reduce, quantifiers) ask whether the
// statement was asked to stop (its `interrupt`) as every loop over many
// items does (base::interrupted_at) and fail with base::interrupted_error().

// For a list, a copy without later duplicates (structural equality: 1 and
// 1.0 differ; first occurrences kept, in order); nullopt for anything else.
std::optional<Value> dedup_values(const Value& v);

// Compiled patterns of =~ are kept in a small per-thread cache keyed by the
// pattern text. The statement entry empties it when a statement ends, so no
// compiled pattern outlives its statement.
void clear_regex_cache();

}  // namespace quilfen::expr
