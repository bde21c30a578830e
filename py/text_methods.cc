// The full-text methods of the class: create_text_index, drop_text_index,
// has_text_index, list_text_indexes and text_search, over
// graph/fts/fts_store.h and graph/fts/fts_search.h.
//
// Storage failures of the index operations reach Python as RuntimeError
// "core storage error: " + the storage error's text; search errors as
// RuntimeError with their own text; an unknown language as ValueError
// before anything is written.
#include <Python.h>

#include <optional>
#include <string>

#include "graph/fts/fts_search.h"
#include "graph/fts/fts_store.h"
#include "json/writer.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"
#include "text/language.h"

namespace quilfen::bindings {

namespace {

// The last number is how many leading arguments are required, and the place of a name in the list
// is its index in call.args(). Here language, at index 2, may be left out; in text_search only the
// query is required, so indexes 1 to 3 may be. Reordering the names means changing those indexes
// in the method too.
const MethodParams kCreate{"Quilfen.create_text_index()", {"label", "property", "language"}, 2};
const MethodParams kDrop{"Quilfen.drop_text_index()", {"label", "property"}, 2};
const MethodParams kHas{"Quilfen.has_text_index()", {"label", "property"}, 2};
const MethodParams kTextSearch{"Quilfen.text_search()", {"query", "label", "property", "limit"}, 1};

// Keeps a fault of the engine apart from an ordinary storage failure: an Internal error goes out
// as a fault with its bare text, while the other kinds are wrapped as a text-search storage error
// first, which supplies the wording of the message.
MethodError index_error(const graph::GraphError& e) {
  if (e.kind() == graph::GraphError::Kind::Internal) return MethodError::fault(e.text());
  return MethodError::runtime(fts::TextSearchError::storage(e).display());
}

// Passed to run_method as the converter that turns the C++ result of has_text_index into a Python
// object.
PyObject* bool_object(bool b) { return PyBool_FromLong(b ? 1 : 0); }

// Reads both names of an index; false with the exception set.
bool index_names(const MethodCall& call, std::string& label, std::string& property) {
  // The label is converted first, so when both arguments are bad the exception is about the label.
  auto l = to_text(call.args()[0], "label");
  if (!l) return false;
  auto p = to_text(call.args()[1], "property");
  if (!p) return false;
  // The outputs are assigned only once both conversions have succeeded; on false the caller's
  // strings are unchanged.
  label = std::move(*l);
  property = std::move(*p);
  return true;
}

}  // namespace

// All reading of Python arguments happens before run_method. The lambda captures only C++ values
// by reference, because it runs without the interpreter lock and must not touch a Python object.
PyObject* method_create_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  MethodCall call(kCreate, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  std::string label, property;
  if (!index_names(call, label, property)) return nullptr;
  std::optional<std::string> name;
  if (!to_optional_text(call.args()[2], "language", name)) return nullptr;
  std::string lowered;
  // A language that was not given is looked up as "english" like any other name. The lookup also
  // fills lowered, and the error text below quotes that form rather than the caller's spelling.
  auto language = text::language_from_name(name ? *name : "english", &lowered);
  if (!language)
    return value_error(
        graph::GraphError::invalid_argument(text::unknown_language_text(lowered)).to_string());
  return run_method(call, [&](const graph::StatementContext& ctx) {
    // The back-fill of the nodes already stored stops when the call is asked to.
    return with_method_error(graph::write(ctx,
                                          [&](graph::WriteScope& scope) {
                                            // Creation and back-fill share the one write scope,
                                            // and the interrupt is handed down so that a long
                                            // back-fill can end early.
                                            return fts::create_text_index_in(
                                                scope, label, property, *language, ctx.interrupt());
                                          }),
                             index_error);
  });
}

PyObject* method_drop_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  MethodCall call(kDrop, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  std::string label, property;
  if (!index_names(call, label, property)) return nullptr;
  // No write scope is opened here, unlike in create: the drop is given the graph itself, where the
  // lookups below are given only its store.
  return run_method(call, [&](const graph::StatementContext& ctx) {
    return with_method_error(fts::drop_text_index(ctx.graph(), label, property), index_error);
  });
}

PyObject* method_has_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  MethodCall call(kHas, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  std::string label, property;
  if (!index_names(call, label, property)) return nullptr;
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) {
        // The lambda yields a plain bool or a MethodError; bool_object is applied to the bool
        // afterwards, outside the lambda.
        return with_method_error(fts::has_text_index(*ctx.graph().store, label, property),
                                 index_error);
      },
      bool_object);
}

PyObject* method_list_text_indexes(PyObject* self, PyObject* /*unused*/) {
  MethodCall call(self);
  if (!call.ok()) return nullptr;
  // The return type of the lambda is spelled out because it returns both a std::unexpected and a
  // std::string, from which no common type could be deduced.
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) -> std::expected<std::string, MethodError> {
        auto r = fts::list_text_indexes(*ctx.graph().store);
        if (!r) return std::unexpected(index_error(r.error()));
        std::string out = "[";
        // The comma goes before every element but the first, so no entries give [] and two give
        // [{...},{...}].
        for (size_t i = 0; i < r->size(); ++i) {
          const fts::TextIndexInfo& info = (*r)[i];
          if (i > 0) out.push_back(',');
          out += "{\"label\":";
          json::write_string(info.label, out);
          out += ",\"language\":";
          json::write_string(text::language_name(info.language), out);
          out += ",\"property\":";
          json::write_string(info.property, out);
          out.push_back('}');
        }
        out.push_back(']');
        return out;
      },
      text_object);
}

PyObject* method_text_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  MethodCall call(kTextSearch, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto query = to_text(call.args()[0], "query");
  if (!query) return nullptr;
  fts::TextSearchOptions options;
  // Label and property are written straight into the options, each restricting the search on its
  // own; either may be given without the other.
  if (!to_optional_text(call.args()[1], "label", options.label)) return nullptr;
  if (!to_optional_text(call.args()[2], "property", options.property)) return nullptr;
  // Only an omitted limit means 10; an explicit None is refused.
  if (PyObject* limit = call.args()[3]) {
    auto n = to_u64(limit, "limit");
    if (!n) return nullptr;
    options.limit = static_cast<size_t>(*n);
  }
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) -> std::expected<std::string, MethodError> {
        // The interrupt comes from the statement context, which exists only inside the call, so
        // the options are completed here and captured by reference.
        options.interrupt = ctx.interrupt();
        auto r = fts::text_search(*ctx.graph().store, *query, options);
        if (!r) {
          // graph_error() can be null, when the failure did not come from the graph, so it is
          // tested before its kind is read. Only an Internal graph error becomes a fault; the rest
          // keep the search error's own display text.
          const graph::GraphError* ge = r.error().graph_error();
          return std::unexpected(ge && ge->kind() == graph::GraphError::Kind::Internal
                                     ? MethodError::fault(ge->text())
                                     : MethodError::runtime(r.error().display()));
        }
        std::string out = "[";
        for (size_t i = 0; i < r->size(); ++i) {
          const fts::TextHit& hit = (*r)[i];
          if (i > 0) out.push_back(',');
          out += "{\"label\":";
          json::write_string(hit.label, out);
          out += ",\"node\":";
          json::write_uint(hit.node, out);
          out += ",\"property\":";
          json::write_string(hit.property, out);
          out += ",\"score\":";
          // Widening a float to a double is exact, so the score's value does not change here.
          json::write_double(static_cast<double>(hit.score), out);
          out.push_back('}');
        }
        out.push_back(']');
        return out;
      },
      text_object);
}

}  // namespace quilfen::bindings
