// Direct node, label and edge methods: creation (single and batch), reads,
// property updates, label changes and deletion.
//
// Each method converts and checks its arguments with the interpreter lock
// held, then works without it. Writers hand their storage work to the write
// frame (frame.h) and report each change on the write scope; the core write
// path commits and publishes.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/try.h"
#include "graph/node.h"
#include "graph/txn/txn.h"
#include "json/writer.h"
#include "msgpack/props_text.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/frame.h"
#include "py/methods.h"
#include "py/object.h"
#include "py/ref.h"

namespace quilfen::bindings {

namespace {

const char kLabelsError[] = "labels must be a string or a list of strings";
const char kNodeItemError[] = "each item must be a (labels, props_json) pair";
const char kEdgeItemError[] = "each item must be a (src, dst, type, props_json) tuple";

// Whether obj is an instance of collections.abc.Sequence (lists and tuples
// without asking). -1 with the exception set when the check itself fails.
int is_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return 1;
  static PyObject* sequence_abc = nullptr;  // set once, under the interpreter lock; kept
  if (sequence_abc == nullptr) {
    Ref abc(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");
    if (sequence_abc == nullptr) return -1;
  }
  return PyObject_IsInstance(obj, sequence_abc);
}

// Labels: one str, or a sequence (an instance of collections.abc.Sequence
// other than a str) of str. nullopt when the object is neither (no
// exception is set; the caller raises).
std::optional<std::vector<std::string>> labels_of(PyObject* obj) {
  std::vector<std::string> out;
  if (PyUnicode_Check(obj)) {
    auto s = text_of(obj);
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(std::move(*s));
    return out;
  }
  if (is_sequence(obj) != 1) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    std::optional<std::string> s;
    if (PyUnicode_Check(item.get())) s = text_of(item.get());
    if (!s) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

PyObject* ids_to_list(const std::vector<uint64_t>& ids) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(ids[i]);
    if (v == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);  // steals v
  }
  return list.release();
}

PyObject* texts_to_list(const std::vector<std::string>& texts) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* s = text_object(texts[i]);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list.release();
}

PyObject* id_to_py(uint64_t id) { return PyLong_FromUnsignedLongLong(id); }

// A point read: the JSON text of what was found, nullopt when nothing was.
using PointRead = std::expected<std::optional<std::string>, MethodError>;

PyObject* text_or_none(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_object(*text);
}

// Items of a batch converted between two looks at signals and at the
// clock: a long list would otherwise hold the interpreter lock for seconds.
constexpr size_t kItemsPerPause = 2048;

// How long a conversion holds the interpreter lock between two releases.
// It must exceed the interpreter's switch interval (5 ms unless a program
// sets another): a thread waiting for the lock asks for it only after one
// whole interval without a switch, and a release and retake of the lock
// counts as a switch. A conversion that let go more often would keep
// resetting that wait, retaking the lock before the other thread runs, so
// on a busy machine nobody else would ever get in.
constexpr auto kHoldBetweenReleases = std::chrono::milliseconds(20);

// Every kItemsPerPause items, while a batch is converted with the lock
// held: runs the handlers of signals that came meanwhile (false, with
// their exception set, when one raised, as Ctrl-C's does: the call then
// stores nothing), and once kHoldBetweenReleases has passed, releases the
// lock for a moment, which hands it to a thread that asked for it.
class ConversionPauses {
 public:
  bool step(size_t converted) {
    if (converted % kItemsPerPause != kItemsPerPause - 1) return true;
    if (PyErr_CheckSignals() < 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_release_ < kHoldBetweenReleases) return true;
    { NoGil pause; }
    last_release_ = std::chrono::steady_clock::now();
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_release_ = std::chrono::steady_clock::now();
};

// A batch's write: add(scope, item) for each item in order, looking at the
// call's interrupt now and then; the ids the scope collects are the result.
template <typename Item, typename Add>
PyObject* write_batch(MethodCall& call, const std::vector<Item>& items,
                      std::vector<uint64_t> graph::WriteScope::*ids, Add&& add) {
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) {
        return graph::write(ctx, [&](graph::WriteScope& s) -> graph::Result<std::vector<uint64_t>> {
          (s.*ids).reserve(items.size());
          for (size_t i = 0; i < items.size(); ++i) {
            QF_TRY(graph::check_interrupt_at(ctx.interrupt(), i));
            QF_TRY(add(s, items[i]));
          }
          return s.*ids;
        });
      },
      ids_to_list);
}

