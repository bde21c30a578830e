// Dispatch of the built-in functions: name normalisation, the table of every
// name with its accepted argument counts and count message, and the shared
// helpers of the bodies.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "exec/expr/functions/functions.h"
#include "exec/expr/functions/internal.h"

namespace quilfen::expr {

// The default for a source of reads that keeps no embeddings: none for any node, and not an error.
// GraphReads overrides it with a read from the store.
std::expected<std::optional<std::vector<float>>, std::string> EntityReads::stored_embedding(
    uint64_t) {
  return std::nullopt;
}

// The default fails instead of computing a distance, since it has no configuration to tell it
// which one; GraphReads overrides it.
std::expected<float, std::string> EntityReads::vector_distance(std::span<const float>,
                                                               std::span<const float>) {
  return std::unexpected(std::string("vector index: no vector configuration"));
}

namespace {

using fn::Body;

// As the largest size_t it cannot be exceeded, so the test n > max needs no special case for an
// open upper bound.
constexpr size_t kAny = std::numeric_limits<size_t>::max();

// One name of the table. Counts outside [min, max] fail with `message`; a
// message that begins with "(" is preceded by the called name. `max` equal
// to kAny with min 0 means the body makes no count check.
struct Entry {
  // Must be in lower case: callers lower-case the name before the lookup, which compares bytes, so
  // an entry with a capital letter would not be found.
  std::string_view name;
  // One body may serve several names, as trig does for sin and cos. The Call passed to it carries
  // the lower-cased name, from which it can tell them apart.
  Body body;
  size_t min;
  size_t max;
  // May be null only where no count can fail the range test: entries from 0 to kAny, and max and
  // min, whose calls with fewer than two arguments are refused earlier as unknown.
  const char* message;
};

// Opens with a parenthesis, so select_entry puts the lower-cased name in front: toLower() with two
// arguments gives "tolower() requires exactly 1 argument". Entries with a fixed spelling, such as
// ceiling, carry their whole text instead and report as ceil().
constexpr const char* kOne = "() requires exactly 1 argument";
constexpr const char* kTwo = "() requires exactly 2 arguments";

// Sorted by name (byte order) for the binary search in find_entry. Every name
// here is also in the parser's list of known names (kKnownFunctions in
// parser/semantic_kinds.cc), which refuses calls of any other name.
constexpr auto kTable = std::to_array<Entry>({
    {"__contains__", fn::contains, 2, 2, "CONTAINS requires 2 arguments"},
    {"__ends_with__", fn::ends_with, 2, 2, "ENDS WITH requires 2 arguments"},
    {"__grouped__", fn::grouped, 1, 1, "__grouped__ requires exactly 1 argument"},
    {"__in__", fn::in, 2, 2, "IN requires 2 arguments"},
    {"__list__", fn::list_literal, 0, kAny, nullptr},
    {"__map__", fn::map_literal, 0, kAny, nullptr},
    {"__path__", fn::path, 0, kAny, nullptr},
    {"__regex__", fn::regex_match, 2, 2, "=~ requires 2 arguments"},
    {"__starts_with__", fn::starts_with, 2, 2, "STARTS WITH requires 2 arguments"},
    {"abs", fn::abs, 1, 1, kOne},
    {"acos", fn::trig, 1, 1, kOne},
    {"asin", fn::trig, 1, 1, kOne},
    {"atan", fn::trig, 1, 1, kOne},
    {"atan2", fn::atan2, 2, 2, kTwo},
    {"ceil", fn::ceil, 1, 1, "ceil() requires exactly 1 argument"},
    {"ceiling", fn::ceil, 1, 1, "ceil() requires exactly 1 argument"},
    {"coalesce", fn::coalesce, 0, kAny, nullptr},
    {"cos", fn::trig, 1, 1, kOne},
    {"date", fn::temporal_constructor, 0, kAny, nullptr},
    {"date.realtime", fn::temporal_clock, 0, kAny, nullptr},
    {"date.statement", fn::temporal_clock, 0, kAny, nullptr},
    {"date.transaction", fn::temporal_clock, 0, kAny, nullptr},
    {"date.truncate", fn::temporal_truncate, 1, kAny, "() requires at least 1 argument"},
    {"datetime", fn::temporal_constructor, 0, kAny, nullptr},
    {"datetime.fromepoch", fn::from_epoch, 2, kAny, "() requires 2 arguments"},
    {"datetime.fromepochmillis", fn::from_epoch_millis, 1, kAny, "() requires 1 argument"},
    {"datetime.realtime", fn::temporal_clock, 0, kAny, nullptr},
    {"datetime.statement", fn::temporal_clock, 0, kAny, nullptr},
    {"datetime.transaction", fn::temporal_clock, 0, kAny, nullptr},
    {"datetime.truncate", fn::temporal_truncate, 1, kAny, "() requires at least 1 argument"},
    {"degrees", fn::degrees, 1, 1, kOne},
    {"duration", fn::temporal_constructor, 0, kAny, nullptr},
    {"duration.between", fn::duration_between, 2, kAny, "() requires 2 arguments"},
    {"duration.indays", fn::duration_between, 2, kAny, "() requires 2 arguments"},
    {"duration.inmonths", fn::duration_between, 2, kAny, "() requires 2 arguments"},
    {"duration.inseconds", fn::duration_between, 2, kAny, "() requires 2 arguments"},
    {"e", fn::e, 0, kAny, nullptr},
    {"endnode", fn::end_point, 1, 1, kOne},
    {"exists", fn::is_not_null, 1, 1, "exists() requires exactly 1 argument"},
    {"exp", fn::exp, 1, 1, kOne},
    {"floor", fn::floor, 1, 1, kOne},
    {"haversin", fn::haversin, 1, 1, kOne},
    {"head", fn::head, 1, 1, kOne},
    {"id", fn::id, 1, 1, kOne},
    {"isnotnull", fn::is_not_null, 1, 1, "isNotNull() requires exactly 1 argument"},
    {"isnull", fn::is_null, 1, 1, "isNull() requires exactly 1 argument"},
    {"keys", fn::keys, 1, 1, kOne},
    {"labels", fn::labels, 1, 1, kOne},
    {"last", fn::last, 1, 1, kOne},
    {"left", fn::left, 2, 2, kTwo},
    {"length", fn::length, 1, 1, kOne},
    {"localdatetime", fn::temporal_constructor, 0, kAny, nullptr},
    {"localdatetime.realtime", fn::temporal_clock, 0, kAny, nullptr},
    {"localdatetime.statement", fn::temporal_clock, 0, kAny, nullptr},
    {"localdatetime.transaction", fn::temporal_clock, 0, kAny, nullptr},
    {"localdatetime.truncate", fn::temporal_truncate, 1, kAny, "() requires at least 1 argument"},
    {"localtime", fn::temporal_constructor, 0, kAny, nullptr},
    {"localtime.realtime", fn::temporal_clock, 0, kAny, nullptr},
    {"localtime.statement", fn::temporal_clock, 0, kAny, nullptr},
    {"localtime.transaction", fn::temporal_clock, 0, kAny, nullptr},
    {"localtime.truncate", fn::temporal_truncate, 1, kAny, "() requires at least 1 argument"},
    {"log", fn::log, 1, 1, kOne},
    {"log10", fn::log10, 1, 1, kOne},
    {"ltrim", fn::ltrim, 1, 1, kOne},
    {"max", fn::max, 2, kAny, nullptr},
    {"min", fn::min, 2, kAny, nullptr},
    {"nodes", fn::nodes, 1, 1, kOne},
    {"pi", fn::pi, 0, kAny, nullptr},
    {"properties", fn::properties, 1, 1, kOne},
    {"quilfen.distance.cosine", fn::cosine_distance, 2, 2, kTwo},
    {"quilfen.distance.euclidean", fn::euclidean_distance, 2, 2, kTwo},
    {"quilfen.similarity.jaccard", fn::jaccard, 2, 2, kTwo},
    {"quilfen.similarity.overlap", fn::overlap, 2, 2, kTwo},
    {"radians", fn::radians, 1, 1, kOne},
    {"rand", fn::rand, 0, kAny, nullptr},
    {"range", fn::range, 2, 3, "range() requires 2 or 3 arguments"},
    {"relationships", fn::relationships, 1, 1, kOne},
    {"rels", fn::relationships, 1, 1, kOne},
    {"replace", fn::replace, 3, 3, "replace() requires exactly 3 arguments"},
    {"reverse", fn::reverse, 1, 1, kOne},
    {"right", fn::right, 2, 2, kTwo},
    {"round", fn::round, 1, 2, "round() requires 1 or 2 arguments"},
    {"rtrim", fn::rtrim, 1, 1, kOne},
    {"sign", fn::sign, 1, 1, kOne},
    {"sin", fn::trig, 1, 1, kOne},
    {"size", fn::size, 1, 1, kOne},
    {"split", fn::split, 2, 2, kTwo},
    {"sqrt", fn::sqrt, 1, 1, kOne},
    {"startnode", fn::end_point, 1, 1, kOne},
    {"substring", fn::substring, 2, 3, "substring() requires 2 or 3 arguments"},
    {"tail", fn::tail, 1, 1, kOne},
    {"tan", fn::trig, 1, 1, kOne},
    {"time", fn::temporal_constructor, 0, kAny, nullptr},
    {"time.realtime", fn::temporal_clock, 0, kAny, nullptr},
    {"time.statement", fn::temporal_clock, 0, kAny, nullptr},
    {"time.transaction", fn::temporal_clock, 0, kAny, nullptr},
    {"time.truncate", fn::temporal_truncate, 1, kAny, "() requires at least 1 argument"},
    {"timestamp", fn::timestamp, 0, 0, "timestamp() requires exactly 0 arguments"},
    {"toboolean", fn::to_boolean, 1, 1, "toBoolean() requires exactly 1 argument"},
    {"tofloat", fn::to_float, 1, 1, "toFloat() requires exactly 1 argument"},
    {"toint", fn::to_integer, 1, 1, "toInteger() requires exactly 1 argument"},
    {"tointeger", fn::to_integer, 1, 1, "toInteger() requires exactly 1 argument"},
    {"tolower", fn::to_lower, 1, 1, kOne},
    {"tostring", fn::to_string, 1, 1, "toString() requires exactly 1 argument"},
    {"toupper", fn::to_upper, 1, 1, kOne},
    {"trim", fn::trim, 1, 1, kOne},
    {"type", fn::type, 1, 1, kOne},
    {"vector_dist", fn::vector_dist, 2, 2, kTwo},
});

// The comparison is strict, so a duplicate name fails as well as a misplaced one. In byte order a
// dot sorts before letters, which is why "date.truncate" stands ahead of "datetime".
constexpr bool table_sorted() {
  for (size_t i = 1; i < kTable.size(); ++i)
    if (!(kTable[i - 1].name < kTable[i].name)) return false;
  return true;
}
// Stops the build on a misplaced entry, which would otherwise make the binary search miss names at
// run time.
static_assert(table_sorted(), "the function table must be sorted by name");

// lower_bound finds the first entry not less than the name, which may be a different name or the
// end, hence the equality test. Looking up "datex" stops at "degrees", which differs, so the
// result is null. A pointer returned stays valid because the table is static.
const Entry* find_entry(std::string_view name) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != kTable.end() && it->name == name ? &*it : nullptr;
}

// The entry a lower-cased name selects for n arguments, or the message of
// an unknown name or a wrong count.
std::expected<const Entry*, std::string> select_entry(std::string_view called, size_t n) {
  // The name must already be in lower case here; the error messages below repeat it in that form.
  const Entry* entry = find_entry(called);
  // max() and min() exist only as the scalar forms of two or more arguments.
  if (!entry || ((entry->body == fn::max || entry->body == fn::min) && n < 2))
    return std::unexpected("unknown function: " + std::string(called));
  // Both bounds are inclusive: substring, with 2 and 3, accepts two or three arguments, and one or
  // four give its message.
  if (n < entry->min || n > entry->max) {
    // Building a string from a null pointer is undefined, so an entry without a message must
    // accept every count that gets this far.
    std::string message = entry->message;
    // left with one argument has the shared text and becomes "left() requires exactly 2
    // arguments", while the text for round starts with its own name and is kept as it is. A
    // message must not be empty, since front() needs a character.
    if (message.front() == '(') message.insert(0, called);
    return std::unexpected(std::move(message));
  }
  return entry;
}

}  // namespace

