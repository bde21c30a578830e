#include "graph/fts/fts_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/huge_pages.h"
#include "base/try.h"
#include "graph/index/index.h"
#include "graph/records.h"
#include "graph/write.h"

namespace quilfen::fts {

using graph::GraphError;
using graph::storage_failure;

namespace {

constexpr std::string_view kMarkerPrefix = "fts_meta:node:l:";
constexpr size_t kPostingBytes = 12;

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

const char* wrong_stats_size(Counter which) {
  return which == Counter::Documents ? "fts stats n: wrong byte length"
                                     : "fts stats sum_dl: wrong byte length";
}

// The counters of a write transaction live in the store's memory until the
// commit (GraphStore::write_counter); what is stored is checked here.
Result<uint64_t> read_counter(const GraphStore& store, const lmdb::Txn& txn, uint32_t label,
                              uint32_t prop, Counter which) {
  const std::string key = stats_key(label, prop, which);
  if (auto cached = store.cached_counter(txn, key)) return *cached;
  auto v = txn.get(store.meta, key);
  if (!v) return storage_failure(v.error());
  if (!*v) return uint64_t{0};
  if ((*v)->size() != 8) return std::unexpected(GraphError::corrupt(wrong_stats_size(which)));
  return graph::get_be64((*v)->data());
}

Result<void> write_counter(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                           uint32_t prop, Counter which, uint64_t value) {
  return store.write_counter(txn, stats_key(label, prop, which), value);
}

// Takes one document of length dl off the index's counters, neither going
// below 0.
Result<void> uncount_document(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                              uint32_t prop, uint64_t dl) {
  QF_ASSIGN_OR_RETURN(IndexStats s, read_stats(store, txn, label, prop));
  s.documents = s.documents > 0 ? s.documents - 1 : 0;
  s.length_sum = s.length_sum > dl ? s.length_sum - dl : 0;
  QF_TRY(write_counter(store, txn, label, prop, Counter::Documents, s.documents));
  return write_counter(store, txn, label, prop, Counter::LengthSum, s.length_sum);
}

// Both ids of an index without creating them; nullopt when one is unknown.
Result<std::optional<std::pair<uint32_t, uint32_t>>> lookup_ids(const GraphStore& store,
                                                                const lmdb::Txn& txn,
                                                                std::string_view label,
                                                                std::string_view property) {
  using Ids = std::optional<std::pair<uint32_t, uint32_t>>;
  QF_ASSIGN_OR_RETURN(auto l, store.label_id(txn, label));
  if (!l) return Ids();
  QF_ASSIGN_OR_RETURN(auto p, store.prop_key_id(txn, property));
  if (!p) return Ids();
  return Ids(std::make_pair(*l, *p));
}

// Writes postings per term in term order, each term's values sorted.
// When the index's keys lie past every key of the database (a new index
// with the highest ids) LMDB appends them; otherwise they are put the
// ordinary way.
class PostingWriter {
 public:
  static Result<PostingWriter> open(const GraphStore& store, lmdb::WriteTxn& txn) {
    auto cur = lmdb::Cursor::open(txn, store.fts_postings);
    if (!cur) return storage_failure(cur.error());
    return PostingWriter(std::move(*cur));
  }
  Result<void> put(std::string_view key, std::string_view values) {
    auto r = cur_.put_multiple_ascending(key, values, kPostingBytes, append_);
    if (!r) return storage_failure(r.error());
    return {};
  }

 private:
  explicit PostingWriter(lmdb::Cursor cur) : cur_(std::move(cur)) {}
  lmdb::Cursor cur_;
  bool append_ = true;
};

// The writes of one index gathered in memory: every document's terms as
// ids of one tokenizer, each term's postings back to back, the document
// lengths, and the counters once read. flush() writes them in key order,
// one sorted batch per term, which is far cheaper than a put per posting.
// A back-fill gathers the whole index in one; node writes keep one per
// index in the store's memory for the transaction.
class PendingIndex final : public GraphStore::Deferred {
 public:
  // stats: the counters to start from; nullopt reads them when first needed.
  PendingIndex(uint32_t label, uint32_t prop, Language language, std::optional<IndexStats> stats)
      : label_(label), prop_(prop), tokenizer_(language), stats_(stats) {}

