/*
 * Makes, searches and frees the shared link chains behind path and relationship-list slots, and
 * turns slots into values or ids. Chains grow at the end and are read from the last link back
 * through the parents, so the functions that lay out ids or maps fill their vectors from the back.
 * RelListIndex keeps recently asked chains with a position per relationship, so that long lists
 * need not be climbed for each test. Laid-out ids and path maps are cached in mutable fields of
 * the slot on first read.
 */
#include "exec/row/row_slot.h"

#include <cstdint>
#include <new>

#include "exec/row/entity_maps.h"

namespace quilfen::row {

namespace {

// A chain as long as a path would otherwise be released by one nested
// destructor call per link: take each parent that nothing else holds out of
// its link before that link goes.
template <class Link>
void release_parents(LinkRef<Link>& parent) {
  // Each turn empties next's parent before the assignment drops next, so the destructor that then
  // runs finds a null parent and goes no deeper. A link with another holder ends the loop: it
  // loses one count and keeps its own parents.
  LinkRef<Link> next = std::move(parent);
  while (next && next.use_count() == 1) {
    LinkRef<Link> after = std::move(next->parent);
    next = std::move(after);
  }
}

}  // namespace

PathLink::~PathLink() { release_parents(parent); }

void PathLink::destroy(const PathLink* link) {
  // PathLink has no virtual destructor, so the flags must pick the type the link was made as.
  if (link->with_maps) {
    delete static_cast<const MapsPathLink*>(link);
  } else if (link->wide) {
    delete static_cast<const WidePathLink*>(link);
  } else {
    delete static_cast<const CompactPathLink*>(link);
  }
}

namespace {

// The link kJumpStride positions before one appended after `parent` (the
// chain's first link when it is shorter), whose jumps the new link's
// extends; null for a first link.
const PathLink* stride_before(const PathLink* parent) {
  if (!parent) return nullptr;
  // The parent is already one position back, so 15 more climbs make 16: a link at 32 has its
  // parent at 31 and ends at 16. With jump_after, links 16, 32 and 48 of an ordinary chain then
  // jump to 0, 16 and 0.
  for (uint32_t k = 1; k < PathLink::kJumpStride && parent->parent; ++k) {
    parent = parent->parent.get();
  }
  return parent;
}

bool fits_compact(uint64_t rel, uint64_t node) { return rel <= UINT32_MAX && node <= UINT32_MAX; }

}  // namespace

// The jump is worked out from the base's parent, because before has already been moved into it.
WidePathLink::WidePathLink(LinkRef<PathLink> before, uint64_t r, uint64_t n)
    : PathLink(std::move(before), false, true),
      rel(r),
      node(n),
      jump(jump_after(stride_before(parent.get()))) {}

PathRef path_start(uint64_t node) {
  if (fits_compact(0, node)) {
    return PathRef::adopt(new CompactPathLink(nullptr, 0, static_cast<uint32_t>(node)));
  }
  return PathRef::adopt(new WidePathLink(nullptr, 0, node));
}

PathRef path_step(PathRef before, uint64_t rel, uint64_t reached) {
  const uint64_t position = before ? before->length + 1 : 0;
  // Small ids give a compact link at position 17 but a wide one at 32, which must carry a jump. An
  // id of 4294967296 needs a wide link at any position.
  if (position % PathLink::kJumpStride != 0 && fits_compact(rel, reached)) {
    return PathRef::adopt(new CompactPathLink(std::move(before), static_cast<uint32_t>(rel),
                                              static_cast<uint32_t>(reached)));
  }
  return PathRef::adopt(new WidePathLink(std::move(before), rel, reached));
}

RelLink::~RelLink() { release_parents(parent); }

std::vector<uint64_t> rel_list_ids(const RelLink* last) {
  std::vector<uint64_t> out(last ? last->size : 0);
  for (size_t i = out.size(); i > 0; last = last->parent.get()) out[--i] = last->id;
  return out;
}

bool rel_list_holds(const RelLink* last, uint64_t rel) {
  for (; last; last = last->parent.get()) {
    if (last->id == rel) return true;
  }
  return false;
}

namespace {

uint64_t rel_of(const RelLink& link) { return link.id; }
uint64_t rel_of(const PathLink& link) { return link.relationship_id(); }
// Whether a link names a relationship by id: a path link built from maps
// (maps_held) holds none; the first link of a path holds no relationship.
bool names_rel(const RelLink&) { return true; }
bool names_rel(const PathLink& link) { return link.length > 0 && !link.maps_held; }

}  // namespace

bool rel_ids_hold(const RowSlot::RelIds& list, uint64_t rel) {
  if (!list.path) return rel_list_holds(list.last.get(), rel);
  // For a path of length 5 with path_base 2, links 5, 4 and 3 are compared; the climb stops at
  // link 2, whose relationship comes before the list.
  for (const PathLink* at = list.path.get(); at && at->length > list.path_base;
       at = at->parent.get()) {
    if (at->relationship_id() == rel) return true;
  }
  return false;
}

std::vector<uint64_t> rel_ids_in_order(const RowSlot::RelIds& list) {
  if (!list.path) return rel_list_ids(list.last.get());
  std::vector<uint64_t> out(list.size());
  const PathLink* at = list.path.get();
  for (size_t i = out.size(); i > 0; at = at->parent.get()) out[--i] = at->relationship_id();
  return out;
}

bool RelListIndex::holds(const RowSlot::RelIds& list, uint64_t rel) {
  if (list.size() <= kSearched) return rel_ids_hold(list, rel);
  if (list.path) {
    Kept<PathLink>& kept = kept_for(paths_, list.path, climbed_paths_);
    auto it = kept.positions.find(rel);
    // The kept chain can reach beyond the list at both ends. With path_base 10 and length 50, a
    // relationship recorded at position 7 or 60 is in the chain but not in this list.
    return it != kept.positions.end() && it->second > list.path_base &&
           it->second <= list.path->length;
  }
  Kept<RelLink>& kept = kept_for(lists_, list.last, climbed_lists_);
  auto it = kept.positions.find(rel);
  return it != kept.positions.end() && it->second <= list.last->size;
}

template <class Link>
RelListIndex::Kept<Link>& RelListIndex::kept_for(std::array<Kept<Link>, 4>& kept,
                                                 const LinkRef<Link>& last,
                                                 std::vector<LinkRef<Link>>& climbed) {
  Kept<Link>* found = nullptr;
  for (Kept<Link>& k : kept) {
    if (k.keeps(last.get())) found = &k;
  }
  if (!found) {
    // The chain kept from the same first link shares the longest prefix
    // the index could have; else the least recently used chain goes.
    const Link* first = chain_link_at(last.get(), 1);
    found = &kept[0];
    for (Kept<Link>& k : kept) {
      if (!k.links.empty() && k.links[0].get() == first) {
        found = &k;
        break;
      }
      // The clock is raised before it is stored, so a chain in use has at least 1 and an untouched
      // entry, still 0, is filled before any chain is dropped.
      if (k.used < found->used) found = &k;
    }
    keep(*found, last, climbed);
  }
  found->used = ++clock_;
  return *found;
}

template <class Link>
void RelListIndex::keep(Kept<Link>& kept, const LinkRef<Link>& last,
                        std::vector<LinkRef<Link>>& climbed) {
  climbed.clear();
  const Link* at = last.get();
  // Climbs until it meets a link already kept. If 40 links are kept and a list of 45 parts from
  // them after 30, links 45 to 31 are collected, shared becomes 30, ten old links are popped and
  // fifteen are added.
  for (LinkRef<Link> link = last; link && link->position() > 0 && !kept.keeps(link.get());
       link = link->parent) {
    climbed.push_back(link);
    at = link->parent.get();
  }
  const uint64_t shared = at ? at->position() : 0;
  while (kept.links.size() > shared) {
    const Link& gone = *kept.links.back();
    auto it = kept.positions.find(rel_of(gone));
    // An id can occur twice in a chain, and emplace keeps its first position. With id 7 at
    // positions 3 and 9, dropping link 9 must leave the entry for 3.
    if (names_rel(gone) && it != kept.positions.end() && it->second == kept.links.size()) {
      kept.positions.erase(it);
    }
    kept.links.pop_back();
  }
  for (auto it = climbed.rbegin(); it != climbed.rend(); ++it) {
    // The climb collected the last link first, so it is replayed backwards. Holding a reference
    // keeps the link's address from being reused, which lets keeps() compare pointers.
    kept.links.push_back(std::move(*it));
    if (names_rel(*kept.links.back())) {
      kept.positions.emplace(rel_of(*kept.links.back()), kept.links.size());
    }
  }
  climbed.clear();
}

const std::vector<uint64_t>* RowSlot::relationship_ids() const {
  const RelIds* r = std::get_if<RelIds>(&v);
  if (!r) return nullptr;
  // Copies of the slot made after this share the laid-out ids; one made earlier lays out its own.
  if (!r->ids) r->ids = LinkRef<LaidOutIds>::adopt(new LaidOutIds(rel_ids_in_order(*r)));
  return &r->ids->ids;
}

Value path_value(const PathLink& last) {
  // Every link must hold its maps, since maps() is null for an id link. A path of length 2 fills
  // nodes 2, 1, 0 and relationships 1, 0; the start link gives only a node.
  ValueList nodes(last.length + 1), rels(last.length);
  const PathLink* at = &last;
  for (size_t i = last.length;; --i) {
    nodes[i] = at->maps()->node;
    if (i == 0) break;
    rels[i - 1] = at->maps()->relationship;
    at = at->parent.get();
  }
  return path_map(std::move(nodes), std::move(rels));
}

const Value* RowSlot::path_map_of() const {
  const Path* p = std::get_if<Path>(&v);
  if (!p || !p->last) return nullptr;
  // The kept map is tried first, so a path of id links whose map was already built still returns
  // it.
  if (!p->whole) {
    if (!p->last->maps_held) return nullptr;
    p->whole = std::make_shared<const Value>(path_value(*p->last));
  }
  return p->whole.get();
}

RowSlot::Variant RowSlot::entity_or_value(Value value) {
  if (!value.is_map()) return Variant(std::move(value));
  const auto entity = entity_id(value);
  if (!entity) return Variant(std::move(value));
  // Only the id is kept; the map's properties are dropped with the value.
  if (entity->first) return Variant(NodeId{entity->second});
  return Variant(RelId{entity->second});
}

std::optional<uint64_t> bound_node(const RowSlot* slot) {
  if (!slot) return std::nullopt;
  if (const uint64_t* id = slot->node_id()) return *id;
  // A slot made straight from a Variant can still hold a node map as a Value. A path map also
  // arrives here, and entity_id turns it down by its tag.
  if (const Value* v = slot->value()) {
    auto e = entity_id(*v);
    if (e && e->first) return e->second;
  }
  return std::nullopt;
}

}  // namespace quilfen::row
