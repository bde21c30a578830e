// Mapping of the system's errors to Python exceptions, and the checks of
// JSON property texts shared by the methods.
//
// Bad input from the caller raises ValueError; failures of storage, indexes
// and JSON raise RuntimeError with the error's display text. A broken
// internal assertion raises the internal-fault type, which derives from
// BaseException so that a plain `except Exception` does not swallow it.
// Every function here returns nullptr (or false) with the exception set, so
// a method can write `return value_error(...)`.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace quilfen::bindings {

PyObject* value_error(const std::string& message);
PyObject* runtime_error(const std::string& message);
PyObject* json_error_to_py(const json::Error& error);
// The type of internal faults (created on first use).
PyObject* internal_fault_type();
PyObject* internal_fault(const std::string& message);

// Parses a property text and requires a JSON object. Returns nullopt with
// ValueError set.
std::optional<Value> check_props_object(std::string_view text);
// The message for a property text that is JSON but not an object.
std::string not_an_object_message(const Value& value);

}  // namespace quilfen::bindings
