// Per-statement entity and property caches, and reading entities through
// them.
//
// EntityCache: whole entities in their latest state within one statement
// (labels or type, endpoints, properties). The statement dispatcher, the
// executors of MERGE, CREATE ... RETURN, FOREACH and writing queries begin a
// fresh one (EntityCacheGuard) and the previous contents come back when the
// scope ends, on every exit path; write clauses fill it (cache_node,
// cache_relationship, load_node, load_relationship), so later reads in the
// same statement see what the statement wrote. Nothing read from storage is
// entered into it, except the last state of what the statement deletes
// (keep_deleted_node, keep_deleted_relationship).
//
// PropertyCache: decoded property maps, installed fresh for a read-only
// statement (PropertyCacheGuard) and filled by the readers below, so each
// entity's record is decoded at most twice per statement. An entity's map
// is kept from its second read on: the first decodes the record and keeps
// nothing, or reads the one property asked for straight from it, so a walk
// or a scan that passes millions of entities once keeps no map per entity
// (only a bit that it was read), while those read again are kept.
//
// Both live on the statement's context (StatementCaches), passed to every
// function here: a statement runs on one thread at a time, so no lock; a
// null cache turns it off.
// Property maps are Values, which are immutable and shared: handing one out
// costs a reference count, never a copy of the map.
//
// The readers take the statement's open transaction when the caller holds
// one (LMDB allows one read transaction per thread; a writer must see its
// own changes); with a null txn they open their own read transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "columns/column_cache.h"
#include "exec/expr/id_map.h"
#include "exec/expr/member_sets.h"
#include "exec/row/row_slot.h"
#include "json/value.h"

namespace quilfen::base {
class Interrupt;
}
namespace quilfen::graph {
struct Graph;
class GraphStore;
}  // namespace quilfen::graph
namespace quilfen::lmdb {
class Txn;
}
namespace quilfen::txn {
class PropertyWriter;
}

namespace quilfen::expr {

struct CachedNode {
  std::vector<std::string> labels;  // stored label order
  Value properties;                 // the property map
};

struct CachedRelationship {
  std::string type;
  Value properties;
  uint64_t source = 0;
  uint64_t target = 0;
};

struct EntityCache {
  std::unordered_map<uint64_t, CachedNode, IdHash> nodes;
  std::unordered_map<uint64_t, CachedRelationship, IdHash> relationships;
};

// What a read-only statement knows of one label's nodes: how many ids it
// has asked about, and, once that reaches an eighth of the label's size,
// the label's whole node set (read once from the label index; scanning it
// costs far less per id than a lookup).
struct LabelMembers {
  uint64_t size = 0;   // the label's node count when first asked
  uint64_t asked = 0;  // ids asked about one by one so far
  bool whole = false;
  // The whole set: a bitmap from `base` when the ids are dense enough,
  // else the ascending ids.
  uint64_t base = 0;
  std::vector<uint64_t> bits;
  std::vector<uint64_t> ids;
  bool contains(uint64_t id) const;
};

struct PropertyCache {
  IdMap<Value> nodes;
  IdMap<Value> relationships;
  // The entities whose properties the statement has read (kept or not).
  IdSet nodes_read;
  IdSet relationships_read;
  // Relationship properties read one at a time from their records so far
  // (relationship_property).
  uint64_t relationship_reads = 0;
  std::unordered_map<uint32_t, LabelMembers> labels;  // by label id
};

// ---- cache control --------------------------------------------------------

// A statement's caches, held by its context (QueryContext::caches); a null
// member turns that cache off, and so does a null StatementCaches pointer
// (evaluation outside any statement).
struct StatementCaches {
  std::unique_ptr<EntityCache> entities;
  std::unique_ptr<PropertyCache> properties;
  // The hash sets of long lists that IN looked into (member_sets.h); made on
  // first use.
  std::unique_ptr<MemberSets> member_sets;
  // The walk lists relationship uniqueness was tested against; made on first
  // use.
  std::unique_ptr<row::RelListIndex> rel_lists;
};

// Installs a fresh, empty EntityCache and returns what was there (null:
// caching was off).
std::unique_ptr<EntityCache> begin_entity_cache(StatementCaches* caches);
// Drops the current contents and puts `saved` back (null turns caching off).
void restore_entity_cache(StatementCaches* caches, std::unique_ptr<EntityCache> saved);

// A statement scope of its own: begins a fresh EntityCache, restores the
// previous contents when it ends.
class EntityCacheGuard {
 public:
  explicit EntityCacheGuard(StatementCaches* caches)
      : caches_(caches), saved_(begin_entity_cache(caches)) {}
  ~EntityCacheGuard() { restore_entity_cache(caches_, std::move(saved_)); }
  EntityCacheGuard(const EntityCacheGuard&) = delete;
  EntityCacheGuard& operator=(const EntityCacheGuard&) = delete;

