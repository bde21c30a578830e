// Setting properties of many nodes one after another inside one write
// transaction: a SET clause over the rows of a scan.
//
// NodePropertyWriter::set stores what txn::set_node_properties stores, and
// where it can it gets there cheaply: when every change is a scalar and no
// label of the node declares an index, a constraint or a full-text index,
// the stored property bytes are patched (one merge of the stored entries
// with the changes, so the cost grows with their sum) instead of being
// decoded, changed and encoded again, the record is rewritten through a
// cursor already on its key, and only the index entries of the changed keys
// move, through a cursor that stays near them while the keys ascend (a scan
// visits nodes in id order). Everything else goes to set_node_properties.
//
// A writer lives for one clause. What it learns of a label (whether it
// declares anything) holds while it lives: no statement declares indexes
// or constraints while it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/store.h"
#include "graph/txn/txn.h"
#include "lmdb/txn.h"

namespace quilfen::txn {

class NodePropertyWriter {
 public:
  NodePropertyWriter(const GraphStore& store, lmdb::WriteTxn& txn) : store_(store), txn_(txn) {}
  NodePropertyWriter(const NodePropertyWriter&) = delete;
  NodePropertyWriter& operator=(const NodePropertyWriter&) = delete;

  // Applies the changes to the node (as set_node_properties does); false
  // when there is no such node. With `updated`, it receives the stored
  // property object and the label names, as set_node_properties returns
  // them.
  Result<bool> set(uint64_t id, PropertyChanges changes, UpdatedNode* updated);

  // The stored record of a node (nullopt: no such node), read through the
  // cursor the next set() uses: reading the node a row is about to change
  // leaves the cursor on its key. The bytes live until the next write.
  Result<std::optional<std::string_view>> record(uint64_t id);

 private:
  // One change as patched: its key and the stored bytes of its value
  // before and after (empty: no value).
  struct Patch {
    std::string key;
    std::string before;
    std::string after;
  };

  Result<bool> set_in_general(uint64_t id, PropertyChanges changes, UpdatedNode* updated);
  // Patches blob_ with every change, one patch per key into patches_; false
  // when the stored bytes are not in the form the encoder writes (nothing is
  // written then).
  bool patch_all(const PropertyChanges& changes);
  Result<bool> label_declares_nothing(uint32_t label);
  Result<std::optional<uint32_t>> prop_key(std::string_view name, bool create);
  Result<void> open_cursors();
  // Moves the index entries of one key from `old_bytes` to `new_bytes`
  // (encoded values; empty for none) for each of the labels.
  Result<void> move_entries(const std::vector<uint32_t>& labels, uint64_t node,
                            std::string_view key, std::string_view old_bytes,
                            std::string_view new_bytes);

  const GraphStore& store_;
  lmdb::WriteTxn& txn_;
  std::optional<lmdb::Cursor> nodes_;
  std::optional<lmdb::Cursor> index_;
  std::vector<std::pair<uint32_t, bool>> plain_labels_;  // label -> declares nothing
  std::map<std::string, std::optional<uint32_t>, std::less<>> prop_ids_;
  std::vector<Patch> patches_;
  std::vector<size_t> order_;  // the changes' positions in key order
  size_t patch_count_ = 0;     // patches_ in use (the rest keep their buffers)
  std::string blob_;           // the patched property bytes
  std::string scratch_;        // a patch's output before it becomes blob_
  std::string key_;            // an index key being built
};

}  // namespace quilfen::txn
