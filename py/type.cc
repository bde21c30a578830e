// The class Quilfen: its method table and its type object.
//
// The method table lists all 31 methods with their calling convention,
// text signature, docstring body and function.
#include <Python.h>

#include <deque>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "py/errors.h"
#include "py/methods.h"
#include "py/object.h"

namespace quilfen::bindings {

namespace {

// How the interpreter calls a method. method_defs turns the value into METH_ flags, and those
// flags decide which C signature the function is called with.
enum class Convention { Fast, None, Static };

// One row of the method table. The function pointer has lost its type, so nothing checks that it
// fits the convention: Fast and Static rows need a pointer from fn, None rows one from fn_noargs.
// A mismatch would compile and then call the function with the wrong arguments.
struct MethodEntry {
  const char* name;
  Convention convention;
  // Parameter list in the interpreter's text signature form. "$self" marks the bound instance,
  // which introspection leaves out for a bound method; a static method has no such entry. The
  // defaults shown here are documentation only and must be kept in step with the method's own
  // code.
  const char* signature;
  const char* body;
  // Held as void* so that functions of both signatures fit in one table; method_defs casts it to
  // PyCFunction.
  void* function;
};

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A method body behind a barrier: a C++ exception (an allocation failure or
// a broken invariant of a library) never unwinds into the interpreter. The
// body's guards have already released the write lock, aborted the
// transaction and taken the interpreter lock back when it arrives here.
template <FastFunction F>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // F is a template argument, not a runtime value, so each method gets its own plain function with
  // the exact C signature the interpreter expects and no state to carry along.
  try {
    return F(self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler has to stand before the general
    // one, or running out of memory would be reported as an internal fault. PyErr_NoMemory sets
    // MemoryError and returns null, which is the error return the interpreter expects.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return internal_fault(e.what());
  }
}

// Gives the table the address of the guarded wrapper instead of the method itself. Putting a
// method in the table directly would bypass the exception barrier.
template <FastFunction F>
void* fn() {
  return reinterpret_cast<void*>(guarded<F>);
}

using NoArgsFunction = PyObject* (*)(PyObject*, PyObject*);

// The same barrier for methods without arguments. It has to be a separate template because
// METH_NOARGS functions take two parameters, of which the interpreter passes the second as null.
template <NoArgsFunction F>
PyObject* guarded_noargs(PyObject* self, PyObject* unused) {
  try {
    return F(self, unused);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return internal_fault(e.what());
  }
}

// Counterpart of fn for rows with Convention::None.
template <NoArgsFunction F>
void* fn_noargs() {
  return reinterpret_cast<void*>(guarded_noargs<F>);
}

// The single place where a method becomes visible to Python. A new method needs a row here with a
// convention that fits its wrapper, a signature that agrees with the parameter names and defaults
// its code uses, and a higher count in the assertion below the table.
const MethodEntry kMethods[] = {
    {"add_node", Convention::Fast, "($self, labels, props)",
     "Insert a node with one or more labels and JSON-encoded `props`. Returns the\n"
     "new node ID. `labels` accepts either a single label string or a list of\n"
     "label strings (multi-label node).",
     fn<method_add_node>()},
    {"add_nodes", Convention::Fast, "($self, items)",
     "Insert many nodes in one write transaction, returning the new ids in\n"
     "order. `items` is an iterable of `(labels, props)` pairs, where `labels`\n"
     "is a label string or a list of label strings and `props` is a JSON string.\n"
     "\n"
     "An auto-commit insert costs one durable commit per node, so a Python loop\n"
     "over `add_node` is bound by commit latency rather than by the work. This\n"
     "writes the whole batch under one transaction, and is all-or-nothing: any\n"
     "failure rolls back every node in the batch.",
     fn<method_add_nodes>()},
    {"get_node", Convention::Fast, "($self, id)",
     "Return the JSON-encoded properties of node `id`, or `None` if the node does not exist.",
     fn<method_get_node>()},
    {"update_node", Convention::Fast, "($self, id, props)",
     "Replace the properties of node `id` with JSON-encoded `props`.", fn<method_update_node>()},
    {"delete_node", Convention::Fast, "($self, id)",
     "Delete node `id` and all of its incident edges.", fn<method_delete_node>()},
    {"node_labels", Convention::Fast, "($self, id)",
     "Return the labels of node `id` in insertion order.\n"
     "\n"
     "An unlabeled node and a node that does not exist both read as an empty list,\n"
     "which is what the underlying accessor reports; use `get_node` to tell them\n"
     "apart. Without this, `add_label` and `remove_label` had no read counterpart,\n"
     "so a node's labels could be written but never enumerated.",
     fn<method_node_labels>()},
    {"add_label", Convention::Fast, "($self, id, label)",
     "Add a label to node `id`. No-op if it already has it.", fn<method_add_label>()},
    {"remove_label", Convention::Fast, "($self, id, label)",
     "Remove a label from node `id`. No-op if missing.", fn<method_remove_label>()},
    {"add_edge", Convention::Fast, "($self, src, dst, etype, props)",
     "Insert a directed edge from `src` to `dst` with edge type `etype` and JSON-encoded "
     "`props`.\n"
     "Returns the new edge ID.",
     fn<method_add_edge>()},
    {"add_edges", Convention::Fast, "($self, items)",
     "Insert many edges in one write transaction, returning the new ids in\n"
     "order. `items` is an iterable of `(src, dst, type, props)` tuples, where\n"
     "`props` is a JSON string.\n"
     "\n"
     "An auto-commit insert costs one durable commit per edge, so a Python loop\n"
     "over `add_edge` is bound by commit latency rather than by the work. This\n"
     "writes the whole batch under one transaction, and is all-or-nothing: any\n"
     "failure rolls back every edge in the batch.",
     fn<method_add_edges>()},
    {"get_edge", Convention::Fast, "($self, id)",
     "Return edge `id` as a JSON string `{\"src\", \"dst\", \"type\", \"props\"}`, or\n"
     "`None` if the edge does not exist.",
     fn<method_get_edge>()},
    {"update_edge", Convention::Fast, "($self, id, props)",
     "Replace the properties of edge `id` with JSON-encoded `props`.", fn<method_update_edge>()},
    {"delete_edge", Convention::Fast, "($self, id)", "Delete edge `id`.", fn<method_delete_edge>()},
    {"query", Convention::Fast, "($self, cypher, params=None)",
     "Execute a Cypher query with optional JSON-encoded parameter bindings and return the "
     "result as a JSON string.\n"
     "\n"
     "The returned object has the shape\n"
     "`{\"columns\": [...], \"records\": [{\"values\": [...]}], \"statement_count\": n}`.",
     fn<method_query>()},
    {"explain", Convention::Fast, "($self, cypher)",
     "Compile `cypher`, optimize the physical plan, and return it as a human-readable tree.",
     fn<method_explain>()},
    {"upsert_vector", Convention::Fast, "($self, id, vector)",
     "Index or update the float32 embedding for node `id`.", fn<method_upsert_vector>()},
    {"vector_search", Convention::Fast,
     "($self, vector, k, label=None, properties=None, rescore_factor=None)",
     "Return the `k` nearest neighbors to `vector` as a JSON array of\n"
     "`{\"node\": u64, \"distance\": f32}`.\n"
     "\n"
     "`label` restricts results to nodes carrying that label. `properties` is a\n"
     "JSON object string of key-value filters; only nodes matching every filter\n"
     "are returned. Both filters are applied during index traversal.",
     fn<method_vector_search>()},
    {"configure_vector_index", Convention::Fast,
     "($self, metric, quantization=\"float32\", reindex=False)",
     "Configure or rebuild the vector index metric and quantization.\n"
     "\n"
     "`metric` is one of 'cosine', 'l2', or 'dot' (alias 'ip'); `quantization`\n"
     "is one of 'float32', 'float16', or 'int8'. Set `reindex=True` to rebuild\n"
     "from existing stored vectors under the new configuration.",
     fn<method_configure_vector_index>()},
    {"text_search", Convention::Fast, "($self, query, label=None, property=None, limit=10)",
     "Full-text search over indexed node properties.\n"
     "\n"
     "`label` and `property` narrow the search to a specific index. `limit` caps the result "
     "count.\n"
     "Returns a JSON array of `{\"label\": str, \"node\": u64, \"property\": str,\n"
     "\"score\": f32}`, best first: `label` and `property` name the index where\n"
     "the node scored highest (a node found in several indexes scores their sum).",
     fn<method_text_search>()},
    {"create_text_index", Convention::Fast, "($self, label, property, language=None)",
     "Create a full-text index on `property` for nodes with `label`.\n"
     "\n"
     "`language` selects the stemming language (one of 'english', 'spanish',\n"
     "'french', 'german', 'italian', or 'portuguese'); it defaults to English.",
     fn<method_create_text_index>()},
    {"drop_text_index", Convention::Fast, "($self, label, property)",
     "Drop the full-text index on `property` for nodes with `label`.",
     fn<method_drop_text_index>()},
    {"list_text_indexes", Convention::None, "($self)",
     "List all active full-text indexes as a JSON array of\n"
     "`{\"label\", \"property\", \"language\"}`.",
     fn_noargs<method_list_text_indexes>()},
    {"set_thread_count", Convention::Fast, "($self, n)",
     "Set the GraphBLAS thread count (0 restores default behavior).",
     fn<method_set_thread_count>()},
    {"materialize_edge_statistics", Convention::None, "($self)",
     "Build the schema statistics the query optimizer reads, now.\n"
     "\n"
     "Nothing builds them as a side effect of a query, so without this call a\n"
     "process plans every relationship pattern on the global average fan-out\n"
     "instead of the per-source-label expand ratio, and a provably empty typed hop\n"
     "is pruned by a bounded probe rather than an exact lookup. One pass over the\n"
     "label index and the adjacency, cached until the next committed write, and\n"
     "then reused while the graph has not grown much past its size at build time.\n"
     "\n"
     "Worth calling once for a long-lived process (a service, a notebook, a\n"
     "benchmark harness) and not worth it for a script that runs a handful of\n"
     "point lookups, which never consult these statistics at all.",
     fn_noargs<method_materialize_edge_statistics>()},
    {"materialize_property_columns", Convention::None, "($self)",
     "Build the in-memory property columns, now.\n"
     "\n"
     "The counterpart of `materialize_edge_statistics` for property-level\n"
     "statistics: it is what makes the optimizer's selectivity estimates and its\n"
     "zone-map filter pruning available, and it warms the columnar read path that\n"
     "backs bulk property gathers and aggregations. A caller that wants the\n"
     "optimizer at full strength on a cold graph wants both.\n"
     "\n"
     "Note the cost, which is larger than its sibling's in both directions: one\n"
     "full scan of every node record, and the resulting columns hold every scalar\n"
     "node property in memory for the life of the graph handle. On a large graph\n"
     "that is a deliberate memory commitment, which is why nothing makes it for\n"
     "you.",
     fn_noargs<method_materialize_property_columns>()},
    {"retrieve_hybrid", Convention::Fast,
     "($self, vector=None, text_query=None, vector_k=10, text_k=10, text_label=None, "
     "text_property=None, vector_label=None, hops=2, max_distance=None, max_nodes=None, "
     "fusion_strategy=\"rrf\", rrf_k=60, vector_weight=0.5, text_weight=0.5)",
     "Execute a hybrid retrieval (GraphRAG) query combining vector search, text\n"
     "search, and relationship expansion. Returns a JSON object\n"
     "`{\"nodes\", \"edges\", \"scores\", \"truncated\"}`, where `truncated` is true when\n"
     "the `max_nodes` cap cut off seeds or expansion, so a capped result is\n"
     "distinguishable from a complete one.\n"
     "\n"
     "`fusion_strategy` is 'rrf' (default) or 'weighted_sum' (alias 'weighted').",
     fn<method_retrieve_hybrid>()},
    {"backup", Convention::Fast, "($self, path)", "Write a hot backup of the database to `path`.",
     fn<method_backup>()},
    {"backup_compact", Convention::Fast, "($self, path)",
     "Write a compacted hot backup of the database to `path`.", fn<method_backup_compact>()},
    {"remove_vector", Convention::Fast, "($self, id)", "Remove the indexed vector for node `id`.",
     fn<method_remove_vector>()},
    {"has_text_index", Convention::Fast, "($self, label, property)",
     "Check if a full-text index exists on `property` for nodes with `label`.",
     fn<method_has_text_index>()},
    {"restore", Convention::Static, "(snapshot_path, destination_path)",
     "Restore a snapshot file at `snapshot_path` into a new database directory\n"
     "at `destination_path`.\n"
     "\n"
     "After restoration, open the database with `Quilfen(destination_path)`.",
     fn<method_restore>()},
};

// Stops the build when a row is added or lost without the count being changed on purpose.
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == 31);

// The PyMethodDef array built from kMethods; lives for the process.
PyMethodDef* method_defs() {
  // The method definitions keep raw pointers into these strings, so a string must not move once
  // its pointer is taken. Appending to a deque leaves the existing elements in place; a growing
  // vector would move its strings, and a short text stored inside the string object would move
  // with them.
  static std::deque<std::string> docs;
  // This one may reallocate while it is being filled, since its data pointer is handed out only
  // when the array is complete.
  static std::vector<PyMethodDef> defs;
  // A later call returns the array already built. Building it again would append a second set of
  // entries and could move the array that the type points to.
  if (!defs.empty()) return defs.data();
  for (const MethodEntry& m : kMethods) {
    // The interpreter splits this text at the "--" line: what stands before it becomes
    // __text_signature__, the rest __doc__. For has_text_index it starts "has_text_index($self,
    // label, property)", then the "--" line, a blank line and the body. The split works only if
    // the text begins with the method's own name.
    docs.push_back(std::string(m.name) + m.signature + "\n--\n\n" + m.body);
    int flags = 0;
    switch (m.convention) {
      // With these two flags the function receives an argument array, a count of the positional
      // ones and a tuple of keyword names, which is the shape of FastFunction.
      case Convention::Fast: flags = METH_FASTCALL | METH_KEYWORDS; break;
      case Convention::None: flags = METH_NOARGS; break;
      // METH_STATIC makes the method callable on the class without an instance. The function still
      // has a self parameter, but the interpreter passes null for it, so a Static method must not
      // use it.
      case Convention::Static: flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC; break;
    }
    // The cast to PyCFunction only satisfies the field's type; the interpreter goes by the flags
    // to call the function with its real signature. The name points at a string literal and the
    // doc at the deque, both of which outlive the type.
    defs.push_back(
        PyMethodDef{m.name, reinterpret_cast<PyCFunction>(m.function), flags, docs.back().c_str()});
  }
  // The entry with a null name marks the end. The interpreter is given no length and would read
  // past the array without it.
  defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return defs.data();
}

// The constructor needs its own barrier because tp_new has yet another signature: a tuple of
// positional arguments and a dictionary of keywords, which is null when there are none.
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return quilfen_new(type, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return internal_fault(e.what());
  }
}

// Undoes an instance by hand, in a fixed order: close the graph, run the destructors of the C++
// members, free the memory, release the type. The memory belongs to the interpreter's allocator,
// so no C++ delete runs these destructors.
void quilfen_dealloc(PyObject* self) {
  // Read up front, because self can no longer be asked for its type once its memory is freed.
  PyTypeObject* tp = Py_TYPE(self);
  QuilfenObject* obj = as_quilfen(self);
  // Closing needs a live Graph object, so it comes before the destructor call.
  obj->graph.close();
  obj->graph.~Graph();
  obj->borrow_flag.~atomic();
  // The type's own free function is looked up so that the memory goes back to the allocator the
  // type was set up with.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // An instance of a heap type, as made by PyType_FromSpec, owns a reference to its type. It is
  // dropped last: tp is still needed for the lookup above, and dropping it earlier could destroy
  // the type in use. Leaving it out would leak one reference per instance.
  Py_DECREF(tp);
}

// Same layout as the method docs, so that introspection shows the constructor's parameters.
const char kClassDoc[] =
    "Quilfen(path, map_size_gb=None)\n--\n\n"
    "Python-facing handle for an Quilfen graph database.";

}  // namespace

