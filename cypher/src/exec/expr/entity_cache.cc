/*
 * Reads the properties, labels, types and endpoints of nodes and relationships for one statement,
 * asking the statement's caches before the store. The entity cache is asked first and overrides
 * stored records, so code that changes an entity while that cache is on must also update its entry
 * through the cache, load or refresh functions. The property cache fills itself from reads: an
 * id's first read only marks it, and a repeated read keeps its whole map. Relationship reads are
 * also counted, and past a limit they move from single records to the property columns. Either
 * cache may be absent, and a null StatementCaches means neither is in use. Errors are returned as
 * text.
 */
#include "exec/expr/entity_cache.h"

#include "exec/expr/value_model.h"

#include <algorithm>

#include "base/interrupt.h"
#include "base/try.h"

#include "base/keyed_hash.h"
#include "columns/column_cache.h"
#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/node.h"
#include "graph/records.h"
#include "graph/stats/stats.h"
#include "graph/store.h"
#include "graph/txn/props_writer.h"
#include "graph/txn/txn.h"
#include "lmdb/txn.h"

namespace quilfen::expr {

namespace {

// Null both when the statement has no caches and when the slot is empty, so callers test once. The
// pointer is borrowed from the slot and dies when begin_entity_cache or restore_entity_cache
// replaces the cache.
EntityCache* entities_of(const StatementCaches* c) { return c ? c->entities.get() : nullptr; }
PropertyCache* properties_of(const StatementCaches* c) { return c ? c->properties.get() : nullptr; }

std::string display(const graph::GraphError& e) { return e.to_string(); }

// With a transaction the read sees that transaction's view, including its own uncommitted writes.
// Without one, the overload that takes only the store is used. An empty optional means there is no
// such record, which callers keep apart from an error.
graph::Result<std::optional<graph::NodeRecord>> read_node(const graph::GraphStore& store,
                                                          const lmdb::Txn* txn, uint64_t id) {
  return txn ? node::get_node_in_txn(store, *txn, id) : node::get_node(store, id);
}

graph::Result<std::optional<graph::EdgeRecord>> read_edge(const graph::GraphStore& store,
                                                          const lmdb::Txn* txn, uint64_t id) {
  return txn ? node::get_edge_in_txn(store, *txn, id) : node::get_edge(store, id);
}

// The outer result carries a failure and the inner optional an id without a name. Callers in this
// namespace turn the missing name into an empty string.
graph::Result<std::optional<std::string>> type_name_of(const graph::GraphStore& store,
                                                       const lmdb::Txn* txn, uint32_t type_id) {
  return txn ? store.name_for_id(*txn, "type:", type_id) : store.type_name(type_id);
}

std::expected<Value, std::string> decode(std::string_view blob) {
  auto v = txn::decode_props(blob);
  if (!v) return std::unexpected(display(v.error()));
  return std::move(*v);
}

// Probing the label index id by id costs a B-tree descent each; reading the
// whole label costs a cursor step per member, several times cheaper. Once a
// statement has asked about this fraction of a label's nodes, it reads them
// all.
constexpr uint64_t kWholeLabelFraction = 8;

// Relies on member_ids returning ascending ids: front and back give the span, and the list form is
// later searched by bisection.
graph::Result<void> load_whole_label(const graph::GraphStore& store, const lmdb::Txn& txn,
                                     uint32_t label_id, LabelMembers& m) {
  QF_ASSIGN_OR_RETURN(
      std::vector<uint64_t> ids,
      store.member_ids(txn, store.label_idx, label_id, "label_idx key has wrong length"));
  // Set before the empty check, so a label without members also counts as loaded. Both containers
  // then stay empty and contains() answers false for every id.
  m.whole = true;
  if (ids.empty()) return {};
  const uint64_t span = ids.back() - ids.front() + 1;
  // Compares the words a bitmap would need with the words the id list takes. Ids 10, 20 and 1000
  // span 991, and 991 / 64 = 15 exceeds 3, so the list is kept. Ids 10, 20 and 100 span 91, giving
  // 1, so they become a bitmap.
  if (span / 64 > ids.size()) {  // sparse: keep the sorted ids
    m.ids = std::move(ids);
    return {};
  }
  m.base = ids.front();
  // The highest offset is span - 1, so span / 64 + 1 words cover every member. With base 10, id
  // 100 has offset 90 and lands in word 1, bit 26.
  m.bits.assign(span / 64 + 1, 0);
  for (uint64_t id : ids) {
    const uint64_t at = id - m.base;
    m.bits[at / 64] |= uint64_t{1} << (at % 64);
  }
  return {};
}

}  // namespace

// Meaningful only once `whole` is set; before that both forms are empty and every answer is false.
// A non-empty bitmap selects the bitmap form, otherwise the sorted list is searched.
bool LabelMembers::contains(uint64_t id) const {
  if (!bits.empty()) {
    // Must come before the subtraction: the ids are unsigned, so a smaller id would wrap round to
    // a huge offset. Ids above the range are caught by the word bound below.
    if (id < base) return false;
    const uint64_t at = id - base;
    return at / 64 < bits.size() && (bits[at / 64] >> (at % 64)) & 1;
  }
  return std::binary_search(ids.begin(), ids.end(), id);
}

// The key is drawn once and kept in the hasher, because a map finds its entries only while the
// same id keeps hashing to the same value.
IdHash::IdHash() : key(base::draw_hash_key()) {}

size_t IdHash::operator()(uint64_t id) const { return base::KeyedHash::mix(id ^ key); }

// Opens a scope with an empty entity cache and hands the previous one to the caller, who must give
// it back to restore_entity_cache. Entries of the outer scope are not visible inside. A null
// result means there was no cache before, and passing that null back is valid.
std::unique_ptr<EntityCache> begin_entity_cache(StatementCaches* caches) {
  if (caches == nullptr) return nullptr;
  std::unique_ptr<EntityCache> prev = std::move(caches->entities);
  caches->entities = std::make_unique<EntityCache>();
  return prev;
}

// Ends the scope opened by begin_entity_cache and discards what was cached in it. A null `saved`
// turns the entity cache off again.
void restore_entity_cache(StatementCaches* caches, std::unique_ptr<EntityCache> saved) {
  if (caches == nullptr) return;
  std::unique_ptr<EntityCache> current = std::move(caches->entities);
  caches->entities = std::move(saved);
  // `current` (the scope's maps) is dropped here, after the slot is restored.
}

// Installs `cache`, or switches property caching off when it is null. Ownership of the previous
// cache passes to the caller, who can install it again with a second call.
std::unique_ptr<PropertyCache> set_property_cache(StatementCaches* caches,
                                                  std::unique_ptr<PropertyCache> cache) {
  if (caches == nullptr) return nullptr;
  std::unique_ptr<PropertyCache> prev = std::move(caches->properties);
  caches->properties = std::move(cache);
  return prev;
}

bool entity_cache_on(const StatementCaches* caches) { return entities_of(caches) != nullptr; }

bool node_entry_cached(StatementCaches* caches, uint64_t id) {
  return entities_of(caches) && entities_of(caches)->nodes.contains(id);
}

bool relationship_entry_cached(StatementCaches* caches, uint64_t id) {
  return entities_of(caches) && entities_of(caches)->relationships.contains(id);
}

// Returns a copy of the whole entry, labels and properties included, so it stays valid when the
// map later changes or is dropped. The single-property lookups below avoid that copy.
std::optional<CachedNode> cached_node(StatementCaches* caches, uint64_t id) {
  if (!entities_of(caches)) return std::nullopt;
  auto it = entities_of(caches)->nodes.find(id);
  if (it == entities_of(caches)->nodes.end()) return std::nullopt;
  return it->second;
}

std::optional<CachedRelationship> cached_relationship(StatementCaches* caches, uint64_t id) {
  if (!entities_of(caches)) return std::nullopt;
  auto it = entities_of(caches)->relationships.find(id);
  if (it == entities_of(caches)->relationships.end()) return std::nullopt;
  return it->second;
}

// An empty optional means the node has no entry and the caller must look elsewhere. It says
// nothing about whether the node exists.
std::optional<Value> cached_node_properties(StatementCaches* caches, uint64_t id) {
  if (!entities_of(caches)) return std::nullopt;
  auto it = entities_of(caches)->nodes.find(id);
  if (it == entities_of(caches)->nodes.end()) return std::nullopt;
  return it->second.properties;
}

std::optional<Value> cached_relationship_properties(StatementCaches* caches, uint64_t id) {
  if (!entities_of(caches)) return std::nullopt;
  auto it = entities_of(caches)->relationships.find(id);
  if (it == entities_of(caches)->relationships.end()) return std::nullopt;
  return it->second.properties;
}

// The result tells whether the node is cached, not whether it has the key. A cached node without
// the key gives true and a null `out`, which stops the caller from falling through to a stored
// value that the entry overrides. On false, `out` is left untouched.
bool cached_node_property(StatementCaches* caches, uint64_t id, std::string_view key, Value& out) {
  if (!entities_of(caches)) return false;
  auto it = entities_of(caches)->nodes.find(id);
  if (it == entities_of(caches)->nodes.end()) return false;
  const Value* v = it->second.properties.find(key);
  out = v ? *v : Value::null();
  return true;
}

bool cached_relationship_property(StatementCaches* caches, uint64_t id, std::string_view key,
                                  Value& out) {
  if (!entities_of(caches)) return false;
  auto it = entities_of(caches)->relationships.find(id);
  if (it == entities_of(caches)->relationships.end()) return false;
  const Value* v = it->second.properties.find(key);
  out = v ? *v : Value::null();
  return true;
}

// `count` is the number of entries about to be added, while reserve takes a total: with 100
// entries held and a count of 50, room is made for 150.
void reserve_node_entries(StatementCaches* caches, size_t count) {
  if (!entities_of(caches)) return;
  entities_of(caches)->nodes.reserve(entities_of(caches)->nodes.size() + count);
}

// Replaces an existing entry completely, labels as well as properties. Use refresh_node or
// load_node where labels already cached must survive.
void cache_node(StatementCaches* caches, uint64_t id, std::vector<std::string> labels,
                Value properties) {
  if (!entities_of(caches)) return;
  entities_of(caches)->nodes.insert_or_assign(id,
                                              CachedNode{std::move(labels), std::move(properties)});
}

void cache_relationship(StatementCaches* caches, uint64_t id, std::string type, Value properties,
                        uint64_t source, uint64_t target) {
  if (!entities_of(caches)) return;
  entities_of(caches)->relationships.insert_or_assign(
      id, CachedRelationship{std::move(type), std::move(properties), source, target});
}

// Stores new properties while keeping the labels of an existing entry; the store is asked for
// labels only when there is no entry. Without an entity cache nothing is read. If the label read
// fails, the cache is unchanged.
std::expected<void, std::string> load_node(StatementCaches* caches, const graph::GraphStore& store,
                                           const lmdb::Txn& txn, uint64_t id, Value properties) {
  if (!entities_of(caches)) return {};
  std::vector<std::string> labels;
  if (auto it = entities_of(caches)->nodes.find(id); it != entities_of(caches)->nodes.end()) {
    labels = it->second.labels;
  } else {
    auto names = node::node_label_names(store, txn, id);
    if (!names) return std::unexpected(display(names.error()));
    labels = std::move(*names);
  }
  cache_node(caches, id, std::move(labels), std::move(properties));
  return {};
}

// The given labels count only when the entry is new, because try_emplace leaves an existing entry
// alone. The null properties are a placeholder, overwritten just below in both cases.
void refresh_node(StatementCaches* caches, uint64_t id, Value properties,
                  std::vector<std::string> labels) {
  if (!entities_of(caches)) return;
  auto it = entities_of(caches)
                ->nodes.try_emplace(id, CachedNode{std::move(labels), Value::null()})
                .first;
  it->second.properties = std::move(properties);
}

std::expected<void, std::string> load_relationship(StatementCaches* caches,
                                                   const graph::GraphStore& store,
                                                   const lmdb::Txn& txn, uint64_t id,
                                                   Value properties) {
  if (!entities_of(caches)) return {};
  // An existing entry keeps its type and endpoints and gets only new properties, so this path
  // needs no read.
  if (auto it = entities_of(caches)->relationships.find(id);
      it != entities_of(caches)->relationships.end()) {
    it->second.properties = std::move(properties);
    return {};
  }
  auto record = node::get_edge_in_txn(store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  // A relationship the transaction cannot find is not an error here: the call succeeds and leaves
  // no entry.
  if (!*record) return {};
  auto name = store.name_for_id(txn, "type:", (*record)->edge_type);
  if (!name) return std::unexpected(display(name.error()));
  cache_relationship(caches, id, name->value_or(std::string()), std::move(properties),
                     (*record)->src, (*record)->dst);
  return {};
}

// Copies a node into the entity cache so later reads in the statement can still answer for it. The
// record must still be readable through `txn`, so call this before the deletion takes effect
// there. An existing entry is left as it is, since it overrides the record anyway.
std::expected<void, std::string> keep_deleted_node(StatementCaches* caches,
                                                   const graph::GraphStore& store,
                                                   const lmdb::Txn& txn, uint64_t id) {
  if (!entities_of(caches) || node_entry_cached(caches, id)) return {};
  auto props = load_node_properties(store, txn, id);
  if (!props) return std::unexpected(std::move(props.error()));
  // load_node_properties reports a missing node as null, and such a node gets no entry.
  if (props->is_null()) return {};
  return load_node(caches, store, txn, id, std::move(*props));
}

// The relationship counterpart of keep_deleted_node, with the same need to run before the
// deletion. One record supplies properties, type and endpoints, so it builds the entry itself and
// does not go through load_relationship, which would read the record again.
std::expected<void, std::string> keep_deleted_relationship(StatementCaches* caches,
                                                           const graph::GraphStore& store,
                                                           const lmdb::Txn& txn, uint64_t id) {
  if (!entities_of(caches) || relationship_entry_cached(caches, id)) return {};
  auto record = node::get_edge_in_txn(store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  if (!*record) return {};
  auto props = decode((*record)->props);
  if (!props) return std::unexpected(std::move(props.error()));
  auto name = store.name_for_id(txn, "type:", (*record)->edge_type);
  if (!name) return std::unexpected(display(name.error()));
  cache_relationship(caches, id, name->value_or(std::string()), std::move(*props), (*record)->src,
                     (*record)->dst);
  return {};
}

// Reads the record directly, past both caches. A missing node gives a null value, where
// node_properties gives an empty optional.
std::expected<Value, std::string> load_node_properties(const graph::GraphStore& store,
                                                       const lmdb::Txn& txn, uint64_t id) {
  auto record = node::get_node_in_txn(store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  if (!*record) return Value::null();
  return decode((*record)->props);
}

namespace {

// node_properties, entering what it reads from the record into the
// property cache when `enter`.
PropsResult node_properties_of(StatementCaches* caches, const graph::Graph& graph,
                               const lmdb::Txn* txn, uint64_t id, bool enter) {
  // The order matters: an entity entry may differ from the stored record, and the property cache
  // holds only what was read from records.
  if (auto props = cached_node_properties(caches, id)) return std::move(*props);
  if (properties_of(caches)) {
    if (const Value* cached = properties_of(caches)->nodes.find(id)) return *cached;
  }
  auto record = read_node(*graph.store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  if (!*record) return std::optional<Value>();
  auto props = decode((*record)->props);
  if (!props) return std::unexpected(std::move(props.error()));
  // insert returns false for an id already marked, so the first read only marks it, the second
  // stores the decoded map and the third is answered above. The tests short-circuit: with `enter`
  // false the id is not even marked. Missing records and decoding errors have returned before this
  // point and leave no mark.
  if (PropertyCache* cache = properties_of(caches);
      enter && cache && !cache->nodes_read.insert(id)) {
    cache->nodes.insert_or_assign(id, *props);
  }
  return std::move(*props);
}

// Follows the same steps as node_properties_of, with its own marks and maps, so a node and a
// relationship sharing an id do not mix.
PropsResult relationship_properties_of(StatementCaches* caches, const graph::Graph& graph,
                                       const lmdb::Txn* txn, uint64_t id, bool enter) {
  if (auto props = cached_relationship_properties(caches, id)) return std::move(*props);
  if (properties_of(caches)) {
    if (const Value* cached = properties_of(caches)->relationships.find(id)) return *cached;
  }
  auto record = read_edge(*graph.store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  if (!*record) return std::optional<Value>();
  auto props = decode((*record)->props);
  if (!props) return std::unexpected(std::move(props.error()));
  if (PropertyCache* cache = properties_of(caches);
      enter && cache && !cache->relationships_read.insert(id)) {
    cache->relationships.insert_or_assign(id, *props);
  }
  return std::move(*props);
}

}  // namespace

PropsResult node_properties(StatementCaches* caches, const graph::Graph& graph,
                            const lmdb::Txn* txn, uint64_t id) {
  return node_properties_of(caches, graph, txn, id, true);
}

// Uses whatever the caches already hold but leaves no trace: it neither stores the map nor marks
// the id, so a later node_properties call still counts as the first read.
PropsResult node_properties_passing(StatementCaches* caches, const graph::Graph& graph,
                                    const lmdb::Txn* txn, uint64_t id) {
  return node_properties_of(caches, graph, txn, id, false);
}

PropsResult relationship_properties_passing(StatementCaches* caches, const graph::Graph& graph,
                                            const lmdb::Txn* txn, uint64_t id) {
  return relationship_properties_of(caches, graph, txn, id, false);
}

// An empty optional means the node does not exist, and a null value means it exists without the
// key. The path is entity entry, held map, then either the whole map through node_properties or
// the single property.
PropsResult node_property(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                          uint64_t id, std::string_view key, txn::PropertyWriter* writer) {
  Value found;
  if (cached_node_property(caches, id, key, found)) return found;
  // A read-only statement keeps the whole map of a node it asks about
  // again; the first time, one property is read straight from the record.
  PropertyCache* cache = properties_of(caches);
  if (cache) {
    if (const Value* cached = cache->nodes.find(id)) {
      const Value* v = cached->find(key);
      return v ? *v : Value::null();
    }
  }
  // Marking needs `txn` because without one the call below always goes to node_properties, which
  // marks the id itself. Marking here too would make that first read look like a repeat and store
  // the map at once. With a transaction, the second call finds the mark here, and node_properties
  // finds it again and keeps the map.
  const bool first_read = cache && txn && cache->nodes_read.insert(id);
  if ((cache && !first_read) || txn == nullptr) {
    PropsResult props = node_properties(caches, graph, txn, id);
    if (!props || !*props) return props;
    const Value* v = (*props)->find(key);
    return v ? *v : Value::null();
  }
  // Reached only with a transaction, and either without a property cache or on the first read of
  // this id.
  if (writer) {
    auto rec = writer->node(id);
    if (!rec) return std::unexpected(display(rec.error()));
    if (!*rec) return std::optional<Value>();
    auto v = graph::read_property((*rec)->props, key);
    if (!v) return std::unexpected(display(v.error()));
    return std::move(*v);
  }
  // Extracts only the property bytes from the stored record and picks one key out of them, without
  // decoding the whole map.
  auto bytes = txn->get(graph.store->nodes, graph::id_key(id));
  if (!bytes) return std::unexpected(display(graph::GraphError::storage(bytes.error())));
  if (!*bytes) return std::optional<Value>();
  std::string props;
  if (auto r = graph::NodeRecord::props_of(**bytes, props); !r) {
    return std::unexpected(display(r.error()));
  }
  auto v = graph::read_property(props, key);
  if (!v) return std::unexpected(display(v.error()));
  return std::move(*v);
}

PropsResult relationship_properties(StatementCaches* caches, const graph::Graph& graph,
                                    const lmdb::Txn* txn, uint64_t id) {
  return relationship_properties_of(caches, graph, txn, id, true);
}

// Gives the same two kinds of absence as node_property: an empty optional for no relationship,
// null for no such key. No map is entered in the property cache here; repeated reads are helped by
// the columns instead.
PropsResult relationship_property(StatementCaches* caches, const graph::Graph& graph,
                                  const lmdb::Txn* txn, uint64_t id, std::string_view key,
                                  base::Interrupt* interrupt, txn::PropertyWriter* writer) {
  Value found;
  if (cached_relationship_property(caches, id, key, found)) return found;
  PropertyCache* props = properties_of(caches);
  if (props) {
    if (const Value* cached = props->relationships.find(id)) {
      const Value* v = cached->find(key);
      return v ? *v : Value::null();
    }
  }
  // Only a read-only statement's own read transaction: a writer must see
  // its uncommitted changes, which the columns never hold.
  if (props && lmdb::as_read(txn)) {
    // The first kDirectRelationshipReads reads go to records and later ones to the columns. The
    // count covers all relationships and keys of the statement together, not one id.
    if (props->relationship_reads >= kDirectRelationshipReads) {
      auto v = columns::ColumnCache::lookup_edge(graph, txn, id, key, interrupt);
      if (!v) return std::unexpected(display(v.error()));
      return std::move(*v);
    }
    ++props->relationship_reads;
  }
  // Unlike in node_property, the writer is used only when there is no property cache at all.
  if (writer && !props) {
    auto rec = writer->edge(id);
    if (!rec) return std::unexpected(display(rec.error()));
    if (!*rec) return std::optional<Value>();
    auto v = graph::read_property((*rec)->props, key);
    if (!v) return std::unexpected(display(v.error()));
    return std::move(*v);
  }
  auto record = read_edge(*graph.store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  if (!*record) return std::optional<Value>();
  auto v = graph::read_property((*record)->props, key);
  if (!v) return std::unexpected(display(v.error()));
  return std::move(*v);
}

namespace {

// The property cache whose count the reads of `n` relationships join where
// they read the relationship property columns; null where each is read
// from its record (a few, or a statement that writes relationships).
PropertyCache* relationship_columns_reader(StatementCaches* caches, const lmdb::Txn* txn,
                                           size_t n) {
  PropertyCache* props = properties_of(caches);
  const EntityCache* entities = entities_of(caches);
  // The columns know nothing of entity entries, so a single cached relationship rules them out for
  // the batch. The last test matches the limit in relationship_property: with 5 direct reads left,
  // a batch of 5 reads records and a batch of 6 goes wholly to the columns.
  const bool columns = props && lmdb::as_read(txn) &&
                       (!entities || entities->relationships.empty()) &&
                       props->relationship_reads + n > kDirectRelationshipReads;
  return columns ? props : nullptr;
}

}  // namespace

std::expected<void, std::string> visit_relationship_property_values(
    StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
    std::span<const uint64_t> ids, std::string_view key, base::Interrupt* interrupt,
    const columns::ColumnCache::EdgeVisit& visit) {
  if (PropertyCache* props = relationship_columns_reader(caches, txn, ids.size())) {
    auto visited = columns::ColumnCache::visit_edges(graph, txn, ids, key, interrupt, visit);
    if (!visited) return std::unexpected(display(visited.error()));
    // The batch joins the count only after it succeeded, and this keeps later single reads on the
    // columns too.
    props->relationship_reads += ids.size();
    return {};
  }
  // Visits in the order of `ids` and stops at the first failure. Visits already made stand, so the
  // caller must discard partial results on an error.
  for (size_t i = 0; i < ids.size(); ++i) {
    QF_ASSIGN_OR_RETURN(std::optional<Value> v,
                        relationship_property(caches, graph, txn, ids[i], key, interrupt));
    visit(i, std::move(v));
  }
  return {};
}

std::expected<columns::ColumnCache::EdgeValues, std::string> relationship_property_column(
    StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
    std::span<const uint64_t> ids, std::string_view key, base::Interrupt* interrupt) {
  if (PropertyCache* props = relationship_columns_reader(caches, txn, ids.size())) {
    auto got = columns::ColumnCache::gather_edge_values(graph, txn, ids, key, interrupt);
    if (!got) return std::unexpected(display(got.error()));
    props->relationship_reads += ids.size();
    return std::move(*got);
  }
  columns::ColumnCache::EdgeValues out;
  out.values.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    QF_ASSIGN_OR_RETURN(std::optional<Value> v,
                        relationship_property(caches, graph, txn, ids[i], key, interrupt));
    // `unknown` keeps the position of the first missing relationship: if positions 2 and 5 are
    // missing it stays 2. Their values keep their default, and the loop goes on so the remaining
    // positions are filled.
    if (v) {
      out.values[i] = std::move(*v);
    } else if (!out.unknown) {
      out.unknown = i;
    }
  }
  return out;
}

std::expected<std::vector<std::optional<Value>>, std::string> relationship_property_values(
    StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
    std::span<const uint64_t> ids, std::string_view key, base::Interrupt* interrupt) {
  // Positions start empty and the visitor writes by index, so the result lines up with `ids`
  // whatever order the visits come in.
  std::vector<std::optional<Value>> out(ids.size());
  QF_TRY(visit_relationship_property_values(
      caches, graph, txn, ids, key, interrupt,
      [&](size_t i, std::optional<Value>&& v) { out[i] = std::move(v); }));
  return out;
}

// Returns the ids that carry the label, in the order given and with duplicates kept. The answer is
// the same whether ids are probed one by one or checked against the loaded members; only the cost
// differs.
std::expected<std::vector<uint64_t>, std::string> nodes_with_label_among(
    StatementCaches* caches, const graph::GraphStore& store, const lmdb::Txn& txn,
    uint32_t label_id, const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> out;
  // Only a read-only statement may keep answers: a writer changes labels.
  LabelMembers* members = nullptr;
  if (properties_of(caches) && !entities_of(caches)) {
    auto [it, fresh] = properties_of(caches)->labels.try_emplace(label_id);
    members = &it->second;
    // The label's size is fetched once, when it is first asked about, and serves every later
    // decision.
    if (fresh) {
      auto size = stats::label_count(store, txn, label_id);
      if (!size) return std::unexpected(display(size.error()));
      members->size = *size;
    }
    // For a label of 8000 nodes, a first batch of 300 gives 2400 and is probed; a next batch of
    // 700 makes (300 + 700) * 8 = 8000 and loads the label. A label of size 0 loads at once.
    if (!members->whole && (members->asked + ids.size()) * kWholeLabelFraction >= members->size) {
      if (auto r = load_whole_label(store, txn, label_id, *members); !r) {
        return std::unexpected(display(r.error()));
      }
    }
    if (members->whole) {
      for (uint64_t id : ids) {
        if (members->contains(id)) out.push_back(id);
      }
      return out;
    }
    members->asked += ids.size();
  }
  for (uint64_t id : ids) {
    // The presence of the key is the whole answer; the stored value is not used.
    auto v = txn.get(store.label_idx, graph::label_idx_key(label_id, id));
    if (!v) return std::unexpected(display(graph::GraphError::storage(v.error())));
    if (*v) out.push_back(id);
  }
  return out;
}

std::expected<Value, std::string> relationship_value(StatementCaches* caches,
                                                     const graph::Graph& graph,
                                                     const lmdb::Txn* txn, uint64_t id) {
  Value props;
  uint64_t source = 0;
  uint64_t target = 0;
  bool cached = false;
  // Only the entity cache can serve here: the property cache keeps property maps without the
  // endpoints the result needs.
  if (entities_of(caches)) {
    if (auto it = entities_of(caches)->relationships.find(id);
        it != entities_of(caches)->relationships.end()) {
      props = it->second.properties;
      source = it->second.source;
      target = it->second.target;
      cached = true;
    }
  }
  if (!cached) {
    auto record = read_edge(*graph.store, txn, id);
    if (!record) return std::unexpected(display(record.error()));
    // A missing relationship is an error here, not an empty optional, since no value can be built
    // without its endpoints.
    if (!*record) return std::unexpected("edge not found: " + std::to_string(id));
    auto decoded = decode((*record)->props);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    props = std::move(*decoded);
    source = (*record)->src;
    target = (*record)->dst;
  }
  return edge_map(id, source, target, std::move(props));
}

namespace {

// The maps of an id link's node and relationship.
std::expected<row::PathLink::Maps, std::string> link_maps(StatementCaches* caches,
                                                          const graph::Graph& graph,
                                                          const lmdb::Txn* txn,
                                                          const row::PathLink& link) {
  row::PathLink::Maps out;
  PropsResult props = node_properties(caches, graph, txn, link.node_id());
  if (!props) return std::unexpected(std::move(props.error()));
  if (!*props) return std::unexpected("node not found: " + std::to_string(link.node_id()));
  out.node = node_map(link.node_id(), std::move(**props));
  // The first link of a path has no parent and so no relationship leading to it; that map keeps
  // its default.
  if (link.parent) {
    QF_ASSIGN_OR_RETURN(out.relationship,
                        relationship_value(caches, graph, txn, link.relationship_id()));
  }
  return out;
}

}  // namespace

// Gives the full map of the path in `slot`, building it at most once. The pointer is borrowed from
// what the slot holds. Null means the slot holds no path, or a path without links, and is not an
// error.
std::expected<const Value*, std::string> path_slot_map(StatementCaches* caches,
                                                       const graph::Graph& graph,
                                                       const lmdb::Txn* txn,
                                                       const row::RowSlot& slot,
                                                       base::Interrupt* interrupt) {
  const auto* path = std::get_if<row::RowSlot::Path>(&slot.v);
  if (!path || !path->last) return nullptr;
  if (path->whole || path->last->maps_held) return slot.value();
  const row::PathLink& last = *path->last;
  ValueList nodes(last.length + 1), rels(last.length);
  // Links point only backwards, so the arrays are filled from the end. For length 2, the steps
  // write nodes[2] and rels[1], then nodes[1] and rels[0], then nodes[0]. The loop has no
  // condition because `i` is unsigned; the break at 0 comes before it could wrap.
  const row::PathLink* at = &last;
  for (size_t i = last.length;; --i) {
    // Passes the number of links done so far, which counts up from 0 while `i` counts down.
    if (base::interrupted_at(interrupt, last.length - i)) return base::interrupted_error();
    if (const row::PathLink::Maps* held = at->maps()) {
      nodes[i] = held->node;
      if (i > 0) rels[i - 1] = held->relationship;
    } else {
      // Read through the statement's caches, not kept in the link: an id
      // link costs its ids alone.
      QF_ASSIGN_OR_RETURN(row::PathLink::Maps maps, link_maps(caches, graph, txn, *at));
      nodes[i] = std::move(maps.node);
      if (i > 0) rels[i - 1] = std::move(maps.relationship);
    }
    if (i == 0) break;
    at = at->parent.get();
  }
  // Kept with the path so the next call returns early. An interrupt or a failed read has returned
  // before this, so a partial path is not kept.
  path->whole = std::make_shared<const Value>(path_map(std::move(nodes), std::move(rels)));
  return path->whole.get();
}

std::expected<std::vector<std::string>, std::string> node_labels(StatementCaches* caches,
                                                                 const graph::Graph& graph,
                                                                 const lmdb::Txn* txn,
                                                                 uint64_t id) {
  // A cached entry answers without touching the store, which is how a node saved by
  // keep_deleted_node still has labels after its record is gone.
  if (entities_of(caches)) {
    if (auto it = entities_of(caches)->nodes.find(id); it != entities_of(caches)->nodes.end()) {
      return it->second.labels;
    }
  }
  auto names =
      txn ? node::node_label_names(*graph.store, *txn, id) : node::node_labels(*graph.store, id);
  if (!names) return std::unexpected(display(names.error()));
  return std::move(*names);
}

// An empty optional means there is no such relationship; an empty string means it exists but its
// type id has no name.
std::expected<std::optional<std::string>, std::string> relationship_type(StatementCaches* caches,
                                                                         const graph::Graph& graph,
                                                                         const lmdb::Txn* txn,
                                                                         uint64_t id) {
  if (entities_of(caches)) {
    if (auto it = entities_of(caches)->relationships.find(id);
        it != entities_of(caches)->relationships.end()) {
      return it->second.type;
    }
  }
  auto record = read_edge(*graph.store, txn, id);
  if (!record) return std::unexpected(display(record.error()));
  if (!*record) return std::optional<std::string>();
  auto name = type_name_of(*graph.store, txn, (*record)->edge_type);
  if (!name) return std::unexpected(display(name.error()));
  return std::optional<std::string>(name->value_or(std::string()));
}

}  // namespace quilfen::expr
