// BM25 search over the full-text indexes.
//
// text_search chooses the indexes to search from an optional label and
// property, scores each index's matching nodes with BM25 (k1 1.2, b 0.75,
// unless the options bring another scorer) using that index's own
// statistics, keeps a single index's best `limit` nodes with the WAND
// top-k loop (text/bm25.h), sums the scores of nodes found in several
// indexes (no cut-off per index then), and returns the best `limit` hits
// by descending score. A hit names the index where the node scored
// highest (the earlier one on a tie).
//
// A search asked to stop (the statement's interrupt) fails with the
// storage error GraphError::interrupted() within 64 KiB of the query's
// text split into words (text::tokenize with the interrupt), about a
// thousand query terms or merged hits, or one scored node.
//
// Each index is read in one read-only transaction (statistics, postings and
// document lengths of one committed state); writers may commit between
// two indexes. The query is tokenized with each index's language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "graph/error.h"
#include "graph/store.h"
#include "text/bm25.h"

namespace quilfen::fts {

struct TextSearchOptions {
  std::optional<std::string> label;
  std::optional<std::string> property;
  size_t limit = 10;
  const text::TextScorer* scorer = nullptr;  // nullptr: BM25 with the defaults
  // The caller's transaction: the search reads the state it sees when it is
  // a read transaction (a statement's); null or a writer's: a read
  // transaction begun for the search.
  const lmdb::Txn* txn = nullptr;
  base::Interrupt* interrupt = nullptr;  // the statement's; null: none
};

struct TextHit {
  std::string label;
  std::string property;
  uint64_t node = 0;
  float score = 0;
};

class TextSearchError {
 public:
  enum class Kind {
    Storage,
    IndexNotFound,
    NoIndexForLabel,
    NoIndexForProperty,
    NoIndexes,
    EmptyQuery
  };

  static TextSearchError storage(graph::GraphError e) {
    TextSearchError t(Kind::Storage);
    t.storage_.emplace(std::move(e));
    return t;
  }
  static TextSearchError index_not_found(std::string label, std::string property) {
    TextSearchError t(Kind::IndexNotFound);
    t.label_ = std::move(label);
    t.property_ = std::move(property);
    return t;
  }
  static TextSearchError no_index_for_label(std::string label) {
    TextSearchError t(Kind::NoIndexForLabel);
    t.label_ = std::move(label);
    return t;
  }
  static TextSearchError no_index_for_property(std::string property) {
    TextSearchError t(Kind::NoIndexForProperty);
    t.property_ = std::move(property);
    return t;
  }
  static TextSearchError no_indexes() { return TextSearchError(Kind::NoIndexes); }
  static TextSearchError empty_query() { return TextSearchError(Kind::EmptyQuery); }

  Kind kind() const { return kind_; }
  // The storage error of Kind::Storage.
  const graph::GraphError* graph_error() const { return storage_ ? &*storage_ : nullptr; }
  // "core storage error: ...", "index not found for label L and property P",
  // "no text index found for label L", "no text index found for property P",
  // "no text indexes exist in this graph", "text query must not be empty".
  std::string display() const;

 private:
  explicit TextSearchError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<graph::GraphError> storage_;
  std::string label_, property_;
};

template <typename T>
using SearchResult = std::expected<T, TextSearchError>;

SearchResult<std::vector<TextHit>> text_search(const graph::GraphStore& store,
                                               std::string_view query,
                                               const TextSearchOptions& options);

}  // namespace quilfen::fts