  Language language() const { return tokenizer_.language(); }

  // Adds a document; one without a term changes nothing.
  Result<void> add(const GraphStore& store, const lmdb::Txn& txn, uint64_t node,
                   std::string_view text) {
    ids_.clear();
    tokenizer_.terms(text, ids_);
    if (ids_.empty()) return {};
    if (!stats_) {
      QF_ASSIGN_OR_RETURN(stats_, read_stats(store, txn, label_, prop_));
    }
    const uint64_t dl = ids_.size();
    counter_.count(ids_, counts_);
    if (postings_.size() < tokenizer_.term_count()) postings_.resize(tokenizer_.term_count());
    // The lists of a document's terms lie all over memory: ask for them all
    // first, so that their cache misses overlap.
    for (const auto& [id, count] : counts_) __builtin_prefetch(&postings_[id]);
    for (const auto& [id, count] : counts_) {
      PostingList& list = postings_[id];
      if (list.count == 0) touched_.push_back(id);
      list.append(arena_, posting_value(node, count));
    }
    lengths_.emplace_back(node, static_cast<uint32_t>(dl));
    stats_->documents += 1;
    stats_->length_sum += dl;
    return {};
  }

  Result<void> flush(const GraphStore& store, lmdb::WriteTxn& txn) override {
    QF_TRY(write_lengths(store, txn));
    QF_TRY(write_postings(store, txn));
    if (!stats_) return {};
    QF_TRY(write_counter(store, txn, label_, prop_, Counter::Documents, stats_->documents));
    QF_TRY(write_counter(store, txn, label_, prop_, Counter::LengthSum, stats_->length_sum));
    stats_.reset();  // others may change them until the next document
    return {};
  }

 private:
  Result<void> write_lengths(const GraphStore& store, lmdb::WriteTxn& txn) {
    if (lengths_.empty()) return {};
    // A node written twice keeps its last length, as with a put each.
    std::stable_sort(lengths_.begin(), lengths_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto cur = lmdb::Cursor::open(txn, store.fts_docs);
    if (!cur) return storage_failure(cur.error());
    unsigned flags = MDB_APPEND;  // until a key is not past the last one
    for (const auto& [node, dl] : lengths_) {
      char buf[4];
      graph::put_be32(buf, dl);
      const auto key = doc_key(label_, prop_, node);
      auto r = cur->put(key.view(), std::string_view(buf, 4), flags);
      if (r && !*r) {
        flags = 0;
        r = cur->put(key.view(), std::string_view(buf, 4), flags);
      }
      if (!r) return storage_failure(r.error());
    }
    lengths_.clear();
    return {};
  }

  Result<void> write_postings(const GraphStore& store, lmdb::WriteTxn& txn) {
    if (touched_.empty()) return {};
    sort_by_term(touched_);
    QF_ASSIGN_OR_RETURN(auto out, PostingWriter::open(store, txn));
    std::string values;
    for (uint32_t id : touched_) {
      PostingList& list = postings_[id];
      list.copy_to(values);
      sort_postings(values);
      QF_TRY(out.put(graph::term_key(label_, prop_, tokenizer_.term(id)), values));
      list = PostingList();
    }
    touched_.clear();
    arena_.clear();
    return {};
  }

  // Term ids in the byte order of their terms. Most terms differ in their
  // first eight bytes, compared as one number before the whole terms.
  void sort_by_term(std::vector<uint32_t>& ids) const {
    struct Entry {
      uint64_t head;
      std::string_view term;
      uint32_t id;
    };
    std::vector<Entry> entries;
    entries.reserve(ids.size());
    for (uint32_t id : ids) {
      std::string_view t = tokenizer_.term(id);
      char head[8] = {};
      t.copy(head, std::min<size_t>(8, t.size()));
      entries.push_back({graph::get_be64(head), t, id});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.head != b.head ? a.head < b.head : a.term < b.term;
    });
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = entries[i].id;
  }

