// Full-text index storage and management.
//
// A full-text index covers one node label and one property: every node
// with the label whose property holds a JSON string is indexed under the
// terms of that string (text/tokenize.h). Stored layout (ids in text keys in
// decimal, in fixed keys big-endian):
//   meta          "fts_meta:node:l:<label>:p:<prop>"  -> 1 byte, the language
//                 tag; the index exists exactly when this key does
//   meta          "fts_stats:node:l:<label>:p:<prop>:N" and ":sum_dl" -> u64
//                 big-endian: indexed documents and the sum of their lengths
//   fts_postings  label u32, prop u32, term bytes -> duplicate values of
//                 12 bytes: node u64, term frequency u32 (sorted, so by node)
//   fts_docs      label u32, prop u32, node u64 -> document length u32
// A node has a document-length record exactly when it carries the label,
// its property is a string, and the string yields at least one term; it
// then has one posting per term. ":N" counts the records, ":sum_dl" sums
// them. Stored values of the wrong size are corrupt-storage errors.
//
// Inside a write transaction the documents added to an index wait in the
// store's memory (a GraphStore::Deferred per index: postings by term,
// document lengths, counters) and are written just before the commit, or
// before anything in the transaction reads or deletes them; the stored
// bytes are those of writing each at once.
//
// Create and drop are complete writes through graph::write (they change no
// entity and publish nothing); their _in forms run inside a write that is
// already running, through its scope. The reads open their own read transaction,
// or take the caller's in their _in forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/node_indexes.h"
#include "graph/store.h"
#include "lmdb/txn.h"
#include "text/bm25.h"
#include "text/language.h"
#include "text/tokenize.h"

namespace quilfen::graph {
struct WriteScope;
}  // namespace quilfen::graph

namespace quilfen::fts {

using graph::Graph;
using graph::GraphStore;
using graph::Result;
using text::Language;

struct TextIndexInfo {
  std::string label;
  std::string property;
  Language language = Language::English;
  bool operator==(const TextIndexInfo&) const = default;
};

enum class Counter { Documents, LengthSum };

// Keys and values of the layout above.
std::string marker_key(uint32_t label, uint32_t prop);
std::string stats_key(uint32_t label, uint32_t prop, Counter which);
graph::FixedKey<16> doc_key(uint32_t label, uint32_t prop, uint64_t node);
std::array<char, 12> posting_value(uint64_t node, uint32_t tf);

struct IndexStats {
  uint64_t documents = 0;
  uint64_t length_sum = 0;
};
Result<IndexStats> read_stats(const GraphStore& store, const lmdb::Txn& txn, uint32_t label,
                              uint32_t prop);

// Index management (each one write; see the top of this file).
// Creating an index that exists changes nothing, its language included.
Result<void> create_text_index(Graph& g, std::string_view label, std::string_view property,
                               Language language);
// Dropping an index that does not exist succeeds.
Result<void> drop_text_index(Graph& g, std::string_view label, std::string_view property);
// The same inside a running write (a statement's), through its scope; the
// back-fill of a new index stops when `interrupt` (the statement's; null:
// none) is asked to.
Result<void> create_text_index_in(graph::WriteScope& scope, std::string_view label,
                                  std::string_view property, Language language,
                                  base::Interrupt* interrupt);
Result<void> drop_text_index_in(graph::WriteScope& scope, std::string_view label,
                                std::string_view property);

// Whether the index exists; unknown names give false and create nothing.
Result<bool> has_text_index(const GraphStore& store, std::string_view label,
                            std::string_view property);
Result<bool> has_text_index_in(const GraphStore& store, const lmdb::Txn& txn,
                               std::string_view label, std::string_view property);

// Every index whose marker parses and whose ids have names, in the byte
// order of the marker keys (label 10 before label 2).
Result<std::vector<TextIndexInfo>> list_text_indexes(const GraphStore& store);
Result<std::vector<TextIndexInfo>> list_text_indexes_in(const GraphStore& store,
                                                        const lmdb::Txn& txn);

// The property ids indexed under a label, in key order.
Result<std::vector<uint32_t>> text_indexed_props(const GraphStore& store, const lmdb::Txn& txn,
                                                 uint32_t label);
// The index's language (English when the marker is absent or empty).
Result<Language> index_language(const GraphStore& store, const lmdb::Txn& txn, uint32_t label,
                                uint32_t prop);

// A node's document length; nullopt when it has none or a name is unknown.
Result<std::optional<uint32_t>> doc_length(const GraphStore& store, std::string_view label,
                                           std::string_view property, uint64_t node);
Result<std::optional<uint32_t>> doc_length_in(const GraphStore& store, const lmdb::Txn& txn,
                                              uint32_t label, uint32_t prop, uint64_t node);

// The postings of a term in ascending node order; empty when the term or a
// name is unknown.
Result<std::vector<text::Posting>> postings(const GraphStore& store, std::string_view label,
                                            std::string_view property, std::string_view term);
Result<std::vector<text::Posting>> postings_in(const GraphStore& store, const lmdb::Txn& txn,
                                               uint32_t label, uint32_t prop,
                                               std::string_view term);

// Node maintenance of one index inside the caller's write transaction.
// add_document stores the document of a text with at least one term and
// counts it (in memory until the commit, see the top of this file);
// remove_document removes the document the text made, when it was counted.
Result<void> add_document(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                          uint32_t prop, uint64_t node, std::string_view text);
Result<void> remove_document(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                             uint32_t prop, uint64_t node, std::string_view text,
                             Language language);

// The full-text indexes' part of every node write (fts_node_index.cc).
extern const node_indexes::NodeIndexKind kTextNodeIndex;

}  // namespace quilfen::fts
