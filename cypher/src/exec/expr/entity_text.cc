/*
 * Turns entities inside a result value into Cypher-like text. entities_to_text walks the value
 * depth first; a map tagged as a node or relationship with a usable id goes to node_text or
 * relationship_text, which read the graph through the caches and transaction, while other
 * containers are opened as frames on a stack. Each finished frame is added to its parent, and
 * containers without entities come back as the original value.
 */
#include "exec/expr/entity_text.h"

#include <optional>
#include <utility>

#include "binding/expr_text.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/value_model.h"

namespace quilfen::expr {

namespace {

// The entity id of a map tagged `tag`: a non-negative integer below 2^63
// or a negative integer.
std::optional<uint64_t> tagged_id(const Value& v, Reserved kind) {
  if (reserved_kind(v) != kind) return std::nullopt;
  const Value* id = v.find("id");
  if (!id || !id->is_integer()) return std::nullopt;
  if (id->is_uint() && id->as_uint() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // A negative id wraps, so -1 becomes 2^64-1. Refusing unsigned ids above INT64_MAX keeps the two
  // ranges apart, so no two accepted ids share a key.
  return id->is_uint() ? id->as_uint() : static_cast<uint64_t>(id->as_negative_int());
}

}  // namespace

std::string node_text(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                      uint64_t id) {
  PropsResult props = node_properties(caches, graph, txn, id);
  // A failed read and a missing node give the same text, and labels are not looked up.
  if (!props || !*props) return "()";
  return node_text(caches, graph, txn, id, **props);
}

std::string node_text(StatementCaches* caches, const graph::Graph& graph, const lmdb::Txn* txn,
                      uint64_t id, const Value& props) {
  std::string labels;
  if (auto names = node_labels(caches, graph, txn, id)) {
    for (const std::string& l : *names) labels += ":" + l;
  }
  if (props.is_map() && !props.as_map().empty()) {
    std::string body = binding::value_to_query_literal(props);
    // Label :A with body {x: 1} gives (:A {x: 1}); without labels the separating space goes too,
    // giving ({x: 1}).
    return labels.empty() ? "(" + body + ")" : "(" + labels + " " + body + ")";
  }
  return "(" + labels + ")";
}

std::string relationship_text(StatementCaches* caches, const graph::Graph& graph,
                              const lmdb::Txn* txn, uint64_t id) {
  PropsResult props = relationship_properties(caches, graph, txn, id);
  static const Value kNone;
  return relationship_text(caches, graph, txn, id, props && *props ? **props : kNone);
}

std::string relationship_text(StatementCaches* caches, const graph::Graph& graph,
                              const lmdb::Txn* txn, uint64_t id, const Value& props) {
  auto type = relationship_type(caches, graph, txn, id);
  // Without a type the properties are dropped as well, so entities_to_text yields a list holding
  // one empty string.
  if (!type || !*type) return "";
  std::string t = (*type)->empty() ? "" : ":" + **type;
  if (props.is_map() && !props.as_map().empty()) {
    std::string body = binding::value_to_query_literal(props);
    return t.empty() ? body : t + " " + body;
  }
  return t;
}

namespace {

// One open list or map of the walk below: its children are replaced one at
// a time; `changed` keeps the original container when no child changed.
struct TextFrame {
  // Borrowed from the value being walked, which must outlive the frame.
  const Value* src = nullptr;
  size_t next = 0;
  bool changed = false;
  ValueList items;
  std::vector<ValueMap::Entry> entries;

  size_t size() const { return src->is_list() ? src->as_list().size() : src->as_map().size(); }
  const Value& child(size_t i) const {
    return src->is_list() ? src->as_list()[i] : src->as_map().entries()[i].second;
  }
  void add(Value v) {
    if (src->is_list()) {
      items.push_back(std::move(v));
    } else {
      // The count of entries so far picks the key, so children must be added exactly once each and
      // in source order.
      entries.emplace_back(src->as_map().entries()[entries.size()].first, std::move(v));
    }
  }
  Value finish() {
    if (!changed) return *src;
    if (src->is_list()) return Value::list(std::move(items));
    return Value::map(ValueMap::from_sorted_entries(std::move(entries)));
  }
};

}  // namespace

// Values nest as deep as a query makes them, so the walk keeps its open
// containers on an explicit stack instead of recursing.
std::expected<Value, std::string> entities_to_text(StatementCaches* caches,
                                                   const graph::Graph& graph, const lmdb::Txn* txn,
                                                   const Value& v, base::Interrupt* interrupt) {
  std::vector<TextFrame> stack;
  uint64_t visited = 0;
  // The text of a leaf or entity map, or nullopt after opening a container.
  auto visit = [&](const Value& x) -> std::optional<Value> {
    if (x.is_map()) {
      if (auto id = tagged_id(x, Reserved::Node))
        return Value::string(node_text(caches, graph, txn, *id));
      if (auto id = tagged_id(x, Reserved::Edge)) {
        return Value::list({Value::string(relationship_text(caches, graph, txn, *id))});
      }
    } else if (!x.is_list()) {
      return x;
    }
    // A tagged map whose id is unusable also gets here and is walked like a plain map.
    TextFrame f;
    f.src = &x;
    if (x.is_list()) {
      f.items.reserve(x.as_list().size());
    } else {
      f.entries.reserve(x.as_map().size());
    }
    stack.push_back(std::move(f));
    return std::nullopt;
  };
  if (auto leaf = visit(v)) return std::move(*leaf);
  for (;;) {
    if (base::interrupted_at(interrupt, visited++)) return base::interrupted_error();
    TextFrame& top = stack.back();
    if (top.next < top.size()) {
      // Advance next before visiting: visit may push a frame and reallocate the stack, leaving top
      // dangling. The child itself lives in the source value and stays valid.
      const Value& c = top.child(top.next++);
      if (auto leaf = visit(c)) {
        TextFrame& f = stack.back();
        f.changed = f.changed || c.is_map();  // a map leaf is an entity text
        f.add(std::move(*leaf));
      }
      continue;
    }
    Value done = top.finish();
    // Read before pop_back destroys the frame that top refers to.
    const bool changed = top.changed;
    stack.pop_back();
    if (stack.empty()) return done;
    // The flag must travel upwards: in [1, [n]] with n a node map, the inner list changes, and
    // without this the outer finish would return its source with n still a map.
    stack.back().changed = stack.back().changed || changed;
    stack.back().add(std::move(done));
  }
}

}  // namespace quilfen::expr