  // Postings arrive in node order unless a node was written again.
  static void sort_postings(std::string& list) {
    bool in_order = true;
    for (size_t at = kPostingBytes; in_order && at + kPostingBytes <= list.size();
         at += kPostingBytes)
      in_order = std::string_view(list.data() + at - kPostingBytes, kPostingBytes) <
                 std::string_view(list.data() + at, kPostingBytes);
    if (in_order) return;
    std::vector<std::string_view> values;
    for (size_t at = 0; at + kPostingBytes <= list.size(); at += kPostingBytes)
      values.emplace_back(list.data() + at, kPostingBytes);
    std::sort(values.begin(), values.end());
    std::string sorted;
    sorted.reserve(list.size());
    for (std::string_view v : values) sorted.append(v);
    list = std::move(sorted);
  }

  uint32_t label_, prop_;
  text::Tokenizer tokenizer_;
  std::optional<IndexStats> stats_;
  std::vector<uint32_t> ids_;
  text::IdCounter counter_;
  std::vector<std::pair<uint32_t, uint32_t>> counts_;
  // One term's postings in blocks taken from the arena, each as large as
  // all before it (4 postings to 1024), chained; nothing is copied as a
  // list grows. A block: the next block's address, then its postings.
  struct PostingList {
    static constexpr size_t kLink = sizeof(char*);
    char* first = nullptr;
    char* last = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;      // postings still free in the last block
    uint32_t capacity = 0;  // of the last block

    void append(base::HugeArena& arena, const std::array<char, kPostingBytes>& posting) {
      if (room == 0) {
        const uint32_t n = block_size(count);
        char* block = arena.allocate(kLink + n * kPostingBytes);
        if (last != nullptr) std::memcpy(last, &block, kLink);
        if (first == nullptr) first = block;
        last = block;
        room = capacity = n;
      }
      std::memcpy(last + kLink + (capacity - room) * kPostingBytes, posting.data(), kPostingBytes);
      --room;
      ++count;
    }

    // Every block but the last is full, so its size follows from the
    // postings before it.
    void copy_to(std::string& out) const {
      out.clear();
      uint32_t seen = 0;
      for (const char* block = first; seen < count;) {
        const uint32_t n = std::min(block_size(seen), count - seen);
        out.append(block + kLink, n * kPostingBytes);
        seen += n;
        std::memcpy(&block, block, kLink);
      }
    }

