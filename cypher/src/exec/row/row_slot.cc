#include "exec/row/row_slot.h"

#include "exec/row/entity_maps.h"

namespace quilfen::row {

namespace {

// A chain as long as a path would otherwise be released by one nested
// destructor call per link: take each parent that nothing else holds out of
// its link before that link goes.
template <class Link>
void release_parents(std::shared_ptr<const Link>& parent) {
  std::shared_ptr<const Link> next = std::move(parent);
  while (next && next.use_count() == 1) {
    std::shared_ptr<const Link> after = std::move(next->parent);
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
    nodes[i] = at->node;
    if (i == 0) break;
    rels[i - 1] = at->relationship;
    at = at->parent.get();
  }
  return path_map(std::move(nodes), std::move(rels));
}

const Value* RowSlot::path_map_of() const {
  const Path* p = std::get_if<Path>(&v);
  if (!p || !p->last) return nullptr;
  if (!p->whole) p->whole = path_value(*p->last);
  return &*p->whole;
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
