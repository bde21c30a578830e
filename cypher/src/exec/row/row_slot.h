// RowSlot: what one named slot of a row holds.
//
// Entities stay ids while rows flow through the operators and become values
// only when a result is produced. A slot is empty, a Value, a node id, a
// relationship id (a single hop) or a list of relationship ids (a hop with a
// range, even *1..1).
//
// Kinds: Empty (nothing bound; the same as an absent name), Value, a node id,
// a relationship id, a list of relationship ids and a path. A slot owns its
// value, or shares its list or path with the slots of the same walk;
// replacing or dropping it releases its share.
//
// A path slot holds the last of a chain of shared links (PathLink): the
// paths of one walk share the links of their common prefix, so extending a
// path by one relationship costs one link whatever its length. Its map is
// built on first read and kept with the slot; its length is known without
// building it. Links that name their entities by id need the graph to build
// it: value() gives the map only once it is built (expr::path_slot_map
// builds it) or when every link holds its maps.
//
// A list of relationship ids is held the same way, as the last of a chain
// of shared links (RelLink), so the lists a walk binds along one trail share
// their prefix and each costs one link. The list of a step that also builds
// a named path of id links is read from the path's links instead (the
// relationships past the path's length at the step's source), so such a
// step keeps one link a step for both. Its size is known without walking
// it; relationship_ids() lays it out in order on first read.
//
// Each list link, and every few path links, also keeps a jump to an earlier
// link of its chain, chosen so that the link at any position is reached in
// a number of hops logarithmic in the distance (rel_list_at,
// path_at_length): a deep walk's element is read without laying out the
// list or the path.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"

namespace quilfen::row {

// A counted reference to a link of a chain (PathLink, RelLink). The count
// lives in the link (its `refs`), so a link costs its own fields in one
// allocation: a walk keeps one per step. The count is atomic, as a
// shared_ptr's is: a row is used by one thread at a time but may change
// thread (row.h), and its links' counts do not rest on how the hand-over
// orders them.
template <class Link>
class LinkRef {
 public:
  LinkRef() = default;
  LinkRef(std::nullptr_t) {}  // NOLINT: null converts, as for a shared_ptr
  LinkRef(const LinkRef& other) : link_(other.link_) { retain(); }
  LinkRef(LinkRef&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}
  LinkRef& operator=(LinkRef other) noexcept {
    std::swap(link_, other.link_);
    return *this;
  }
  ~LinkRef() { release(); }

  // The first reference to a link just made.
  static LinkRef adopt(const Link* link) { return LinkRef(link); }

  const Link* get() const { return link_; }
  const Link* operator->() const { return link_; }
  const Link& operator*() const { return *link_; }
  explicit operator bool() const { return link_ != nullptr; }
  uint64_t use_count() const { return link_ ? link_->refs.load(std::memory_order_relaxed) : 0; }
  void reset() { *this = nullptr; }
  friend bool operator==(const LinkRef& a, const LinkRef& b) { return a.link_ == b.link_; }
  friend bool operator==(const LinkRef& a, std::nullptr_t) { return a.link_ == nullptr; }

 private:
  explicit LinkRef(const Link* link) : link_(link) { retain(); }
  void retain() const {
    if (link_) link_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (!link_ || link_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if constexpr (requires { Link::destroy(link_); }) {
      Link::destroy(link_);
    } else {
      delete link_;
    }
  }

  const Link* link_ = nullptr;
};

// The jump of a link: an earlier link of its chain, kept alive by the
// parent chain, or null (see jump_after).
template <class Link>
const Link* jump_of(const Link* link) {
  return link->jump_link();
}

// The jump of a link appended `stride` positions after `before` (null for a
// first link): that link's jump's jump when its two jumps span the same
// distance, else that link. The jumps then form runs of sizes 1, 3, 7, ...
// (in strides), so a link at any earlier position is reached in a number of
// hops logarithmic in the distance.
template <class Link>
const Link* jump_after(const Link* before) {
  if (!before) return nullptr;
  const Link* j = jump_of(before);
  if (j && jump_of(j) &&
      before->position() - j->position() == j->position() - jump_of(j)->position()) {
    return jump_of(j);
  }
  return before;
}

// The link at `position` of the chain ending at `last`, or null when
// `position` lies past `last` or before the chain's first link. A link
// without a jump is left by its parent.
template <class Link>
const Link* chain_link_at(const Link* last, uint64_t position) {
  if (!last || position > last->position()) return nullptr;
  while (last && last->position() > position) {
    const Link* j = jump_of(last);
    last = j && j->position() >= position ? j : last->parent.get();
  }
  return last;
}

// One step of a path: the relationship taken and the node it reaches, after
// the link before it; the first link holds the start node alone. A link
// names them by id, their maps (node_map, edge_map) read from the graph
// where the path is read whole; a path built from its map (bound as a value)
// holds the maps themselves.
//
// A walk keeps one link per step, so an id link is as small as it can be:
// a compact link holds both ids in 32 bits each, 24 bytes in all (what the
// allocator hands out in its 32-byte chunks). Only every kJumpStride-th
// link, and a link whose ids need more than 32 bits, is a wide one, 40
// bytes, which also holds the jump: the jumps link the wide links, and a
// reader climbs at most kJumpStride parents to reach one.
struct PathLink {
  // The maps of a link that holds them.
  struct Maps {
    Value relationship;  // null in the first link
    Value node;
  };
  // Wide links come at the positions that are a multiple of it.
  static constexpr uint32_t kJumpStride = 16;