// Specs of the parameter lists.
const MethodParams kAddNode{"Quilfen.add_node()", {"labels", "props"}, 2};
const MethodParams kAddNodes{"Quilfen.add_nodes()", {"items"}, 1};
const MethodParams kGetNode{"Quilfen.get_node()", {"id"}, 1};
const MethodParams kUpdateNode{"Quilfen.update_node()", {"id", "props"}, 2};
const MethodParams kDeleteNode{"Quilfen.delete_node()", {"id"}, 1};
const MethodParams kNodeLabels{"Quilfen.node_labels()", {"id"}, 1};
const MethodParams kAddLabel{"Quilfen.add_label()", {"id", "label"}, 2};
const MethodParams kRemoveLabel{"Quilfen.remove_label()", {"id", "label"}, 2};
const MethodParams kAddEdge{"Quilfen.add_edge()", {"src", "dst", "etype", "props"}, 4};
const MethodParams kAddEdges{"Quilfen.add_edges()", {"items"}, 1};
const MethodParams kGetEdge{"Quilfen.get_edge()", {"id"}, 1};
const MethodParams kUpdateEdge{"Quilfen.update_edge()", {"id", "props"}, 2};
const MethodParams kDeleteEdge{"Quilfen.delete_edge()", {"id"}, 1};

}  // namespace

PyObject* method_add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  MethodCall call(kAddNode, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  const ArgSlots& a = call.args();
  auto props_text = to_text(a[1], "props");
  if (!props_text) return nullptr;
  auto props = check_props_object(*props_text);
  if (!props) return nullptr;
  auto labels = labels_of(a[0]);
  if (!labels) return value_error(kLabelsError);
  return run_write_method(
      call,
      [&](graph::WriteScope& s) -> graph::Result<uint64_t> {
        QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(s.store(), s.txn, *labels, *props));
        s.node_created(id);
        return id;
      },
      id_to_py);
}

PyObject* method_add_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  MethodCall call(kAddNodes, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  const ArgSlots& a = call.args();
  struct Item {
    std::vector<std::string> labels;
    Value props;
  };
  std::vector<Item> items;
  Ref it(PyObject_GetIter(a[0]));
  if (!it) return nullptr;
  ConversionPauses pauses;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!pauses.step(items.size())) return nullptr;
    PyObject* tuple = item.get();
    bool ok = PyTuple_Check(tuple) && PyTuple_Size(tuple) == 2 &&
              PyUnicode_Check(PyTuple_GetItem(tuple, 1));
    if (!ok) return value_error(kNodeItemError);
    auto labels = labels_of(PyTuple_GetItem(tuple, 0));
    if (!labels) return value_error(kLabelsError);
    auto text = text_of(PyTuple_GetItem(tuple, 1));
    if (!text) return nullptr;
    auto props = check_props_object(*text);
    if (!props) return nullptr;
    items.push_back(Item{std::move(*labels), std::move(*props)});
  }
  if (PyErr_Occurred()) return nullptr;
  return write_batch(call, items, &graph::WriteScope::created_node_ids,
                     [](graph::WriteScope& s, const Item& item) -> graph::Result<void> {
                       QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(s.store(), s.txn,
                                                                         item.labels, item.props));
                       s.node_created(id);
                       return {};
                     });
}