    static uint32_t block_size(uint32_t postings_before) {
      return std::clamp<uint32_t>(postings_before, 4, 1024);
    }
  };
  std::vector<PostingList> postings_;  // by term id
  base::HugeArena arena_;              // the postings' blocks
  std::vector<uint32_t> touched_;      // term ids with postings to write
  std::vector<std::pair<uint64_t, uint32_t>> lengths_;
};

GraphStore::DeferredKey pending_key(uint32_t label, uint32_t prop) {
  return {GraphStore::DeferredKind::TextIndex, (uint64_t{label} << 32) | prop};
}

Result<void> back_fill(const GraphStore& store, lmdb::WriteTxn& txn, std::string_view label,
                       uint32_t label_id, std::string_view property, uint32_t prop_id,
                       Language language, base::Interrupt* interrupt) {
  PendingIndex fill(label_id, prop_id, language, IndexStats{});
  QF_ASSIGN_OR_RETURN(auto ids, index::label_node_ids(store, txn, label));
  uint64_t step = 0;
  for (uint64_t node : ids) {  // ascending, so each term's postings are sorted
    QF_TRY(graph::check_interrupt_at(interrupt, step++));
    QF_ASSIGN_OR_RETURN(auto rec, graph::load_node_record(txn, store.nodes, node));
    if (!rec) continue;
    QF_ASSIGN_OR_RETURN(Value props, graph::decode_props(rec->props));
    const Value* v = props.find(property);
    if (v == nullptr || !v->is_string()) continue;
    QF_TRY(fill.add(store, txn, node, v->as_string()));
  }
  // Writes other indexes of this transaction still hold go first.
  QF_TRY(store.flush_deferred(txn));
  QF_TRY(fill.flush(store, txn));
  char tag = static_cast<char>(text::language_tag(language));
  if (auto r = txn.put(store.meta, marker_key(label_id, prop_id), std::string_view(&tag, 1)); !r)
    return storage_failure(r.error());
  return {};
}

// Deletes every key of db that begins with prefix, with all its values.
Result<void> delete_prefix(const lmdb::Txn& read_side, lmdb::WriteTxn& txn, lmdb::Dbi db,
                           std::string_view prefix) {
  std::vector<std::string> keys;
  {
    auto cur = lmdb::Cursor::open(read_side, db);
    if (!cur) return storage_failure(cur.error());
    for (auto e = cur->set_range(prefix);; e = cur->get(MDB_NEXT_NODUP)) {
      if (!e) return storage_failure(e.error());
      if (!*e || !(*e)->first.starts_with(prefix)) break;
      keys.emplace_back((*e)->first);
    }
  }
  for (const std::string& k : keys)
    if (auto r = txn.del(db, k); !r) return storage_failure(r.error());
  return {};
}

}  // namespace

std::string marker_key(uint32_t label, uint32_t prop) {
  return fmt::format("fts_meta:node:l:{}:p:{}", label, prop);
}

std::string stats_key(uint32_t label, uint32_t prop, Counter which) {
  return fmt::format("fts_stats:node:l:{}:p:{}:{}", label, prop,
                     which == Counter::Documents ? "N" : "sum_dl");
}

graph::FixedKey<16> doc_key(uint32_t label, uint32_t prop, uint64_t node) {
  graph::FixedKey<16> k;
  graph::put_be32(k.bytes.data(), label);
  graph::put_be32(k.bytes.data() + 4, prop);
  graph::put_be64(k.bytes.data() + 8, node);
  return k;
}

std::array<char, 12> posting_value(uint64_t node, uint32_t tf) {
  std::array<char, 12> v;
  graph::put_be64(v.data(), node);
  graph::put_be32(v.data() + 8, tf);
  return v;
}

Result<IndexStats> read_stats(const GraphStore& store, const lmdb::Txn& txn, uint32_t label,
                              uint32_t prop) {
  IndexStats s;
  QF_ASSIGN_OR_RETURN(s.documents, read_counter(store, txn, label, prop, Counter::Documents));
  QF_ASSIGN_OR_RETURN(s.length_sum, read_counter(store, txn, label, prop, Counter::LengthSum));
  return s;
}

Result<void> create_text_index_in(graph::WriteScope& scope, std::string_view label,
                                  std::string_view property, Language language,
                                  base::Interrupt* interrupt) {
  const GraphStore& store = scope.store();
  QF_ASSIGN_OR_RETURN(uint32_t label_id, store.get_or_create_label_id(scope.txn, label));
  QF_ASSIGN_OR_RETURN(uint32_t prop_id, store.get_or_create_prop_key_id(scope.txn, property));
  auto marker = scope.txn.get(store.meta, marker_key(label_id, prop_id));
  if (!marker) return storage_failure(marker.error());
  if (*marker) return {};  // exists: its language stays
  return back_fill(store, scope.txn, label, label_id, property, prop_id, language, interrupt);
}

Result<void> create_text_index(Graph& g, std::string_view label, std::string_view property,
                               Language language) {
  return graph::write(g, [&](graph::WriteScope& scope) {
    return create_text_index_in(scope, label, property, language, nullptr);
  });
}

Result<void> drop_text_index_in(graph::WriteScope& scope, std::string_view label,
                                std::string_view property) {
  const GraphStore& store = scope.store();
  lmdb::WriteTxn& txn = scope.txn;
  QF_ASSIGN_OR_RETURN(uint32_t label_id, store.get_or_create_label_id(txn, label));
  QF_ASSIGN_OR_RETURN(uint32_t prop_id, store.get_or_create_prop_key_id(txn, property));
  auto deleted = txn.del(store.meta, marker_key(label_id, prop_id));
  if (!deleted) return storage_failure(deleted.error());
  if (!*deleted) return {};
  // Writes of this transaction may still be pending; they go first.
  QF_TRY(store.flush_deferred(txn));
  store.drop_deferred(txn, pending_key(label_id, prop_id));
  for (Counter c : {Counter::Documents, Counter::LengthSum})
    QF_TRY(store.delete_counter(txn, stats_key(label_id, prop_id, c)));
  auto prefix = graph::prop_pair_prefix(label_id, prop_id);
  QF_TRY(delete_prefix(txn, txn, store.fts_postings, prefix.view()));
  return delete_prefix(txn, txn, store.fts_docs, prefix.view());
}

Result<void> drop_text_index(Graph& g, std::string_view label, std::string_view property) {
  return graph::write(
      g, [&](graph::WriteScope& scope) { return drop_text_index_in(scope, label, property); });
}

Result<bool> has_text_index_in(const GraphStore& store, const lmdb::Txn& txn,
                               std::string_view label, std::string_view property) {
  QF_ASSIGN_OR_RETURN(auto ids, lookup_ids(store, txn, label, property));
  if (!ids) return false;
  auto v = txn.get(store.meta, marker_key(ids->first, ids->second));
  if (!v) return storage_failure(v.error());
  return v->has_value();
}

Result<bool> has_text_index(const GraphStore& store, std::string_view label,
                            std::string_view property) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return has_text_index_in(store, txn, label, property);
}