 private:
  StatementCaches* caches_;
  std::unique_ptr<EntityCache> saved_;
};

// Puts `cache` in and returns the one it replaces.
std::unique_ptr<PropertyCache> set_property_cache(StatementCaches* caches,
                                                  std::unique_ptr<PropertyCache> cache);

// A read-only statement's scope: a fresh PropertyCache, the previous one
// reinstated at the end.
class PropertyCacheGuard {
 public:
  explicit PropertyCacheGuard(StatementCaches* caches)
      : caches_(caches), saved_(set_property_cache(caches, std::make_unique<PropertyCache>())) {}
  ~PropertyCacheGuard() { set_property_cache(caches_, std::move(saved_)); }
  PropertyCacheGuard(const PropertyCacheGuard&) = delete;
  PropertyCacheGuard& operator=(const PropertyCacheGuard&) = delete;

 private:
  StatementCaches* caches_;
  std::unique_ptr<PropertyCache> saved_;
};

// ---- lookups (no store access) ----------------------------------------------

std::optional<CachedNode> cached_node(StatementCaches* caches, uint64_t id);
std::optional<CachedRelationship> cached_relationship(StatementCaches* caches, uint64_t id);
// The cached property map only (no copy of the labels).
std::optional<Value> cached_node_properties(StatementCaches* caches, uint64_t id);
std::optional<Value> cached_relationship_properties(StatementCaches* caches, uint64_t id);
bool entity_cache_on(const StatementCaches* caches);
// Whether the statement has an entry for the node, or the relationship.
bool node_entry_cached(StatementCaches* caches, uint64_t id);
bool relationship_entry_cached(StatementCaches* caches, uint64_t id);
// One property of a cached entity: true on a cache hit, with `out` set to
// the property's value or null; false (out untouched) on a miss.
bool cached_node_property(StatementCaches* caches, uint64_t id, std::string_view key, Value& out);
bool cached_relationship_property(StatementCaches* caches, uint64_t id, std::string_view key,
                                  Value& out);

// ---- fills (write clauses) --------------------------------------------------

// Makes room for `count` more node entries at once, so a write of many
// nodes does not rehash the map again and again as it grows. Nothing while
// caching is off.
void reserve_node_entries(StatementCaches* caches, size_t count);
// Insert or replace an entry while caching is on; nothing otherwise.
void cache_node(StatementCaches* caches, uint64_t id, std::vector<std::string> labels,
                Value properties);
void cache_relationship(StatementCaches* caches, uint64_t id, std::string type, Value properties,
                        uint64_t source, uint64_t target);

// Refreshes a node's entry after its properties were rewritten, when the
// writer already knows its stored label names: labels kept from the entry,
// else `labels`.
void refresh_node(StatementCaches* caches, uint64_t id, Value properties,
                  std::vector<std::string> labels);
// Refreshes a node's entry after its properties were rewritten inside the
// write transaction `txn`: labels kept from the entry, else read in `txn`.
// A failure to read them is returned (nothing is cached then).
std::expected<void, std::string> load_node(StatementCaches* caches, const graph::GraphStore& store,
                                           const lmdb::Txn& txn, uint64_t id, Value properties);
// The same for a relationship: type and endpoints kept from the entry, else
// from the record read in `txn`. A missing record caches nothing; a read or
// decode failure is returned. A type id without a catalog name caches the
// empty type name.
std::expected<void, std::string> load_relationship(StatementCaches* caches,
                                                   const graph::GraphStore& store,
                                                   const lmdb::Txn& txn, uint64_t id,
                                                   Value properties);
// Enters a node's or relationship's state as `txn` shows it, just before
// the statement deletes it, so that later clauses of the statement read it
// as it was at the delete (its entry, when it has one, is that state
// already). A missing entity enters nothing; read and decode failures are
// returned.
std::expected<void, std::string> keep_deleted_node(StatementCaches* caches,
                                                   const graph::GraphStore& store,
                                                   const lmdb::Txn& txn, uint64_t id);
std::expected<void, std::string> keep_deleted_relationship(StatementCaches* caches,
                                                           const graph::GraphStore& store,
                                                           const lmdb::Txn& txn, uint64_t id);
// A node's stored properties read in `txn`; null for a missing node; read
// and decode failures are returned.
std::expected<Value, std::string> load_node_properties(const graph::GraphStore& store,
                                                       const lmdb::Txn& txn, uint64_t id);

// ---- read-through -----------------------------------------------------------

// Those of `ids` that carry the label `label_id`, read in `txn`, in the
// order given. Inside a read-only statement the
// answers come from the statement's copy of the label's node set once it
// has asked about enough of them (LabelMembers); otherwise one label index
// lookup per id.
std::expected<std::vector<uint64_t>, std::string> nodes_with_label_among(
    StatementCaches* caches, const graph::GraphStore& store, const lmdb::Txn& txn,
    uint32_t label_id, const std::vector<uint64_t>& ids);

using PropsResult = std::expected<std::optional<Value>, std::string>;

// Entity cache, then property cache, then the stored record (decoded and
// entered into the property cache). nullopt: no such entity.
PropsResult node_properties(StatementCaches* caches, const graph::Graph& graph,
                            const lmdb::Txn* txn, uint64_t id);
PropsResult relationship_properties(StatementCaches* caches, const graph::Graph& graph,
                                    const lmdb::Txn* txn, uint64_t id);
// The same reads entering nothing into the property cache (what it holds
// is used): for writing out many entities once, as a long path's answer
// does, where entering each would keep every map the answer passed.
PropsResult node_properties_passing(StatementCaches* caches, const graph::Graph& graph,
                                    const lmdb::Txn* txn, uint64_t id);
PropsResult relationship_properties_passing(StatementCaches* caches, const graph::Graph& graph,
                                            const lmdb::Txn* txn, uint64_t id);
// One property of a node (null when the node lacks it), found as
// node_properties finds the map; outside a read-only statement (no
// property cache) only that property's value is decoded from the record,
// read through `writer` when one is given. nullopt: no such node.
PropsResult node_property(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                          uint64_t id, std::string_view key, txn::PropertyWriter* writer = nullptr);
// One property of a relationship (null when it lacks it). The entity cache
// first; then, in a read-only statement that has already read
// kDirectRelationshipReads of them from their records, the relationship
// property columns, which show exactly the state of the statement's read
// transaction; otherwise only that property's value is decoded from the
// record (read through `writer` when one is given, as for node_property).
// nullopt: no such relationship. `interrupt` stops a first build of the
// columns.
inline constexpr uint64_t kDirectRelationshipReads = 1024;
PropsResult relationship_property(StatementCaches* caches, const graph::Graph& graph,
                                  const lmdb::Txn* txn, uint64_t id, std::string_view key,
                                  base::Interrupt* interrupt,
                                  txn::PropertyWriter* writer = nullptr);
// relationship_property over many relationships without keeping the
// values: visit(i, value) once for each id (the order of
// columns::ColumnCache::visit_edges when the columns are read).
std::expected<void, std::string> visit_relationship_property_values(
    StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
    std::span<const uint64_t> ids, std::string_view key, base::Interrupt* interrupt,
    const columns::ColumnCache::EdgeVisit& visit);
// relationship_property over many relationships, as their values in order
// (null where absent) and the first id of no relationship, if any; the
// columns are read under one lock.
std::expected<columns::ColumnCache::EdgeValues, std::string> relationship_property_column(
    StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
    std::span<const uint64_t> ids, std::string_view key, base::Interrupt* interrupt);
// relationship_property over many relationships, one answer per id in
// order; the columns are read under one lock.
std::expected<std::vector<std::optional<Value>>, std::string> relationship_property_values(
    StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
    std::span<const uint64_t> ids, std::string_view key, base::Interrupt* interrupt);
// {"__type__": "__Edge__", "id", "startNode", "endNode", "properties"}; a
// missing relationship fails with "edge not found: " and the id.
std::expected<Value, std::string> relationship_value(StatementCaches* caches,
                                                     const graph::Graph& graph,
                                                     const lmdb::Txn* txn, uint64_t id);
// The map of a path slot (nullptr for every other slot), built on the first
// call and kept with the slot: the links that name their node and
// relationship by id have them read here, in the state `txn` shows, and keep
// them for the paths sharing the link. Long paths look at `interrupt` as
// they are built.
std::expected<const Value*, std::string> path_slot_map(StatementCaches* caches,
                                                       const graph::Graph& graph,
                                                       const lmdb::Txn* txn,
                                                       const row::RowSlot& slot,
                                                       base::Interrupt* interrupt);
// Label names in stored order (entity cache, else storage); empty for a
// node that does not exist.
std::expected<std::vector<std::string>, std::string> node_labels(StatementCaches* caches,
                                                                 const graph::Graph& graph,
                                                                 const lmdb::Txn* txn, uint64_t id);
// A relationship's type name (entity cache, else record and catalog):
// nullopt when the relationship does not exist, "" when the catalog has no
// name for its type id.
std::expected<std::optional<std::string>, std::string> relationship_type(StatementCaches* caches,
                                                                         const graph::Graph& graph,
                                                                         const lmdb::Txn* txn,
                                                                         uint64_t id);

}  // namespace quilfen::expr
