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
#include "py/methods.h"
#include "py/object.h"
#include "text/language.h"

namespace quilfen::bindings {

namespace {

const MethodParams kCreate{"Quilfen.create_text_index()", {"label", "property", "language"}, 2};
const MethodParams kDrop{"Quilfen.drop_text_index()", {"label", "property"}, 2};
const MethodParams kHas{"Quilfen.has_text_index()", {"label", "property"}, 2};
const MethodParams kTextSearch{"Quilfen.text_search()", {"query", "label", "property", "limit"}, 1};

MethodError index_error(const graph::GraphError& e) {
  if (e.kind() == graph::GraphError::Kind::Internal) return MethodError::fault(e.text());
  return MethodError::runtime(fts::TextSearchError::storage(e).display());
}

PyObject* text_object(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Reads both names of an index; false with the exception set.
bool index_names(const MethodCall& call, std::string& label, std::string& property) {
  auto l = to_text(call.args()[0], "label");
  if (!l) return false;
  auto p = to_text(call.args()[1], "property");
  if (!p) return false;
  label = std::move(*l);
  property = std::move(*p);
  return true;
}

}  // namespace

PyObject* method_create_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  MethodCall call(kCreate, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  std::string label, property;
  if (!index_names(call, label, property)) return nullptr;
  std::optional<std::string> name;
  if (!to_optional_text(call.args()[2], "language", name)) return nullptr;
  std::string lowered;
  auto language = text::language_from_name(name ? *name : "english", &lowered);
  if (!language)
    return value_error(
        graph::GraphError::invalid_argument(text::unknown_language_text(lowered)).to_string());
  graph::Graph& g = call.graph();
  graph::Result<void> r;
  {
    NoGil nogil;
    r = fts::create_text_index(g, label, property, *language);
  }
  if (!r) return raise(index_error(r.error()));
  Py_RETURN_NONE;
}

PyObject* method_drop_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  MethodCall call(kDrop, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  std::string label, property;
  if (!index_names(call, label, property)) return nullptr;
  graph::Graph& g = call.graph();
  graph::Result<void> r;
  {
    NoGil nogil;
    r = fts::drop_text_index(g, label, property);
  }
  if (!r) return raise(index_error(r.error()));
  Py_RETURN_NONE;
}

PyObject* method_has_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  MethodCall call(kHas, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  std::string label, property;
  if (!index_names(call, label, property)) return nullptr;
  graph::Graph& g = call.graph();
  graph::Result<bool> r;
  {
    NoGil nogil;
    r = fts::has_text_index(*g.store, label, property);
  }
  if (!r) return raise(index_error(r.error()));
  return PyBool_FromLong(*r ? 1 : 0);
}

PyObject* method_list_text_indexes(PyObject* self, PyObject* /*unused*/) {
  MethodCall call(self);
  if (!call.ok()) return nullptr;
  graph::Graph& g = call.graph();
  std::optional<MethodError> error;
  std::string out;
  {
    NoGil nogil;
    auto r = fts::list_text_indexes(*g.store);
    if (!r) {
      error.emplace(index_error(r.error()));
    } else {
      out.push_back('[');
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
    }
  }
  if (error) return raise(*error);
  return text_object(out);
}

PyObject* method_text_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  MethodCall call(kTextSearch, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto query = to_text(call.args()[0], "query");
  if (!query) return nullptr;
  fts::TextSearchOptions options;
  if (!to_optional_text(call.args()[1], "label", options.label)) return nullptr;
  if (!to_optional_text(call.args()[2], "property", options.property)) return nullptr;
  // Only an omitted limit means 10; an explicit None is refused.
  if (PyObject* limit = call.args()[3]) {
    auto n = to_u64(limit, "limit");
    if (!n) return nullptr;
    options.limit = static_cast<size_t>(*n);
  }
  graph::Graph& g = call.graph();
  std::optional<MethodError> error;
  std::string out;
  {
    NoGil nogil;
    auto r = fts::text_search(*g.store, *query, options);
    if (!r) {
      const graph::GraphError* ge = r.error().graph_error();
      error.emplace(ge && ge->kind() == graph::GraphError::Kind::Internal
                        ? MethodError::fault(ge->text())
                        : MethodError::runtime(r.error().display()));
    } else {
      out.push_back('[');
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
        json::write_double(static_cast<double>(hit.score), out);
        out.push_back('}');
      }
      out.push_back(']');
    }
  }
  if (error) return raise(*error);
  return text_object(out);
}

}  // namespace quilfen::bindings
