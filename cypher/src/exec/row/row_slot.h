// RowSlot: what one named slot of a row holds.
//
// Entities stay ids while rows flow through the operators and become values
// only when a result is produced. A slot is empty, a Value, a node id, a
// relationship id (a single hop) or a list of relationship ids (a hop with a
// range, even *1..1).
//
// Kinds: Empty (nothing bound; the same as an absent name), Value, a node id,
// a relationship id and a list of relationship ids. A slot owns its value or
// list; replacing or dropping it releases them.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "json/value.h"

namespace quilfen::row {

struct RowSlot {
  struct Empty {};
  struct NodeId {
    uint64_t id = 0;
  };
  struct RelId {
    uint64_t id = 0;
  };
  struct RelIds {
    std::vector<uint64_t> ids;
  };
  using Variant = std::variant<Empty, Value, NodeId, RelId, RelIds>;
  Variant v;

  RowSlot() : v(Empty{}) {}
  RowSlot(Variant alt) : v(std::move(alt)) {}    // NOLINT: implicit on purpose
  RowSlot(Value value) : v(std::move(value)) {}  // NOLINT

  static RowSlot node(uint64_t id) { return RowSlot(Variant(NodeId{id})); }
  static RowSlot relationship(uint64_t id) { return RowSlot(Variant(RelId{id})); }
  static RowSlot relationships(std::vector<uint64_t> ids) {
    return RowSlot(Variant(RelIds{std::move(ids)}));
  }

  bool is_empty() const { return std::holds_alternative<Empty>(v); }
  const Value* value() const { return std::get_if<Value>(&v); }
  // The id of a node slot / relationship slot, or nullptr for other kinds.
  const uint64_t* node_id() const {
    const NodeId* n = std::get_if<NodeId>(&v);
    return n ? &n->id : nullptr;
  }
  const uint64_t* relationship_id() const {
    const RelId* r = std::get_if<RelId>(&v);
    return r ? &r->id : nullptr;
  }
  const std::vector<uint64_t>* relationship_ids() const {
    const RelIds* r = std::get_if<RelIds>(&v);
    return r ? &r->ids : nullptr;
  }
};

// The node a slot stands for: a node id, or a node held as a value (a node
// map, as collect() or UNWIND leave it); nothing for every other slot and
// for nullptr.
std::optional<uint64_t> bound_node(const RowSlot* slot);

}  // namespace quilfen::row