  PathLink(const PathLink&) = delete;
  PathLink& operator=(const PathLink&) = delete;
  // Releases the links only this one holds without recursing once per link.
  ~PathLink();
  // Frees a link of any form; LinkRef calls it.
  static void destroy(const PathLink* link);

  mutable LinkRef<PathLink> parent;  // mutable: see ~PathLink
  // Relationships from the start (a path of 2^29 steps would hold 12 GiB
  // of links); whether this link and every one before it hold their maps,
  // so the path's map is built without reading the graph; whether this
  // link holds its maps (is a MapsPathLink); and whether it is a wide id
  // link. With the count, one word.
  uint32_t length : 29;
  uint32_t maps_held : 1;
  uint32_t with_maps : 1;
  uint32_t wide : 1;
  // See LinkRef. 32 bits: as many rows holding one link would take far
  // more memory than there is.
  mutable std::atomic<uint32_t> refs{0};

  uint64_t position() const { return length; }
  bool holds_maps() const { return with_maps; }
  // The ids of an id link (0 for the relationship of the first link); 0
  // for a link that holds maps.
  uint64_t relationship_id() const;
  uint64_t node_id() const;
  // The maps of a link built from them; null for an id link.
  const Maps* maps() const;
  // See jump_after; null but for a wide link.
  const PathLink* jump_link() const;

 protected:
  PathLink(LinkRef<PathLink> before, bool maps, bool is_wide)
      : parent(std::move(before)),
        length(parent ? parent->length + 1 : 0),
        maps_held(maps && (!parent || parent->maps_held)),
        with_maps(maps),
        wide(is_wide) {}
};
using PathRef = LinkRef<PathLink>;
// The most relationships a path holds (what its link's length field counts).
inline constexpr uint64_t kMaxPathLength = (uint64_t{1} << 29) - 1;

// An id link whose ids fit 32 bits, at a position without a jump.
struct CompactPathLink : PathLink {
  CompactPathLink(LinkRef<PathLink> before, uint32_t r, uint32_t n)
      : PathLink(std::move(before), false, false), rel(r), node(n) {}
  uint32_t rel, node;
};
static_assert(sizeof(CompactPathLink) == 24, "a walk keeps one compact link a step");

// An id link with a jump, or with an id past 32 bits.
struct WidePathLink : PathLink {
  WidePathLink(LinkRef<PathLink> before, uint64_t r, uint64_t n);
  uint64_t rel, node;
  const PathLink* jump;
};

// A link built from the maps of its relationship and node (a path bound as
// a value, or a writing statement's walk, which keeps the maps it saw). Id
// links, one per step of a read-only walk, do not pay for the maps.
struct MapsPathLink : PathLink {
  MapsPathLink(LinkRef<PathLink> before, Value rel, Value reached)
      : PathLink(std::move(before), true, false), held{std::move(rel), std::move(reached)} {}
  const Maps held;
};

inline uint64_t PathLink::relationship_id() const {
  if (with_maps) return 0;
  return wide ? static_cast<const WidePathLink*>(this)->rel
              : static_cast<const CompactPathLink*>(this)->rel;
}
inline uint64_t PathLink::node_id() const {
  if (with_maps) return 0;
  return wide ? static_cast<const WidePathLink*>(this)->node
              : static_cast<const CompactPathLink*>(this)->node;
}
inline const PathLink::Maps* PathLink::maps() const {
  return with_maps ? &static_cast<const MapsPathLink*>(this)->held : nullptr;
}
inline const PathLink* PathLink::jump_link() const {
  return wide ? static_cast<const WidePathLink*>(this)->jump : nullptr;
}

// The first link of a path, at its start node (an id, or its map).
PathRef path_start(uint64_t node);
inline PathRef path_start(Value node) {
  return PathRef::adopt(new MapsPathLink(nullptr, Value::null(), std::move(node)));
}
// The path `before` extended by one relationship and the node it reaches
// (ids, or their maps).
PathRef path_step(PathRef before, uint64_t rel, uint64_t reached);
inline PathRef path_step(PathRef before, Value rel, Value reached) {
  return PathRef::adopt(new MapsPathLink(std::move(before), std::move(rel), std::move(reached)));
}
// {"__type__": "__Path__", "nodes", "relationships"} of the path ending at
// `last`, from its start on, when every link holds its maps (maps_held).
Value path_value(const PathLink& last);

// One relationship of a list, after the links of those before it.
struct RelLink {
  RelLink(LinkRef<RelLink> before, uint64_t rel)
      : parent(std::move(before)),
        id(rel),
        size(parent ? parent->size + 1 : 1),
        jump(jump_after(parent.get())) {}
  RelLink(const RelLink&) = delete;
  RelLink& operator=(const RelLink&) = delete;
  // Releases the links only this one holds without recursing once per link.
  ~RelLink();

