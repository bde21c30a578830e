// The full-text indexes as a kind of node index (graph/node_indexes.h): a
// node's string in each indexed property of a label is a document of that
// label's index.
#include <vector>

#include "base/try.h"
#include "graph/fts/fts_store.h"

namespace quilfen::fts {

namespace {

// One full-text index of the label and the node's string in its property.
struct TextField {
  uint32_t prop;
  const std::string* text;  // nullptr: the property holds no string
};

// The label's full-text indexes whose property has a name, with the
// node's string (if any) in each.
Result<std::vector<TextField>> text_fields(const GraphStore& store, const lmdb::Txn& txn,
                                           uint32_t label, const Value& props) {
  std::vector<TextField> out;
  QF_ASSIGN_OR_RETURN(auto ids, text_indexed_props(store, txn, label));
  for (uint32_t prop : ids) {
    QF_ASSIGN_OR_RETURN(auto name, store.prop_key_name(txn, prop));
    if (!name) continue;
    const Value* v = props.find(*name);
    out.push_back({prop, v != nullptr && v->is_string() ? &v->as_string() : nullptr});
  }
  return out;
}

Result<void> index_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label, uint64_t node,
                        const TextField& f) {
  if (f.text == nullptr) return {};
  return add_document(store, txn, label, f.prop, node, *f.text);
}

Result<void> unindex_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                          uint64_t node, const TextField& f) {
  if (f.text == nullptr) return {};
  QF_ASSIGN_OR_RETURN(auto language, index_language(store, txn, label, f.prop));
  return remove_document(store, txn, label, f.prop, node, *f.text, language);
}

Result<void> index_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                             std::string_view, uint64_t node_id, const Value& props) {
  QF_ASSIGN_OR_RETURN(auto fields, text_fields(store, txn, label_id, props));
  for (const TextField& f : fields) QF_TRY(index_text(store, txn, label_id, node_id, f));
  return {};
}

Result<void> unindex_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                               uint64_t node_id, const Value& props) {
  QF_ASSIGN_OR_RETURN(auto fields, text_fields(store, txn, label_id, props));
  for (const TextField& f : fields) QF_TRY(unindex_text(store, txn, label_id, node_id, f));
  return {};
}

Result<void> reindex_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                               std::string_view, uint64_t node_id, const Value& old_props,
                               const Value& new_props) {
  QF_ASSIGN_OR_RETURN(auto before, text_fields(store, txn, label_id, old_props));
  QF_ASSIGN_OR_RETURN(auto after, text_fields(store, txn, label_id, new_props));
  // Both lists name the same indexes in the same order.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const TextField& was = before[i];
    const TextField& now = after[i];
    if (was.text != nullptr && now.text != nullptr && *was.text == *now.text) continue;
    QF_TRY(unindex_text(store, txn, label_id, node_id, was));
    QF_TRY(index_text(store, txn, label_id, node_id, now));
  }
  return {};
}

Result<bool> declares_text_index(const GraphStore& store, const lmdb::Txn& txn, uint32_t label_id) {
  QF_ASSIGN_OR_RETURN(auto props, text_indexed_props(store, txn, label_id));
  return !props.empty();
}

}  // namespace

const node_indexes::NodeIndexKind kTextNodeIndex{index_node_text, unindex_node_text,
                                                 reindex_node_text, declares_text_index, nullptr};

}  // namespace quilfen::fts
