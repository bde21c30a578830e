// Setting properties of many nodes or relationships one after another inside
// one write transaction: a SET clause over the rows of a scan.
//
// PropertyWriter::set stores what txn::set_node_properties stores, and
// set_edge what txn::set_edge_properties stores, and where they can they
// get there cheaply: when every change is a scalar and nothing is declared
// over the entity (no index, constraint or full-text index of a label of
// the node, no index or constraint of the relationship's type), the stored
// property bytes are patched (one merge of the stored entries with the
// changes, so the cost grows with their sum) instead of being decoded,
// changed and encoded again, and the record is rewritten through a cursor
// already on its key. For a node only the index entries of the changed keys
// move, gathered in the transaction and written in key order in batches (a
// deferred write of the store: whatever reads or deletes entries, and the
// commit, writes them first). Everything else goes to set_node_properties
// or set_edge_properties.
//
// A writer lives for one clause. What it learns of a label or a type
// (whether it declares anything) holds while it lives: no statement
// declares indexes or constraints while it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/records.h"
#include "graph/store.h"
#include "graph/txn/txn.h"
#include "lmdb/txn.h"

namespace quilfen::txn {

class PropertyWriter {
 public:
  PropertyWriter(const GraphStore& store, lmdb::WriteTxn& txn) : store_(store), txn_(txn) {}
  PropertyWriter(const PropertyWriter&) = delete;
  PropertyWriter& operator=(const PropertyWriter&) = delete;

  // Applies the changes to the node (as set_node_properties does); false
  // when there is no such node. With `updated`, it receives the stored
  // property object and the label names, as set_node_properties returns
  // them.
  Result<bool> set(uint64_t id, PropertyChanges changes, UpdatedNode* updated);

  // The stored record of a node, decoded (nullptr: no such node), read
  // through the cursor the next set() uses: reading the node a row is about
  // to change leaves the cursor on its key. The record lives until the next
  // call; set() of the same node right after it uses it instead of reading
  // and decoding the record again.
  Result<const graph::NodeRecord*> node(uint64_t id);

  // Applies the changes to the relationship (as set_edge_properties does);
  // false when there is no such relationship. With `updated`, it receives
  // the stored property object.
  Result<bool> set_edge(uint64_t id, PropertyChanges changes, Value* updated);

  // Forgets the records node() and edge() kept: the caller writes records
  // by another way (a label).
  void forget_reads() {
    read_node_.reset();
    read_edge_.reset();
  }

  // The stored record of a relationship, decoded (nullptr: no such
  // relationship), read as node() reads a node's. The record lives until
  // the next call; set_edge of the same relationship right after it uses it
  // instead of reading and decoding the record again.
  Result<const graph::EdgeRecord*> edge(uint64_t id);

  // Whether no relationship type declares a property index or constraint.
  Result<bool> edge_types_declare_nothing();
  // Whether no node label declares a property index or constraint (their
  // full-text and vector indexes aside: neither makes one node's write
  // depend on another's).
  Result<bool> node_labels_declare_nothing();

 private:
  // One change as patched: its key and the stored bytes of its value
  // before and after (empty: no value).
  struct Patch {
    std::string key;
    std::string before;
    std::string after;
  };

  // Whether the catalog holds no key under the prefix.
  Result<bool> catalog_holds_none(std::string_view prefix);
  Result<bool> set_in_general(uint64_t id, PropertyChanges changes, UpdatedNode* updated);
  // Patches blob_ with every change, one patch per key into patches_; false
  // when the stored bytes are not in the form the encoder writes (nothing is
  // written then).
  bool patch_all(const PropertyChanges& changes);
  // patch_all of one change, without listing the stored entries.
  bool patch_one(std::string_view name, const Value& value);
  Result<bool> set_edge_in_general(uint64_t id, PropertyChanges changes, Value* updated);
  Result<bool> label_declares_nothing(uint32_t label);
  // Whether the type declares no index or constraint and has its name (a
  // type without one is left to the general path, which reports it).
  Result<bool> type_declares_nothing(uint32_t type);
  Result<std::optional<uint32_t>> prop_key(std::string_view name, bool create);
  Result<void> open_cursors();
  Result<void> open_edge_cursor();
  // Moves the index entries of one key from `old_bytes` to `new_bytes`
  // (encoded values; empty for none) for each of the labels.
  Result<void> move_entries(const std::vector<uint32_t>& labels, uint64_t node,
                            std::string_view key, std::string_view old_bytes,
                            std::string_view new_bytes);

  const GraphStore& store_;
  lmdb::WriteTxn& txn_;
  std::optional<lmdb::Cursor> nodes_;
  std::optional<lmdb::Cursor> edges_;
  // Whether nodes_ (edges_) stands on a record.
  bool nodes_on_ = false;
  bool edges_on_ = false;
  // The transaction's gathered index moves (see move_entries), once known.
  GraphStore::Deferred* moves_ = nullptr;
  // The records node() and edge() read last, while their cursor still
  // stands on its key and nothing was written since (set() and set_edge()
  // forget them, and so does forget_reads() before any other write).
  std::optional<uint64_t> read_node_;
  graph::NodeRecord node_rec_;
  std::optional<uint64_t> read_edge_;
  graph::EdgeRecord edge_rec_;
  std::vector<std::pair<uint32_t, bool>> plain_labels_;  // label -> declares nothing
  std::vector<std::pair<uint32_t, bool>> plain_types_;   // type -> declares nothing
  std::map<std::string, std::optional<uint32_t>, std::less<>> prop_ids_;
  graph::PropertyEntries stored_;  // the entries of the bytes being patched
  std::vector<Patch> patches_;
  std::vector<size_t> order_;  // the changes' positions in key order
  size_t patch_count_ = 0;     // patches_ in use (the rest keep their buffers)
  std::string blob_;           // the patched property bytes
  std::string scratch_;        // a patch's output before it becomes blob_
  std::string old_entry_;      // a changed value's index entries, before
  std::string new_entry_;      // and after
  std::string key_;            // an index key being built
  std::string record_;         // a record being written
};

}  // namespace quilfen::txn