// The names come in table order, internal ones such as "__list__" included. The views point at
// string literals, so they stay valid for the whole run.
std::vector<std::string_view> function_names() {
  std::vector<std::string_view> names;
  names.reserve(kTable.size());
  for (const Entry& e : kTable) names.push_back(e.name);
  return names;
}

// Does the lookup and the count check once, so that call_resolved can run the function repeatedly
// without them. An unknown name or wrong count is stored in the result and not reported here, so
// it surfaces only if the call is actually evaluated.
ResolvedFunction resolve_function(std::string_view name, size_t count) {
  ResolvedFunction f;
  // The result keeps its own lower-cased copy, so the text passed in need not outlive this call.
  f.name.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) f.name[i] = base::ascii_lower(name[i]);
  auto entry = select_entry(f.name, count);
  if (!entry) {
    // The body is left unset, which is how call_resolved knows to return this message.
    f.failure = std::move(entry.error());
    return f;
  }
  f.body = (*entry)->body;
  return f;
}

// f is only read, so one resolved function can serve many rows, each with its own args. It must
// stay alive during the call, as the body is given its name.
EvalResult call_resolved(const ResolvedFunction& f, CallArgs& args) {
  if (!f.body) return std::unexpected(f.failure);
  fn::Call call{f.name, args};
  return f.body(call);
}

// The one-step form for a call that was not resolved beforehand: it repeats the lookup and count
// check each time, with the same select_entry and so the same errors as resolve_function.
EvalResult eval_function(std::string_view name, CallArgs& args) {
  // Names up to this length lower-case without allocating.
  std::array<char, 32> buffer;
  // Declared outside the branch because the view `called` may point into it until the body
  // returns.
  std::string heap;
  char* lower = buffer.data();
  // A name of exactly 32 bytes still fits, as no terminator is stored. The longest table names
  // have 26 bytes, so only unknown names take the heap path; they are still lower-cased in full
  // for the error message.
  if (name.size() > buffer.size()) {
    heap.resize(name.size());
    lower = heap.data();
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    lower[i] = base::ascii_lower(c);
  }
  std::string_view called(lower, name.size());
  // The count is checked before any argument is evaluated, so a wrong count is reported even when
  // an argument would itself fail.
  QF_ASSIGN_OR_RETURN(const Entry* entry, select_entry(called, args.count()));
  fn::Call call{called, args};
  // No argument has been computed yet; the body asks for those it needs through args, and so
  // decides which are evaluated and in what order.
  return entry->body(call);
}

}  // namespace quilfen::expr