// Returns a borrowed pointer; the static variable keeps the one reference, and callers that store
// the type must take their own. Null with a Python error set means that creation failed.
PyTypeObject* quilfen_type() {
  // Created once per process; the interpreter lock serialises first uses.
  static PyObject* type = nullptr;
  // After a failed creation the variable is still null, so the next call tries again, reusing the
  // method definitions already built.
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  // The slot array and the spec are only read during PyType_FromSpec and may live on the stack.
  // The method array is different: the type keeps pointing to its entries, which is why
  // method_defs holds it in static storage.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(quilfen_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(guarded_new)},
      {Py_tp_methods, method_defs()},
      {0, nullptr},
  };
  // The part before the last dot becomes __module__ and the part after it __name__. The size makes
  // the allocator reserve room for the whole QuilfenObject. Without Py_TPFLAGS_BASETYPE among the
  // flags, Python code cannot subclass the type.
  PyType_Spec type_spec = {
      "builtins.Quilfen", static_cast<int>(sizeof(QuilfenObject)), 0, Py_TPFLAGS_DEFAULT, slots,
  };
  type = PyType_FromSpec(&type_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// Turns a MethodError into the pending Python exception and yields the error return, so a caller
// can write "return raise(err)". It calls the Python API and therefore needs the interpreter lock.
PyObject* raise(const MethodError& err) {
  switch (err.kind) {
    case MethodError::Kind::Runtime: PyErr_SetString(PyExc_RuntimeError, err.text.c_str()); break;
    case MethodError::Kind::Value: PyErr_SetString(PyExc_ValueError, err.text.c_str()); break;
    // Goes through the same function as the exception barriers, so a fault returned as a value and
    // one thrown as an exception are reported alike.
    case MethodError::Kind::InternalFault: return internal_fault(err.text);
  }
  return nullptr;
}

}  // namespace quilfen::bindings
