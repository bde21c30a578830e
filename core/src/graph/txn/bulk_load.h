// BulkLoader: many new nodes and edges inside one write transaction.
//
// A bulk load (COPY FROM, IMPORT DATABASE) creates entities at a rate where
// the per-entity work of txn::create_edge dominates: two endpoint reads,
// four scattered puts into B-trees (edge record, type index, both adjacency
// lists) and a counter update for every edge. The loader keeps the result
// identical to a sequence of create_node / create_edge calls but
//   - remembers the endpoints it has already seen exist and the type ids
//     it has already resolved;
//   - appends the edge records (their ids only grow);
//   - buffers the type-index and adjacency entries of up to kEdgeChunk
//     edges and writes them sorted by key, a group of duplicates of one key
//     with one put, so the B-trees are walked in order;
//   - adds the type counters once per chunk.
// Memory stays bounded by the chunk, whatever the number of edges.
//
// Nodes of labels with neither declared property indexes or constraints
// nor full-text indexes (the usual case) get the same treatment: the
// record is appended, and their label-index and property-index entries
// (one per indexable property) are buffered and written sorted, with the
// label counters added once per chunk. A node with any other label goes
// through txn::create_node unchanged, which checks constraints and keeps
// the full-text index; those checks read only entries of their own labels,
// never the buffered ones.
//
// Publication: finish() records the whole load in the scope as one bulk
// change (ChangeRecord::bulk_created), which invalidates the column caches
// and marks the change log full instead of listing every id. loaded() then
// tells the snapshot refresh what the load created, so that it can add
// just that to the published snapshot.
// A failed add or finish leaves the transaction in an unknown state: the
// caller's write must fail (graph::write then aborts it).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/keys.h"
#include "graph/snapshots.h"
#include "graph/write.h"
#include "json/value.h"

namespace quilfen::txn {

class BulkLoader {
 public:
  // Edges buffered before their index and adjacency entries are written
  // (nodes buffer a few chunks' worth of entries).
  static constexpr size_t kEdgeChunk = size_t{1} << 20;

  // Chunks of at least this many edges sort their adjacency rows on helper
  // threads; below it a thread costs more than the sort.
  static constexpr size_t kSortBesideMin = 16384;

  // `interrupt` is the statement's (null: none): a load asked to stop fails
  // with GraphError::interrupted() at its next batch of puts.
  BulkLoader(graph::WriteScope& scope, base::Interrupt* interrupt, size_t edge_chunk = kEdgeChunk,
             size_t sort_beside_min = kSortBesideMin);
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;

  // As txn::create_node; returns the new id.
  graph::Result<uint64_t> add_node(std::span<const std::string> labels, const Value& props);
  // As txn::create_edge: fails with node_not_found when an endpoint does
  // not exist (in storage or among this transaction's writes).
  graph::Result<uint64_t> add_edge(uint64_t src, uint64_t dst, std::string_view type,
                                   const Value& props);
  // Writes what is buffered and records the load in the scope. Call once,
  // after the last add.
  graph::Result<void> finish();

  // What the load created and the data versions around it; valid after a
  // successful finish() of a load that was the only change of its write.
  const graph::LoadedRange& loaded() const { return loaded_; }

  uint64_t nodes_added() const { return nodes_; }
  uint64_t edges_added() const { return edges_; }
  // How often one of the buffers grew: at most a few times per buffer over
  // a whole load, however many entities it adds.
  uint64_t buffer_growths() const { return growths_; }

 private:
  struct PendingEdge {
    uint64_t src, dst, edge;
    uint32_t type;
  };

  // A label's id and whether its nodes may take the buffered path.
  struct LabelPlan {
    uint32_t id;
    bool buffered;
  };
  // A property-index key in index_bytes_, with its first 16 bytes as two
  // big-endian words, which decide most comparisons of the sort.
  struct IndexKey {
    uint64_t head[2];
    uint32_t offset;
    uint32_t size;
  };

  graph::Result<LabelPlan> label_plan(const std::string& name);
  graph::Result<uint32_t> prop_key_id(const std::string& name);
  graph::Result<void> flush_nodes();
  graph::Result<void> check_node(uint64_t id);
  graph::Result<uint32_t> type_id(std::string_view type);
  graph::Result<void> flush_edges();
  // Fills rows with the pending edges' rows of one direction (out: keyed
  // by source, in: keyed by target) in byte order; ends is scratch. Reads
  // only pending_, so both directions may be sorted at once.
  void sort_adjacency(bool outgoing, std::vector<std::array<char, 28>>& rows,
                      std::vector<uint32_t>& ends) const;

  graph::WriteScope& scope_;
  const graph::GraphStore& store_;
  base::Interrupt* interrupt_;
  size_t edge_chunk_;
  size_t sort_beside_min_;
  uint64_t nodes_ = 0;
  graph::LoadedRange loaded_;
  uint64_t changes_before_ = 0;
  uint64_t edges_ = 0;
  uint64_t growths_ = 0;
  // Node ids below known_limit_ whose existence was checked (one bit each).
  std::vector<uint64_t> known_;
  uint64_t known_limit_ = 0;
  bool known_ready_ = false;
  std::unordered_map<std::string, uint32_t> type_ids_;
  std::string last_type_;
  uint32_t last_type_id_ = 0;
  bool has_last_type_ = false;
  std::string empty_props_blob_;
  std::string record_bytes_;
  // The "next_edge_id" counter while edges are added: read at the first,
  // stored back at every flush and at finish (nothing else in the
  // transaction takes relationship ids meanwhile).
  uint64_t next_edge_ = 0;
  bool next_edge_ready_ = false;
  std::vector<PendingEdge> pending_;
  // Sort buffers of a flush, kept for the next one (a load would otherwise
  // free and take back tens of megabytes per chunk).
  std::vector<graph::FixedKey<12>> type_keys_;
  // Per direction: [0] outgoing, [1] incoming.
  std::array<std::vector<std::array<char, 28>>, 2> adjacency_rows_;
  std::array<std::vector<uint32_t>, 2> key_ends_;
  std::unordered_map<uint32_t, int64_t> type_counts_;
  // Buffered node entries.
  std::unordered_map<std::string, LabelPlan> labels_;
  std::unordered_map<std::string, uint32_t> prop_ids_;
  std::vector<uint32_t> row_labels_;
  std::vector<graph::FixedKey<12>> label_keys_;
  std::vector<char> index_bytes_;
  std::vector<IndexKey> index_keys_;
  std::unordered_map<uint32_t, int64_t> label_counts_;
  // Buffered rows with a label, counted at the flush.
  int64_t labelled_ = 0;
};

}  // namespace quilfen::txn
