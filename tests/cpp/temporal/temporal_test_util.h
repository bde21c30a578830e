// Helpers shared by the temporal tests: calling the entry points with texts
// and reading results back as their canonical texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "temporal/temporal.h"

namespace quilfen::expr::testing {

// The temporal library under test, by its plain names.
using namespace ::quilfen::temporal;  // NOLINT

inline Value Str(std::string_view s) { return Value::string(s); }

inline Value Json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The "__str__" of a result, "null", or "error: " and the message.
inline std::string Text(const TemporalResult& r) {
  if (!r) return "error: " + r.error();
  if (r->is_null()) return "null";
  const Value* s = r->find("__str__");
  return s && s->is_string() ? s->as_string() : json::to_string(*r);
}

// A value that must build.
inline Value Must(const TemporalResult& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Value();
}

inline std::string Field(const Value& v, std::string_view key) {
  const Value* f = v.find(key);
  return f ? json::to_string(*f) : "<missing>";
}

// Constructors by name: "date", "time", "localtime", "datetime",
// "localdatetime", "duration".
inline TemporalResult Make(std::string_view fn, const Value& arg) {
  if (fn == "date") return date_fn(arg);
  if (fn == "time") return time_fn(arg);
  if (fn == "localtime") return localtime_fn(arg);
  if (fn == "datetime") return datetime_fn(arg);
  if (fn == "localdatetime") return localdatetime_fn(arg);
  return duration_fn(arg);
}

inline Value MakeText(std::string_view fn, std::string_view text) {
  return Must(Make(fn, Str(text)));
}

// The arithmetic operator on two values; "no rule" when the combination is
// not temporal.
inline std::string Op(const Value& a, char op, const Value& b) {
  auto r = temporal_arithmetic(a, b, op);
  if (!r) return "no rule";
  return Text(*r);
}

}  // namespace quilfen::expr::testing
