// The Cypher entry points of the class: query and explain.
//
// query reads its parameters (a JSON object text) while holding the
// interpreter lock, then runs the text through the query entry and writes
// the result JSON without it. explain parses and describes a text without
// executing anything. Any error of the query engine is raised as a
// RuntimeError with the error's display text ("parse error: ...").
#include <Python.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "exec/mod/explain.h"
#include "exec/mod/run_query.h"
#include "json/reader.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {

const MethodParams kQuery{"Quilfen.query()", {"cypher", "params"}, 1};
const MethodParams kExplain{"Quilfen.explain()", {"cypher"}, 1};

constexpr std::string_view kParamsError = "parameters must be a JSON object: ";

const char* json_kind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Double: return "a number";
    case Value::Kind::String: return "a string";
    case Value::Kind::List: return "an array";
    case Value::Kind::Map: return "an object";
  }
  return "a value";
}

// The parameters of the `params` argument: an empty object for an omitted
// argument or None, else the JSON object its text holds (its map is handed
// to the engine as it is). The JSON reader's nesting limit bounds how deep a
// parameter value can nest, so no later walk over a parameter (conversion,
// comparison, writing, release) can run out of stack. nullopt with
// ValueError (or TypeError) set.
std::optional<Value> params_of(PyObject* arg) {
  if (is_absent(arg)) return Value::map(ValueMap{});
  auto text = to_text(arg, "params");
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) {
    value_error(std::string(kParamsError) + parsed.error().text());
    return std::nullopt;
  }
  if (!parsed->is_map()) {
    value_error(std::string(kParamsError) + "the text holds " + json_kind(*parsed) +
                ", not an object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

PyObject* text_result(const std::expected<std::string, exec::CypherError>& r) {
  if (!r) return runtime_error(r.error().display());
  return PyUnicode_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size()));
}

}  // namespace

PyObject* method_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  MethodCall call(kQuery, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto cypher = to_text(call.args()[0], "cypher");
  if (!cypher) return nullptr;
  auto params = params_of(call.args()[1]);
  if (!params) return nullptr;
  graph::Graph& g = call.graph();
  std::expected<std::string, exec::CypherError> r;
  SignalInterrupt interrupt;
  {
    NoGil nogil;
    r = [&]() -> std::expected<std::string, exec::CypherError> {
      auto result = exec::run_query(g, *cypher, params->as_map(), &interrupt.get());
      if (!result) return std::unexpected(std::move(result.error()));
      std::string out;
      out.reserve(128);
      exec::write_result_json(*result, out);
      return out;
    }();
    params.reset();  // parameter values are released without the interpreter lock too
  }
  // A signal handler that raised (KeyboardInterrupt) wins over the result.
  if (SignalInterrupt::pending()) return nullptr;
  return text_result(r);
}

PyObject* method_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  MethodCall call(kExplain, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto cypher = to_text(call.args()[0], "cypher");
  if (!cypher) return nullptr;
  graph::Graph& g = call.graph();
  std::expected<std::string, exec::CypherError> r;
  {
    NoGil nogil;
    r = exec::explain(g, *cypher);
  }
  return text_result(r);
}

}  // namespace quilfen::bindings
