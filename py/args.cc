/*
 * Turns the arguments of a Python call into C++ values in two stages. `parse_fast` or
 * `parse_tuple` first sorts the passed objects into one slot per parameter, with a null slot for
 * one not given; the `to_` functions then convert single objects. Failure is reported as false or
 * an empty optional with a Python exception set, so callers just return. Slots hold borrowed
 * references, so the call's arguments must outlive them, and the caller must hold the GIL.
 */
#include "py/args.h"

#include <algorithm>
#include <string>

#include "py/ref.h"

namespace quilfen::bindings {

// Meant for building error messages, so a failure here is cleared and gives "?" instead of
// replacing the error the caller is about to raise.
std::string type_name(PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c', with the comma before
// "and" only from three names on.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Returns false in every case, so the parsers can return its result directly. With 1 required of 3
// parameters and 4 arguments, the text says "takes from 1 to 3 positional arguments but 4 were
// given".
bool too_many_positional(const MethodParams& params, Py_ssize_t nargs) {
  std::string msg = params.full_name;
  if (params.required == params.names.size())
    msg += " takes " + std::to_string(params.names.size());
  else
    msg += " takes from " + std::to_string(params.required) + " to " +
           std::to_string(params.names.size());
  msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
         " given";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// Assigns one keyword argument. Returns false with TypeError set.
bool assign_keyword(const MethodParams& params, PyObject* name, PyObject* value, ArgSlots& out) {
  for (size_t i = 0; i < params.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, params.names[i]) != 0) continue;
    // A filled slot means the parameter was already given, by position or by keyword. This works
    // only because the parsers place positional arguments first; a passed None is not a null
    // pointer and counts as given.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", params.full_name,
                   params.names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", params.full_name,
               name);
  return false;
}

// Required parameters are the first `required` names. All the missing ones are gathered so that
// one error can list them together.
bool check_required(const MethodParams& params, const ArgSlots& out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < params.required; ++i)
    if (out[i] == nullptr) missing.push_back(params.names[i]);
  if (missing.empty()) return true;
  std::string msg = std::string(params.full_name) + " missing " + std::to_string(missing.size()) +
                    " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                    ": " + quoted_list(missing);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

bool parse_fast(const MethodParams& params, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, ArgSlots& out) {
  out.assign(params.names.size(), nullptr);
  // Must come before the copy loop, which would otherwise write past the last slot.
  if (nargs > static_cast<Py_ssize_t>(params.names.size()))
    return too_many_positional(params, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`. For f(1,
    // b=2), `nargs` is 1 and the value of "b" is args[1 + 0].
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* name = PyTuple_GetItem(kwnames, i);
      if (!assign_keyword(params, name, args[nargs + i], out)) return false;
    }
  }
  return check_required(params, out);
}

bool parse_tuple(const MethodParams& params, PyObject* args, PyObject* kwargs, ArgSlots& out) {
  out.assign(params.names.size(), nullptr);
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs > static_cast<Py_ssize_t>(params.names.size()))
    return too_many_positional(params, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A dict may hold keys of other types, and the name comparison in `assign_keyword` needs a
      // str.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", params.full_name);
        return false;
      }
      if (!assign_keyword(params, key, value, out)) return false;
    }
  }
  return check_required(params, out);
}

// Python code must not be called with an exception pending, so the error is taken out, given its
// note and put back. Normalizing makes `value` a real exception object that has the method.
// PyErr_Restore takes over the three references, so they are not released here. With no error
// pending, nothing happens.
void add_param_note(const char* param) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + param + "'";
    Ref r(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!r) PyErr_Clear();  // an interpreter without notes: keep the original error
  }
  PyErr_Restore(type, value, tb);
}

std::optional<std::string> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'",
                 type_name(obj).c_str());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Fails with an encoding error for text that has no UTF-8 form, such as a lone surrogate.
  // Passing the size on keeps embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

std::optional<uint64_t> u64_of(PyObject* obj) {
  Ref index(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both the error mark and the valid number 2^64 - 1, so only a pending
  // exception tells them apart. Negative numbers end here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

namespace {

// An integer in [lo, hi]; OverflowError with the conversion text outside.
std::optional<long long> ranged_integer(PyObject* obj, const char* param, long long lo,
                                        long long hi) {
  Ref index(PyNumber_Index(obj));
  if (!index) {
    add_param_note(param);
    return std::nullopt;
  }
  int overflow = 0;
  // A number too big for long long sets `overflow` without raising, so it joins the range check
  // below and gets the same message. A plain -1 with no exception is a valid value.
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    add_param_note(param);
    return std::nullopt;
  }
  if (overflow != 0 || v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_param_note(param);
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<int32_t> to_i32(PyObject* obj, const char* param) {
  auto v = ranged_integer(obj, param, INT32_MIN, INT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<uint64_t> to_u64_at_most(PyObject* obj, const char* param, uint64_t max) {
  // The range check works in long long, so a `max` above 2^63 - 1 is lowered to that. `to_u64`
  // covers the full unsigned range.
  const auto hi = static_cast<long long>(std::min<uint64_t>(max, INT64_MAX));
  auto v = ranged_integer(obj, param, 0, hi);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<std::string> to_text(PyObject* obj, const char* param) {
  auto r = text_of(obj);
  if (!r) add_param_note(param);
  return r;
}

std::optional<uint64_t> to_u64(PyObject* obj, const char* param) {
  auto r = u64_of(obj);
  if (!r) add_param_note(param);
  return r;
}

std::optional<double> to_f64(PyObject* obj, const char* param) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    add_param_note(param);
    return std::nullopt;
  }
  return v;
}

// Accepts just the two bool objects: 1, 0 and None are refused, not judged by truth value.
std::optional<bool> to_bool(PyObject* obj, const char* param) {
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'",
               type_name(obj).c_str());
  add_param_note(param);
  return std::nullopt;
}

std::optional<std::string> to_lowered_text(PyObject* obj, const char* param) {
  // Run only for its type check, since other types, such as bytes, also have a `lower` method.
  if (!to_text(obj, param)) return std::nullopt;
  Ref lowered(PyObject_CallMethod(obj, "lower", nullptr));
  if (!lowered) return std::nullopt;
  return to_text(lowered.get(), param);
}

std::optional<std::vector<float>> to_embedding(PyObject* obj, const char* param) {
  // A str is a sequence too, so it needs its own refusal. An empty sequence passes and gives an
  // empty vector.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence of numbers",
                 type_name(obj).c_str());
    add_param_note(param);
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    add_param_note(param);
    return std::nullopt;
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) {
      add_param_note(param);
      return std::nullopt;
    }
    auto d = to_f64(item.get(), param);
    // `to_f64` has already added the note, so adding one here would repeat it.
    if (!d) return std::nullopt;
    out.push_back(static_cast<float>(*d));
  }
  return out;
}

// True means no error, not that a value was given: an absent argument leaves `out` as it was, so
// the caller's default survives.
bool to_optional_text(PyObject* obj, const char* param, std::optional<std::string>& out) {
  if (is_absent(obj)) return true;
  auto t = to_text(obj, param);
  if (!t) return false;
  out = std::move(*t);
  return true;
}

bool to_optional_u64(PyObject* obj, const char* param, std::optional<uint64_t>& out) {
  if (is_absent(obj)) return true;
  auto v = to_u64(obj, param);
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace quilfen::bindings
