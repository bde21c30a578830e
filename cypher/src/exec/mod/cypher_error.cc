#include "exec/mod/cypher_error.h"

#include "text/case.h"

namespace quilfen::exec {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// LMDB's own error texts begin with the name of their code ("MDB_MAP_FULL:
// Environment mapsize limit reached"); the binding passes them on as they are.
constexpr std::string_view kLmdbErrorMarker = "mdb_";

CypherError::Kind kind_of(std::string_view lowered) {
  using Kind = CypherError::Kind;
  if (contains(lowered, "type mismatch")) return Kind::Type;
  if (contains(lowered, "typeerror")) return Kind::Type;
  if (contains(lowered, "expected") && contains(lowered, "got")) return Kind::Type;
  // Failures of the store itself; their texts may well say "not found"
  // (MDB_NOTFOUND), which must not read as an unbound variable.
  if (lowered.starts_with("storage: ") || contains(lowered, "corrupt storage") ||
      contains(lowered, "lmdb") || contains(lowered, kLmdbErrorMarker)) {
    return Kind::Storage;
  }
  if (contains(lowered, "not bound") || contains(lowered, "undefined") ||
      contains(lowered, "not found")) {
    return Kind::VariableNotBound;
  }
  if (contains(lowered, "division by zero") || contains(lowered, "math") ||
      contains(lowered, "overflow")) {
    return Kind::Math;
  }
  if (contains(lowered, "storage") || contains(lowered, "lmdb") ||
      contains(lowered, kLmdbErrorMarker)) {
    return Kind::Storage;
  }
  return Kind::Execution;
}

}  // namespace

std::string_view CypherError::prefix(Kind kind) {
  switch (kind) {
    case Kind::Parse: return "parse error: ";
    case Kind::Planner: return "planner error: ";
    case Kind::Type: return "type error: ";
    case Kind::VariableNotBound: return "variable not bound: ";
    case Kind::Math: return "math error: ";
    case Kind::Execution: return "execution error: ";
    case Kind::Storage: return "storage dependency error: ";
  }
  return "execution error: ";
}

std::string CypherError::display() const {
  std::string out(prefix(kind));
  out += message;
  return out;
}

std::string CypherError::into_message() && {
  std::string_view p = prefix(kind);
  message.insert(0, p);
  return std::move(message);
}

CypherError classify_error(std::string message) {
  const CypherError::Kind kind = kind_of(text::to_lower(message));
  return CypherError{kind, std::move(message)};
}

}  // namespace quilfen::exec
