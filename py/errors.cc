/*
 * Sets the pending Python exception for a failure and hands back a null result that a method can
 * return at once. The raisers differ only in the exception type they set; JSON errors go through
 * the runtime one. The property check parses first, then tests the kind, and sets ValueError
 * itself on either failure, so its callers just return.
 */
#include "py/errors.h"

namespace quilfen::bindings {

PyObject* value_error(const std::string& message) {
  // Python decodes the text into its own str here, so a temporary message may die after the call.
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

PyObject* runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

PyObject* json_error_to_py(const json::Error& error) { return runtime_error(error.text()); }

PyObject* internal_fault_type() {
  // Created once per process under the interpreter lock.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("quilfen.InternalFault",
                                     "An internal assertion of the database engine failed.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* internal_fault(const std::string& message) {
  PyObject* type = internal_fault_type();
  // Creating the type failed and left its own exception pending, which the caller then sees
  // instead.
  if (type == nullptr) return nullptr;
  PyErr_SetString(type, message.c_str());
  return nullptr;
}

std::string not_an_object_message(const Value& value) {
  const char* kind = "null";
  switch (value.kind()) {
    case Value::Kind::Null: kind = "null"; break;
    case Value::Kind::Bool: kind = "a boolean"; break;
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Double: kind = "a number"; break;
    case Value::Kind::String: kind = "a string"; break;
    case Value::Kind::List: kind = "an array"; break;
    case Value::Kind::Map: kind = "an object"; break;
  }
  return std::string("props must be a JSON object, got ") + kind +
         "; a non-object would be stored but no property read or predicate could ever see it";
}

std::optional<Value> check_props_object(std::string_view text) {
  auto parsed = json::parse(text, 128);
  if (!parsed) {
    value_error(parsed.error().text());
    return std::nullopt;
  }
  if (!parsed->is_map()) {
    // Text such as [1] parses but is a list, so the message says "got an array".
    value_error(not_an_object_message(*parsed));
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace quilfen::bindings