  mutable LinkRef<RelLink> parent;  // mutable: see ~RelLink
  uint64_t id;
  uint64_t size;  // relationships up to and including this one
  // An earlier link of the chain (null in the first), kept alive by the
  // parent chain; see jump_after.
  const RelLink* jump;
  mutable std::atomic<uint64_t> refs{0};  // see LinkRef
  uint64_t position() const { return size; }
  const RelLink* jump_link() const { return jump; }
};
// The last link of a list; null for the empty list.
using RelListRef = LinkRef<RelLink>;

// The list `before` with one more relationship at its end.
inline RelListRef rel_list_step(RelListRef before, uint64_t rel) {
  return RelListRef::adopt(new RelLink(std::move(before), rel));
}
// The ids of the list ending at `last`, in order.
std::vector<uint64_t> rel_list_ids(const RelLink* last);
// Whether the list ending at `last` holds `rel`.
bool rel_list_holds(const RelLink* last, uint64_t rel);
// The link of the `size`-th relationship (from 1) of the list ending at
// `last`; null when the list is shorter or `size` is 0.
inline const RelLink* rel_list_at(const RelLink* last, uint64_t size) {
  return size == 0 ? nullptr : chain_link_at(last, size);
}
// The link `length` relationships from the start of the path ending at
// `last` (0: the start node's link); null past its end.
inline const PathLink* path_at_length(const PathLink* last, uint64_t length) {
  return chain_link_at(last, length);
}

// A list's ids laid out in order, once read, shared by the copies of its
// slot (counted as a link is, so that a slot stays small).
struct LaidOutIds {
  explicit LaidOutIds(std::vector<uint64_t> v) : ids(std::move(v)) {}
  std::vector<uint64_t> ids;
  mutable std::atomic<uint64_t> refs{0};  // see LinkRef
};

struct RowSlot {
  struct Empty {};
  struct NodeId {
    uint64_t id = 0;
  };
  struct RelId {
    uint64_t id = 0;
  };
  struct RelIds {
    RelListRef last;
    // Or, with `last` null: the relationships of the path ending at `path`
    // past its first `path_base`, read from its id links.
    PathRef path;
    uint64_t path_base = 0;
    mutable LinkRef<LaidOutIds> ids;  // laid out, once read
    uint64_t size() const {
      if (path) return path->length - path_base;
      return last ? last->size : 0;
    }
  };
  struct Path {
    PathRef last;
    // The path map, once read; held apart so that a slot stays small.
    mutable std::shared_ptr<const Value> whole;
  };
  using Variant = std::variant<Empty, Value, NodeId, RelId, RelIds, Path>;
  Variant v;

  RowSlot() : v(Empty{}) {}
  RowSlot(Variant alt) : v(std::move(alt)) {}  // NOLINT: implicit on purpose
  // A value bound to a name. A node or relationship map (what head([n]),
  // coalesce(n), UNWIND of collected nodes give) binds that entity's id, so
  // the name stands for the entity however it was produced: label tests,
  // joins, hops, grouping and DISTINCT keys and results treat it as the
  // same node a pattern binds.
  RowSlot(Value value) : v(entity_or_value(std::move(value))) {}  // NOLINT

