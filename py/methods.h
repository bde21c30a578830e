// The method bodies of the Quilfen class, one family per file:
// entity_methods.cc (nodes, labels, edges), backup_methods.cc (backup and
// restore), query_methods.cc (query and explain), vector_methods.cc (vector
// embeddings and search), text_methods.cc (full-text indexes and search),
// retrieval_methods.cc (hybrid retrieval), open.cc (the constructor).
#pragma once

#include <Python.h>

namespace quilfen::bindings {

#define QF_FAST_METHOD(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

QF_FAST_METHOD(method_add_node);
QF_FAST_METHOD(method_add_nodes);
QF_FAST_METHOD(method_get_node);
QF_FAST_METHOD(method_update_node);
QF_FAST_METHOD(method_delete_node);
QF_FAST_METHOD(method_node_labels);
QF_FAST_METHOD(method_add_label);
QF_FAST_METHOD(method_remove_label);
QF_FAST_METHOD(method_add_edge);
QF_FAST_METHOD(method_add_edges);
QF_FAST_METHOD(method_get_edge);
QF_FAST_METHOD(method_update_edge);
QF_FAST_METHOD(method_delete_edge);
QF_FAST_METHOD(method_backup);
QF_FAST_METHOD(method_backup_compact);
QF_FAST_METHOD(method_restore);
QF_FAST_METHOD(method_query);
QF_FAST_METHOD(method_explain);
QF_FAST_METHOD(method_upsert_vector);
QF_FAST_METHOD(method_remove_vector);
QF_FAST_METHOD(method_vector_search);
QF_FAST_METHOD(method_configure_vector_index);
QF_FAST_METHOD(method_text_search);
QF_FAST_METHOD(method_create_text_index);
QF_FAST_METHOD(method_drop_text_index);
QF_FAST_METHOD(method_has_text_index);
QF_FAST_METHOD(method_set_thread_count);
QF_FAST_METHOD(method_retrieve_hybrid);

#undef QF_FAST_METHOD

// Methods without arguments (METH_NOARGS).
PyObject* method_materialize_property_columns(PyObject* self, PyObject* unused);
PyObject* method_materialize_edge_statistics(PyObject* self, PyObject* unused);
PyObject* method_list_text_indexes(PyObject* self, PyObject* unused);

// tp_new of the class: Quilfen(path, map_size_gb=None).
PyObject* quilfen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quilfen::bindings
