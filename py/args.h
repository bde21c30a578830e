// Argument parsing and conversion for the methods of the Quilfen class.
//
// Every parameter may be given by position or by keyword; the required ones
// come first. parse_fast() assigns the arguments of a vector call to the
// parameters and raises TypeError with the interpreter's usual texts for a
// wrong call. The converters turn one argument into a C++ value; on failure
// they leave TypeError or OverflowError set, with the note
// "while processing '<param>'" attached.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quilfen::bindings {

// A method's parameter description.
struct MethodParams {
  const char* full_name;  // e.g. "Quilfen.add_node()"
  std::vector<const char*> names;
  size_t required;
};

// The arguments assigned to parameters: borrowed references, nullptr for an
// omitted optional parameter.
using ArgSlots = std::vector<PyObject*>;

// For METH_FASTCALL | METH_KEYWORDS. Returns false with TypeError set.
bool parse_fast(const MethodParams& params, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, ArgSlots& out);
// For tp_new: a tuple of positional arguments and an optional dict.
bool parse_tuple(const MethodParams& params, PyObject* args, PyObject* kwargs, ArgSlots& out);

// The name of an object's type ("int", "str"), for messages.
std::string type_name(PyObject* obj);

// Attaches "while processing '<param>'" to the pending exception.
void add_param_note(const char* param);

// True for an omitted optional argument or an explicit None.
inline bool is_absent(PyObject* arg) { return arg == nullptr || arg == Py_None; }

// Converters. Each returns nullopt with the exception (and note) set.
std::optional<std::string> to_text(PyObject* obj, const char* param);
std::optional<uint64_t> to_u64(PyObject* obj, const char* param);
// An integer in the signed 32-bit range (OverflowError outside it).
std::optional<int32_t> to_i32(PyObject* obj, const char* param);
// An integer from 0 to `max` (OverflowError outside it, negatives included).
std::optional<uint64_t> to_u64_at_most(PyObject* obj, const char* param, uint64_t max);
std::optional<double> to_f64(PyObject* obj, const char* param);
std::optional<bool> to_bool(PyObject* obj, const char* param);
// A str lower-cased by Python's full Unicode mapping.
std::optional<std::string> to_lowered_text(PyObject* obj, const char* param);
// An embedding: any sequence but a str, each item through Python's float
// conversion, narrowed to the nearest 32-bit float.
std::optional<std::vector<float>> to_embedding(PyObject* obj, const char* param);

// Optional forms: an omitted argument or None leaves `out` empty. They
// return false with the exception set.
bool to_optional_text(PyObject* obj, const char* param, std::optional<std::string>& out);
bool to_optional_u64(PyObject* obj, const char* param, std::optional<uint64_t>& out);

// Plain forms without the note, for items inside sequences. Return nullopt
// with the exception set.
std::optional<std::string> text_of(PyObject* obj);
std::optional<uint64_t> u64_of(PyObject* obj);

}  // namespace quilfen::bindings
