// The Cypher entry points of the class: query and explain.
//
// query reads its parameters (a JSON object text) while holding the
// interpreter lock, then runs the text through the query entry and writes
// the result JSON without it, in pieces that become one str once the lock
// is held again. explain parses and describes a text without
// executing anything. Any error of the query engine is raised as a
// RuntimeError with the error's display text ("parse error: ...").
#include <Python.h>

#include <expected>
#include <optional>
#include <span>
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
#include "py/ref.h"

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
template <class Text>
std::expected<Text, MethodError> engine_text(std::expected<Text, exec::CypherError>&& r) {
  if (!r) return std::unexpected(MethodError::runtime(r.error().display()));
  return std::move(*r);
}

// The result text as a Python str. A text of several pieces becomes a str
// per piece, each piece released as soon as its str is made, and then the
// str of them all: a long answer's two whole copies (the pieces and the
// str) are then never held at once.
PyObject* pieces_object(exec::PieceText& text) {
  std::span<std::string> pieces = text.pieces();
  if (pieces.empty()) return text_object(std::string());
  if (pieces.size() == 1) return text_object(pieces[0]);
  Ref list(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < pieces.size(); ++i) {
    PyObject* s = text_object(pieces[i]);
    if (s == nullptr) return nullptr;
    std::string().swap(pieces[i]);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  Ref empty(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), list.get());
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
        auto r = engine_text([&]() -> std::expected<exec::PieceText, exec::CypherError> {
          auto result = exec::run_query(ctx, *cypher, params->as_map());
          if (!result) return std::unexpected(std::move(result.error()));
          exec::PieceText out;
          if (auto written = exec::write_result_json(*result, out, ctx.interrupt()); !written)
            return std::unexpected(exec::CypherError::execution(std::move(written.error())));
          return out;
        }());
        params.reset();  // parameter values are released without the interpreter lock too
        return r;
      },
      pieces_object);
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
