// CypherError: the query engine's error value, and the classification that
// sorts a message text into a kind.
//
// Inside the engine a failure travels as a plain message text; where a
// statement, a parse or a plan ends, it becomes a CypherError. Parse errors
// come from the parser, Planner errors from the planner, Execution errors
// from the query entry's thread failures; every other kind is chosen by
// classify_error from the words of the message. The message is kept byte for
// byte; the display form is the kind's prefix followed by the message, and
// is what Python raises as a RuntimeError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilfen::exec {

struct CypherError {
  enum class Kind : uint8_t { Parse, Planner, Type, VariableNotBound, Math, Execution, Storage };

  Kind kind = Kind::Execution;
  std::string message;

  static CypherError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static CypherError planner(std::string m) { return {Kind::Planner, std::move(m)}; }
  static CypherError execution(std::string m) { return {Kind::Execution, std::move(m)}; }

  // The kind's prefix, e.g. "parse error: ".
  static std::string_view prefix(Kind kind);
  // The display form: prefix then message, nothing between or after.
  std::string display() const;
  // The display form, consuming the error.
  std::string into_message() &&;

  bool operator==(const CypherError&) const = default;
};

// The kind the words of a message call for (lower-cased substring tests, in
// a fixed order; Execution when none holds). The message is kept unchanged.
CypherError classify_error(std::string message);

}  // namespace quilfen::exec