PyObject* method_get_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  MethodCall call(kGetNode, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto id = to_u64(call.args()[0], "id");
  if (!id) return nullptr;
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) -> PointRead {
        auto rec = node::get_node(*ctx.graph().store, *id);
        if (!rec) return std::unexpected(MethodError::from(rec.error()));
        if (!rec->has_value()) return std::optional<std::string>();
        auto text = msgpack::blob_to_json((*rec)->props);
        if (!text) return std::unexpected(MethodError::runtime(std::move(text.error())));
        return std::optional<std::string>(std::move(*text));
      },
      text_or_none);
}

PyObject* method_node_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  MethodCall call(kNodeLabels, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto id = to_u64(call.args()[0], "id");
  if (!id) return nullptr;
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) {
        return node::node_labels(*ctx.graph().store, *id);
      },
      texts_to_list);
}

PyObject* method_get_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  MethodCall call(kGetEdge, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto id = to_u64(call.args()[0], "id");
  if (!id) return nullptr;
  return run_method(
      call,
      [&](const graph::StatementContext& ctx) -> PointRead {
        const graph::GraphStore& store = *ctx.graph().store;
        auto rec = node::get_edge(store, *id);
        if (!rec) return std::unexpected(MethodError::from(rec.error()));
        if (!rec->has_value()) return std::optional<std::string>();
        const graph::EdgeRecord& e = **rec;
        auto type = store.type_name(e.edge_type);
        if (!type) return std::unexpected(MethodError::from(type.error()));
        // The members in byte order of their names: dst, props, src, type.
        std::string out;
        out.reserve(std::max<size_t>(128, e.props.size() + e.props.size() / 4 + 64));
        out.append("{\"dst\":").append(std::to_string(e.dst)).append(",\"props\":");
        auto props = msgpack::append_blob_json(e.props, out);
        if (!props) return std::unexpected(MethodError::runtime(std::move(props.error())));
        out.append(",\"src\":").append(std::to_string(e.src)).append(",\"type\":");
        json::write_string(type->value_or(std::string()), out);
        out.push_back('}');
        return std::optional<std::string>(std::move(out));
      },
      text_or_none);
}

namespace {

// update_node and update_edge: replace the properties, then note the one
// changed node or edge.
PyObject* props_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       bool on_node) {
  MethodCall call(on_node ? kUpdateNode : kUpdateEdge, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  const ArgSlots& a = call.args();
  auto id = to_u64(a[0], "id");
  if (!id) return nullptr;
  auto text = to_text(a[1], "props");
  if (!text) return nullptr;
  auto props = check_props_object(*text);
  if (!props) return nullptr;
  return run_write_method(call, [&](graph::WriteScope& s) -> graph::Result<void> {
    if (on_node) {
      QF_TRY(txn::update_node(s.store(), s.txn, *id, *props));
      s.node_updated(*id);
    } else {
      QF_TRY(txn::update_edge(s.store(), s.txn, *id, *props));
      s.edge_updated(*id);
    }
    return {};
  });
}

}  // namespace

PyObject* method_update_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return props_update(self, args, nargs, kwnames, true);
}

PyObject* method_update_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return props_update(self, args, nargs, kwnames, false);
}

namespace {

// delete_node and delete_edge: one id, one write that reports what it removed.
PyObject* delete_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       bool on_node) {
  MethodCall call(on_node ? kDeleteNode : kDeleteEdge, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  auto id = to_u64(call.args()[0], "id");
  if (!id) return nullptr;
  return run_write_method(call, [&](graph::WriteScope& s) -> graph::Result<void> {
    if (on_node) {
      QF_TRY(node::delete_node(s.store(), s.txn, *id));
      s.node_deleted();  // even for an absent node: no cache is trusted after it
      return {};
    }
    QF_ASSIGN_OR_RETURN(auto removed, node::delete_edge(s.store(), s.txn, *id));
    if (removed) {
      s.edge_removed(removed->first, removed->second);
    } else {
      s.other_change();  // an absent edge still counts as one write
    }
    return {};
  });
}

}  // namespace

