// Building a CsrSnapshot from the stored records.
//
// build_snapshot reads one consistent version of the store through a single
// read-only transaction (its own, ended before it returns, on success and
// failure; build_snapshot_in reads in the caller's, so a statement's
// snapshot shows exactly the statement's state), records that
// transaction's id as the snapshot's version, and takes no lock: writers
// are not blocked. The build is a cursor pass over "nodes" and two over
// every duplicate of "out_adj" (counting, then filling the rows in place),
// plus one pass over "edges" for the weighted form. With `threads` above 1
// each pass is cut into ranges of keys read in parallel, a range being
// filled as soon as it and the ranges before it are counted; a helper
// thread reads in its own transaction and joins only when that shows the
// same committed state (the same transaction id), so the result is always
// the one a single thread would build. Meanwhile another helper allocates
// the forward arrays and then populates the data file's map where that
// pays (lmdb/map_populate.h).
//
// `interrupt` (may be null) is that of the statement the build works for:
// every pass, and every range of a pass, looks at it as it begins and then
// every few thousand keys or records, and a build asked to stop fails with
// GraphError::interrupted(), returning nothing.
//
// Errors (no partial snapshot is ever returned):
// - LMDB failures, and keys of "nodes", "out_adj" or "edges" shorter than 8
//   bytes: GraphError::Storage;
// - an "out_adj" value of a node key that is not 20 bytes long:
//   GraphError::Corrupt "AdjEntry value is not exactly 20 bytes" (entries
//   under keys that are not nodes are skipped unchecked);
// - weighted only: an EdgeRecord that does not deserialize, with its error.
//
// Weights: the first of the properties "weight", "cost", "capacity", "cap"
// that is present decides; a number is taken as a double, any other value
// (or no such key, or properties that do not decode to an object) gives 1.0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/interrupt.h"
#include "csr/snapshot.h"
#include "graph/error.h"
#include "json/value.h"
#include "lmdb/txn.h"

namespace quilfen::graph {
class GraphStore;
}

namespace quilfen::csr {

// The weight of a relationship with the decoded property object `props`
// (the rule above).
double relationship_weight(const Value& props);

// A new snapshot of the store: unweighted, or with one weight per forward
// entry when `weighted` is set; on up to `threads` threads.
graph::Result<CsrSnapshot> build_snapshot(const graph::GraphStore& store, bool weighted,
                                          uint32_t threads = 1,
                                          base::Interrupt* interrupt = nullptr);
// The same read in `txn`: the snapshot of exactly the state txn shows.
graph::Result<CsrSnapshot> build_snapshot_in(const graph::GraphStore& store,
                                             const lmdb::ReadTxn& txn, bool weighted,
                                             uint32_t threads = 1,
                                             base::Interrupt* interrupt = nullptr);

// The ids [begin, end) that one or more bulk loads created.
struct IdSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool empty() const { return begin >= end; }
};

// `base` grown by the nodes with ids in `nodes` and the relationships with
// ids in `edges`, read in `txn`: the snapshot build_snapshot would give for
// a store holding base's state plus those entities. New node ids all lie
// above base's, so every position of base stays; new forward entries join
// their rows, which are then put in order, and the reverse rows are derived
// again. Nothing when base cannot be the state before the spans (it holds a
// node or relationship id of one of them): the caller builds in full.
// The new relationships are read, and the rows filled and sorted, on up to
// `threads` threads; helpers read in their own transactions and only when
// those show txn's state. The snapshot's reverse rows use as many.
graph::Result<std::optional<CsrSnapshot>> extend_snapshot(const CsrSnapshot& base,
                                                          const graph::GraphStore& store,
                                                          const lmdb::Txn& txn, IdSpan nodes,
                                                          IdSpan edges, uint32_t threads = 1);

// The weight of every forward entry of a snapshot being built (forward rows
// sorted, positions filled), read from the "edges" database `edges` in `txn`.
graph::Result<std::vector<double>> edge_weights(lmdb::Dbi edges, const lmdb::Txn& txn,
                                                const CsrSnapshot& snap,
                                                base::Interrupt* interrupt = nullptr);

}  // namespace quilfen::csr
