/*
 * Answers a full-text query with nodes ranked by score over one or more indexes. text_search
 * settles the transaction, targets turns the optional label and property into a list of indexes,
 * and search_index scores each of them through that same transaction. The scores are then added up
 * per node, sorted and cut. Ranking within an index is left to the top-k loops, which get one
 * cursor per query term and call back for document lengths. A failure at any step, an interrupt
 * included, ends the search with a TextSearchError and no partial hits.
 */
#include "graph/fts/fts_search.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "graph/fts/fts_store.h"
#include "text/case.h"
#include "text/tokenize.h"

namespace quilfen::fts {

namespace {

using graph::GraphError;

std::unexpected<TextSearchError> storage(GraphError e) {
  return std::unexpected(TextSearchError::storage(std::move(e)));
}

// The indexes a search covers, in list order.
SearchResult<std::vector<TextIndexInfo>> targets(const graph::GraphStore& store,
                                                 const lmdb::Txn& txn, const TextSearchOptions& o) {
  // Asked first when both names are given, so that a missing pair is reported with both of them;
  // the filter below would only show an empty list.
  if (o.label && o.property) {
    auto has = has_text_index_in(store, txn, *o.label, *o.property);
    if (!has) return storage(has.error());
    if (!*has) return std::unexpected(TextSearchError::index_not_found(*o.label, *o.property));
  }
  auto all = list_text_indexes_in(store, txn);
  if (!all) return storage(all.error());
  std::vector<TextIndexInfo> out;
  // A name that is not set matches every index, so with neither set the whole list is kept.
  for (TextIndexInfo& info : *all) {
    if (o.label && info.label != *o.label) continue;
    if (o.property && info.property != *o.property) continue;
    out.push_back(std::move(info));
  }
  // With both names the index existed a moment ago; if it vanished since,
  // there is simply nothing to search.
  if (out.empty() && !(o.label && o.property)) {
    if (o.label) return std::unexpected(TextSearchError::no_index_for_label(*o.label));
    if (o.property) return std::unexpected(TextSearchError::no_index_for_property(*o.property));
    return std::unexpected(TextSearchError::no_indexes());
  }
  return out;
}

// The best k nodes of one index (every scored node without a cut-off).
SearchResult<std::vector<text::ScoredNode>> search_index(const graph::GraphStore& store,
                                                         const lmdb::Txn& txn,
                                                         const TextIndexInfo& target,
                                                         std::string_view query, bool cut_off,
                                                         size_t k, const text::TextScorer& scorer,
                                                         base::Interrupt* interrupt) {
  using Nodes = std::vector<text::ScoredNode>;
  auto has = has_text_index_in(store, txn, target.label, target.property);
  if (!has) return storage(has.error());
  if (!*has) return Nodes();  // dropped since the listing
  auto label = store.label_id(txn, target.label);
  if (!label) return storage(label.error());
  // The index was just found under these names, so its ids must resolve; a missing one is reported
  // as corruption, not as an empty result.
  if (!*label) return storage(GraphError::corrupt("fts_stats: label id not found"));
  auto prop = store.prop_key_id(txn, target.property);
  if (!prop) return storage(prop.error());
  if (!*prop) return storage(GraphError::corrupt("fts_stats: prop key id not found"));
  auto stats = read_stats(store, txn, **label, **prop);
  if (!stats) return storage(stats.error());
  // Also keeps the average length below from dividing by zero.
  if (stats->documents == 0) return Nodes();

  const std::optional<text::TermCounts> split = text::tokenize(query, target.language, interrupt);
  if (!split) return storage(GraphError::interrupted());
  const text::TermCounts& terms = *split;
  std::vector<text::TermCursor> cursors;
  size_t step = 0;
  for (const auto& [term, qtf] : terms) {
    if (auto ok = graph::check_interrupt_at(interrupt, step++); !ok)
      return storage(std::move(ok.error()));
    auto p = postings_in(store, txn, **label, **prop, term);
    if (!p) return storage(p.error());
    // A term without postings adds no score, so it gets no cursor.
    if (p->empty()) continue;
    text::TermCursor c;
    uint32_t max_tf = 0;
    for (const text::Posting& x : *p) max_tf = std::max(max_tf, x.tf);
    c.qtf = static_cast<float>(qtf);
    // The posting count serves as the term's document frequency. It and max_tf must be taken
    // before the postings are moved into the cursor.
    c.idf = scorer.idf(stats->documents, p->size());
    // The most this term can add to a node's score, from its highest frequency in any posting. It
    // is scaled by qtf: a term counted twice in the query has twice the bound.
    c.bound = scorer.upper_bound(c.idf, max_tf) * c.qtf;
    c.postings = std::move(*p);
    cursors.push_back(std::move(c));
  }
  // Reached when the query yields no terms or none of them occurs in this index: no hits, not an
  // error.
  if (cursors.empty()) return Nodes();
  // For example, 4 documents with a length sum of 30 give 7.5.
  const float avgdl = static_cast<float>(stats->length_sum) / static_cast<float>(stats->documents);

  // The callback can only return false, so the reason is kept here for the caller.
  std::optional<GraphError> failure;
  // Every scored node asks its length: the scoring loops stop here. Each
  // asks, since the steps between two scored nodes can cost as much as a
  // sort of every query term's cursor.
  const text::DocLengthFn doc_length = [&](uint64_t node, uint32_t& dl) {
    if (base::interrupted(interrupt)) {
      failure.emplace(GraphError::interrupted());
      return false;
    }
    auto r = doc_length_in(store, txn, **label, **prop, node);
    if (!r) {
      failure.emplace(std::move(r.error()));
      return false;
    }
    dl = r->value_or(0);  // gone since the postings were written: length 0
    return true;
  };
  auto top = cut_off ? text::wand_top_k(cursors, k, scorer, avgdl, doc_length)
                     : text::exhaustive_top_k(cursors, std::numeric_limits<size_t>::max(), scorer,
                                              avgdl, doc_length);
  // failure is read unchecked: an empty result must mean that doc_length returned false, which
  // sets failure first.
  if (!top) return storage(std::move(*failure));
  return std::move(*top);
}

}  // namespace

std::string TextSearchError::display() const {
  switch (kind_) {
    // storage_ is set whenever the kind is Storage, by the factory that makes it.
    case Kind::Storage: return "core storage error: " + storage_->to_string();
    case Kind::IndexNotFound:
      return "index not found for label " + label_ + " and property " + property_;
    case Kind::NoIndexForLabel: return "no text index found for label " + label_;
    case Kind::NoIndexForProperty: return "no text index found for property " + property_;
    case Kind::NoIndexes: return "no text indexes exist in this graph";
    case Kind::EmptyQuery: return "text query must not be empty";
  }
  return {};
}

SearchResult<std::vector<TextHit>> text_search(const graph::GraphStore& store,
                                               std::string_view query,
                                               const TextSearchOptions& options) {
  // Refused before any transaction is needed.
  if (text::trim_white_space(query).empty()) return std::unexpected(TextSearchError::empty_query());
  const text::Bm25 bm25;
  const text::TextScorer& scorer = options.scorer ? *options.scorer : bm25;
  // Declared at this level so that a transaction begun for the search lasts until the hits are
  // built.
  std::optional<lmdb::ReadTxn> own;
  auto read = store.read_in(options.txn, own);
  if (!read) return storage(std::move(read.error()));
  auto list = targets(store, **read, options);
  if (!list) return std::unexpected(std::move(list.error()));

  // A node's running total over the indexes. best starts at minus infinity so that even a zero or
  // negative score from a custom scorer claims a target.
  struct Merged {
    float sum = 0;
    float best = -std::numeric_limits<float>::infinity();
    size_t best_target = 0;
  };
  std::unordered_map<uint64_t, Merged> merged;
  // One index stops at the limit; several are merged whole, then cut.
  const bool cut_off = list->size() == 1;
  // Cutting each of several indexes early could lose a winner: with limit 1 and scores x 5, y 4 in
  // one index and z 5, y 4 in another, y wins with 8 though it leads in neither.
  for (size_t i = 0; i < list->size(); ++i) {
    auto nodes = search_index(store, **read, (*list)[i], query, cut_off, options.limit, scorer,
                              options.interrupt);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    size_t step = 0;
    for (const text::ScoredNode& n : *nodes) {
      if (auto ok = graph::check_interrupt_at(options.interrupt, step++); !ok)
        return storage(ok.error());
      Merged& m = merged[n.node];
      m.sum += n.score;
      // Strictly greater, so a tie keeps the earlier index. Scores 2 in index 0 and 3 in index 1
      // give sum 5 and best_target 1.
      if (n.score > m.best) {
        m.best = n.score;
        m.best_target = i;
      }
    }
  }
  std::vector<TextHit> hits;
  hits.reserve(merged.size());
  for (const auto& [node, m] : merged) {
    const TextIndexInfo& t = (*list)[m.best_target];
    hits.push_back({t.label, t.property, node, m.sum});
  }
  // Equal scores come out by node id, which the hash map would not give.
  std::sort(hits.begin(), hits.end(), [](const TextHit& a, const TextHit& b) {
    return a.score != b.score ? a.score > b.score : a.node < b.node;
  });
  // The test matters: resize on a shorter list would pad it with empty hits.
  if (hits.size() > options.limit) hits.resize(options.limit);
  return hits;
}

}  // namespace quilfen::fts