  static RowSlot node(uint64_t id) { return RowSlot(Variant(NodeId{id})); }
  static RowSlot relationship(uint64_t id) { return RowSlot(Variant(RelId{id})); }
  static RowSlot rel_list(RelListRef last) {
    return RowSlot(Variant(RelIds{std::move(last), nullptr, 0, nullptr}));
  }
  // The relationships of the path ending at `path` (of id links) past its
  // first `base`.
  static RowSlot rel_list_of_path(PathRef path, uint64_t base) {
    return RowSlot(Variant(RelIds{nullptr, std::move(path), base, nullptr}));
  }
  static RowSlot relationships(const std::vector<uint64_t>& ids) {
    RelListRef last;
    for (uint64_t id : ids) last = rel_list_step(std::move(last), id);
    return rel_list(std::move(last));
  }
  static RowSlot path(PathRef last) { return RowSlot(Variant(Path{std::move(last), nullptr})); }

  bool is_empty() const { return std::holds_alternative<Empty>(v); }
  // The Value of a Value slot, or the map of a path slot (built on the
  // first call when its links hold their maps; else once built, see
  // expr::path_slot_map); nullptr for the other kinds.
  const Value* value() const {
    if (const Value* held = std::get_if<Value>(&v)) return held;
    return path_map_of();
  }
  // The id of a node slot / relationship slot, or nullptr for other kinds.
  const uint64_t* node_id() const {
    const NodeId* n = std::get_if<NodeId>(&v);
    return n ? &n->id : nullptr;
  }
  const uint64_t* relationship_id() const {
    const RelId* r = std::get_if<RelId>(&v);
    return r ? &r->id : nullptr;
  }
  // The ids of a relationship-list slot in order (laid out on the first
  // call), or nullptr for other kinds.
  const std::vector<uint64_t>* relationship_ids() const;
  // The list of a relationship-list slot, or nullptr for other kinds: its
  // size and membership are read without laying it out.
  const RelIds* relationship_list() const { return std::get_if<RelIds>(&v); }
  // The last link of a path slot, or nullptr for other kinds.
  const PathRef* path_link() const {
    const Path* p = std::get_if<Path>(&v);
    return p ? &p->last : nullptr;
  }

 private:
  static Variant entity_or_value(Value value);
  const Value* path_map_of() const;
};

// Whether a relationship list holds `rel`, searched link by link.
bool rel_ids_hold(const RowSlot::RelIds& list, uint64_t rel);
// The ids of a relationship list in order.
std::vector<uint64_t> rel_ids_in_order(const RowSlot::RelIds& list);

// Membership tests against walks' relationship lists, each costing about
// the same however long the list. It keeps the relationships of one chain
// with their positions (a few such chains per link type, one per first
// relationship, the least recently asked about making way); asked about
// another list, it climbs from that list's end to the deepest link it
// keeps and replaces what lies past it. Rows a walk binds one trail at a
// time, and the hops after it test them in that order, so the climbs add
// up to the walk's own steps rather than one pass over the list per test.
// A short list is searched directly.
class RelListIndex {
 public:
  // Whether the list holds `rel`.
  bool holds(const RowSlot::RelIds& list, uint64_t rel);

  // The chain kept for one list: links[i] is the link at position i + 1.
  template <class Link>
  struct Kept {
    std::vector<LinkRef<Link>> links;
    // id -> the position of the first kept link holding it
    std::unordered_map<uint64_t, uint64_t> positions;
    uint64_t used = 0;
    bool keeps(const Link* link) const {
      const uint64_t at = link->position();
      return at >= 1 && at <= links.size() && links[at - 1].get() == link;
    }
  };

 private:
  static constexpr uint64_t kSearched = 32;  // lists up to this long are searched
  template <class Link>
  Kept<Link>& kept_for(std::array<Kept<Link>, 4>& kept, const LinkRef<Link>& last,
                       std::vector<LinkRef<Link>>& climbed);
  template <class Link>
  void keep(Kept<Link>& kept, const LinkRef<Link>& last, std::vector<LinkRef<Link>>& climbed);

  std::array<Kept<RelLink>, 4> lists_;
  std::array<Kept<PathLink>, 4> paths_;
  // Scratch of keep().
  std::vector<RelListRef> climbed_lists_;
  std::vector<PathRef> climbed_paths_;
  uint64_t clock_ = 0;
};

// The node a slot stands for: a node id, or a node held as a value (a node
// map, as collect() or UNWIND leave it); nothing for every other slot and
// for nullptr.
std::optional<uint64_t> bound_node(const RowSlot* slot);

}  // namespace quilfen::row
