#include "exec/row/row_slot.h"

#include "exec/row/entity_maps.h"

namespace quilfen::row {

namespace {

// A chain as long as a path would otherwise be released by one nested
// destructor call per link: take each parent that nothing else holds out of
// its link before that link goes.
template <class Link>
void release_parents(LinkRef<Link>& parent) {
  LinkRef<Link> next = std::move(parent);
  while (next && next.use_count() == 1) {
    LinkRef<Link> after = std::move(next->parent);
    next = std::move(after);
  }
}

}  // namespace

PathLink::~PathLink() { release_parents(parent); }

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

bool RelListIndex::holds(const RelListRef& last, uint64_t rel) {
  if (!last) return false;
  if (last->size <= kSearched) return rel_list_holds(last.get(), rel);
  Kept& kept = kept_for(last);
  kept.used = ++clock_;
  if (!kept.keeps(last.get())) keep(kept, last);
  auto it = kept.sizes.find(rel);
  return it != kept.sizes.end() && it->second <= last->size;
}

RelListIndex::Kept& RelListIndex::kept_for(const RelListRef& last) {
  for (Kept& k : kept_) {
    if (k.keeps(last.get())) return k;
  }
  // The list kept from the same first relationship shares the longest
  // prefix the index could have; else the least recently used list goes.
  const RelLink* first = rel_list_at(last.get(), 1);
  Kept* oldest = &kept_[0];
  for (Kept& k : kept_) {
    if (!k.links.empty() && k.links[0].get() == first) return k;
    if (k.used < oldest->used) oldest = &k;
  }
  return *oldest;
}

void RelListIndex::keep(Kept& kept, const RelListRef& last) {
  climbed_.clear();
  const RelLink* at = last.get();
  for (RelListRef link = last; link && !kept.keeps(link.get()); link = link->parent) {
    climbed_.push_back(link);
    at = link->parent.get();
  }
  const uint64_t shared = at ? at->size : 0;
  while (kept.links.size() > shared) {
    auto it = kept.sizes.find(kept.links.back()->id);
    if (it != kept.sizes.end() && it->second == kept.links.size()) kept.sizes.erase(it);
    kept.links.pop_back();
  }
  for (auto it = climbed_.rbegin(); it != climbed_.rend(); ++it) {
    kept.links.push_back(std::move(*it));
    kept.sizes.emplace(kept.links.back()->id, kept.links.size());
  }
  climbed_.clear();
}

const std::vector<uint64_t>* RowSlot::relationship_ids() const {
  const RelIds* r = std::get_if<RelIds>(&v);
  if (!r) return nullptr;
  if (!r->ids) r->ids = std::make_shared<const std::vector<uint64_t>>(rel_list_ids(r->last.get()));
  return r->ids.get();
}

Value path_value(const PathLink& last) {
  ValueList nodes(last.length + 1), rels(last.length);
  const PathLink* at = &last;
  for (size_t i = last.length;; --i) {
    nodes[i] = at->maps->node;
    if (i == 0) break;
    rels[i - 1] = at->maps->relationship;
    at = at->parent.get();
  }
  return path_map(std::move(nodes), std::move(rels));
}

const Value* RowSlot::path_map_of() const {
  const Path* p = std::get_if<Path>(&v);
  if (!p || !p->last) return nullptr;
  if (!p->whole) {
    if (!p->last->maps_held) return nullptr;
    p->whole = std::make_shared<const Value>(path_value(*p->last));
  }
  return p->whole.get();
}

std::optional<uint64_t> bound_node(const RowSlot* slot) {
  if (!slot) return std::nullopt;
  if (const uint64_t* id = slot->node_id()) return *id;
  if (const Value* v = slot->value()) {
    auto e = entity_id(*v);
    if (e && e->first) return e->second;
  }
  return std::nullopt;
}

}  // namespace quilfen::row