Result<std::vector<TextIndexInfo>> list_text_indexes_in(const GraphStore& store,
                                                        const lmdb::Txn& txn) {
  struct Marker {
    uint32_t label, prop;
    uint8_t tag;
  };
  std::vector<Marker> markers;
  QF_TRY(graph::walk_prefix(
      txn, store.meta, kMarkerPrefix,
      [&](std::string_view key, std::string_view value) -> Result<bool> {
        std::string_view rest = key.substr(kMarkerPrefix.size());
        const size_t sep = rest.find(":p:");
        if (sep == std::string_view::npos) return true;
        auto l = parse_u32(rest.substr(0, sep));
        auto p = parse_u32(rest.substr(sep + 3));
        if (!l || !p) return true;
        markers.push_back({*l, *p, value.empty() ? uint8_t{1} : static_cast<uint8_t>(value[0])});
        return true;
      }));
  std::vector<TextIndexInfo> out;
  for (const Marker& m : markers) {
    QF_ASSIGN_OR_RETURN(auto label, store.name_for_id(txn, "label:", m.label));
    if (!label) continue;
    QF_ASSIGN_OR_RETURN(auto prop, store.name_for_id(txn, "prop_key:", m.prop));
    if (!prop) continue;
    out.push_back({std::move(*label), std::move(*prop), text::language_from_tag(m.tag)});
  }
  return out;
}

Result<std::vector<TextIndexInfo>> list_text_indexes(const GraphStore& store) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return list_text_indexes_in(store, txn);
}

Result<std::vector<uint32_t>> text_indexed_props(const GraphStore& store, const lmdb::Txn& txn,
                                                 uint32_t label) {
  std::vector<uint32_t> out;
  const std::string prefix = fmt::format("fts_meta:node:l:{}:p:", label);
  QF_TRY(graph::walk_prefix(txn, store.meta, prefix,
                            [&](std::string_view key, std::string_view) -> Result<bool> {
                              if (auto p = parse_u32(key.substr(prefix.size()))) out.push_back(*p);
                              return true;
                            }));
  return out;
}

Result<Language> index_language(const GraphStore& store, const lmdb::Txn& txn, uint32_t label,
                                uint32_t prop) {
  auto v = txn.get(store.meta, marker_key(label, prop));
  if (!v) return storage_failure(v.error());
  if (!*v || (*v)->empty()) return Language::English;
  return text::language_from_tag(static_cast<uint8_t>((**v)[0]));
}

Result<std::optional<uint32_t>> doc_length_in(const GraphStore& store, const lmdb::Txn& txn,
                                              uint32_t label, uint32_t prop, uint64_t node) {
  auto v = txn.get(store.fts_docs, doc_key(label, prop, node));
  if (!v) return storage_failure(v.error());
  if (!*v) return std::optional<uint32_t>();
  if ((*v)->size() != 4) return std::unexpected(GraphError::corrupt("fts doc val must be 4 bytes"));
  return std::optional<uint32_t>(graph::get_be32((*v)->data()));
}

