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
#include "py/frame.h"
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

// A text of the engine, its error as RuntimeError with the error's display
// text.
std::expected<std::string, MethodError> engine_text(
    std::expected<std::string, exec::CypherError>&& r) {
  if (!r) return std::unexpected(MethodError::runtime(r.error().display()));
  return std::move(*r);
}

}  // namespace

PyObject* method_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  MethodCall call(kQuery, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto cypher = to_text(call.args()[0], "cypher");
  if (!cypher) return nullptr;
  auto params = params_of(call.args()[1]);
  if (!params) return nullptr;
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) {
        auto r = engine_text([&]() -> std::expected<std::string, exec::CypherError> {
          auto result = exec::run_query(ctx, *cypher, params->as_map());
          if (!result) return std::unexpected(std::move(result.error()));
          std::string out;
          out.reserve(128);
          if (auto written = exec::write_result_json(*result, out, ctx.interrupt()); !written)
            return std::unexpected(exec::CypherError::execution(std::move(written.error())));
          return out;
        }());
        params.reset();  // parameter values are released without the interpreter lock too
        return r;
      },
      text_object);
}

PyObject* method_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  MethodCall call(kExplain, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto cypher = to_text(call.args()[0], "cypher");
  if (!cypher) return nullptr;
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) {
        return engine_text(exec::explain(ctx.graph(), *cypher));
      },
      text_object);
}

}  // namespace quilfen::bindings