PyObject* method_delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return delete_by_id(self, args, nargs, kwnames, true);
}

PyObject* method_delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return delete_by_id(self, args, nargs, kwnames, false);
}

namespace {

PyObject* label_change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       bool add) {
  MethodCall call(add ? kAddLabel : kRemoveLabel, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  const ArgSlots& a = call.args();
  auto id = to_u64(a[0], "id");
  if (!id) return nullptr;
  auto label = to_text(a[1], "label");
  if (!label) return nullptr;
  return run_write_method(call, [&](graph::WriteScope& s) -> graph::Result<void> {
    QF_TRY(add ? node::add_label(s.store(), s.txn, *id, *label)
               : node::remove_label(s.store(), s.txn, *id, *label));
    s.other_change();
    return {};
  });
}

}  // namespace

PyObject* method_add_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return label_change(self, args, nargs, kwnames, true);
}

PyObject* method_remove_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return label_change(self, args, nargs, kwnames, false);
}

PyObject* method_add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  MethodCall call(kAddEdge, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  const ArgSlots& a = call.args();
  auto src = to_u64(a[0], "src");
  if (!src) return nullptr;
  auto dst = to_u64(a[1], "dst");
  if (!dst) return nullptr;
  auto etype = to_text(a[2], "etype");
  if (!etype) return nullptr;
  auto text = to_text(a[3], "props");
  if (!text) return nullptr;
  auto props = check_props_object(*text);
  if (!props) return nullptr;
  return run_write_method(
      call,
      [&](graph::WriteScope& s) -> graph::Result<uint64_t> {
        QF_ASSIGN_OR_RETURN(uint64_t id,
                            txn::create_edge(s.store(), s.txn, *src, *dst, *etype, *props));
        s.edge_created(id, *src, *dst);
        return id;
      },
      id_to_py);
}

PyObject* method_add_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  MethodCall call(kAddEdges, self, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  const ArgSlots& a = call.args();
  struct Item {
    uint64_t src, dst;
    std::string type;
    Value props;
  };
  std::vector<Item> items;
  Ref it(PyObject_GetIter(a[0]));
  if (!it) return nullptr;
  ConversionPauses pauses;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!pauses.step(items.size())) return nullptr;
    PyObject* tuple = item.get();
    std::optional<uint64_t> src, dst;
    std::optional<std::string> type, text;
    if (PyTuple_Check(tuple) && PyTuple_Size(tuple) == 4) {
      src = u64_of(PyTuple_GetItem(tuple, 0));
      if (src) dst = u64_of(PyTuple_GetItem(tuple, 1));
      if (dst && PyUnicode_Check(PyTuple_GetItem(tuple, 2)))
        type = text_of(PyTuple_GetItem(tuple, 2));
      if (type && PyUnicode_Check(PyTuple_GetItem(tuple, 3)))
        text = text_of(PyTuple_GetItem(tuple, 3));
    }
    if (!text) {
      PyErr_Clear();
      return value_error(kEdgeItemError);
    }
    auto props = check_props_object(*text);
    if (!props) return nullptr;
    items.push_back(Item{*src, *dst, std::move(*type), std::move(*props)});
  }
  if (PyErr_Occurred()) return nullptr;
  return write_batch(call, items, &graph::WriteScope::created_edge_ids,
                     [](graph::WriteScope& s, const Item& item) -> graph::Result<void> {
                       QF_ASSIGN_OR_RETURN(uint64_t id,
                                           txn::create_edge(s.store(), s.txn, item.src, item.dst,
                                                            item.type, item.props));
                       s.edge_created(id, item.src, item.dst);
                       return {};
                     });
}

}  // namespace quilfen::bindings