Result<std::optional<uint32_t>> doc_length(const GraphStore& store, std::string_view label,
                                           std::string_view property, uint64_t node) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  QF_ASSIGN_OR_RETURN(auto ids, lookup_ids(store, txn, label, property));
  if (!ids) return std::optional<uint32_t>();
  return doc_length_in(store, txn, ids->first, ids->second, node);
}

Result<std::vector<text::Posting>> postings_in(const GraphStore& store, const lmdb::Txn& txn,
                                               uint32_t label, uint32_t prop,
                                               std::string_view term) {
  std::vector<text::Posting> out;
  auto cur = lmdb::Cursor::open(txn, store.fts_postings);
  if (!cur) return storage_failure(cur.error());
  const std::string key = graph::term_key(label, prop, term);
  auto first = cur->get(MDB_SET_KEY, key);
  if (!first) return storage_failure(first.error());
  if (!*first) return out;
  // Every value of a key has the size of its first one (a fixed-size
  // duplicate database), so checking the first checks them all.
  if ((*first)->second.size() != kPostingBytes)
    return std::unexpected(GraphError::corrupt("fts posting value must be 12 bytes"));
  // Whole pages of values at a time. A key with a single value has no
  // page of duplicates: LMDB then returns nothing, and the value read by
  // the positioning is the whole list.
  const std::string_view single = (*first)->second;
  MDB_cursor_op op = MDB_GET_MULTIPLE;
  while (true) {
    auto e = cur->get(op);
    if (!e) return storage_failure(e.error());
    if (!e->has_value()) break;
    std::string_view block = e->value().second;
    if (op == MDB_GET_MULTIPLE && block.empty()) block = single;
    op = MDB_NEXT_MULTIPLE;
    if (block.size() % kPostingBytes != 0)
      return std::unexpected(GraphError::corrupt("fts posting value must be 12 bytes"));
    for (size_t i = 0; i < block.size(); i += kPostingBytes)
      out.push_back({graph::get_be64(block.data() + i), graph::get_be32(block.data() + i + 8)});
  }
  return out;
}

Result<std::vector<text::Posting>> postings(const GraphStore& store, std::string_view label,
                                            std::string_view property, std::string_view term) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  QF_ASSIGN_OR_RETURN(auto ids, lookup_ids(store, txn, label, property));
  if (!ids) return std::vector<text::Posting>();
  return postings_in(store, txn, ids->first, ids->second, term);
}

Result<void> add_document(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                          uint32_t prop, uint64_t node, std::string_view text) {
  const auto key = pending_key(label, prop);
  auto* pending = dynamic_cast<PendingIndex*>(store.deferred(txn, key));
  if (pending == nullptr) {
    QF_ASSIGN_OR_RETURN(Language language, index_language(store, txn, label, prop));
    pending = &static_cast<PendingIndex&>(
        store.defer(txn, key, std::make_unique<PendingIndex>(label, prop, language, std::nullopt)));
  }
  return pending->add(store, txn, node, text);
}

Result<void> remove_document(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                             uint32_t prop, uint64_t node, std::string_view text,
                             Language language) {
  // What to delete may still be pending.
  QF_TRY(store.flush_deferred(txn));
  QF_ASSIGN_OR_RETURN(auto dl, doc_length_in(store, txn, label, prop, node));
  if (!dl) return {};  // never counted here
  if (auto r = txn.del(store.fts_docs, doc_key(label, prop, node)); !r)
    return storage_failure(r.error());
  for (const auto& [term, count] : text::tokenize(text, language)) {
    auto value = posting_value(node, count);
    auto r = txn.del(store.fts_postings, graph::term_key(label, prop, term),
                     std::string_view(value.data(), value.size()));
    if (!r) return storage_failure(r.error());
  }
  return uncount_document(store, txn, label, prop, *dl);
}

}  // namespace quilfen::fts
