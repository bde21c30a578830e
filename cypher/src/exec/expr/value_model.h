// The query engine's view of Value: reserved maps and canonical keys.
//
// Every value a query computes is a Value. Nodes, relationships, paths,
// temporal values and the non-finite doubles are maps with a reserved
// "__type__" entry: "__Node__", "__Edge__", "__Path__", a temporal type name,
// "__NaN__", "__Infinity__" or "__-Infinity__".
//
// Canonical key texts identify values and row slots for grouping, DISTINCT,
// UNION de-duplication and join keys: two values (slots) fall in one group
// exactly when their key texts are equal byte for byte. Integer-valued
// numbers share a key whatever their representation (1 and 1.0 give "N1");
// other doubles give "F" and their positional digits; every other value
// gives "J" and its compact JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/row/row_slot.h"
#include "json/value.h"

namespace quilfen::expr {

using row::RowSlot;

// A double as a value: the number when finite, else the NaN or an infinity
// marker. -0.0 stays -0.0.
Value float_to_value(double d);

// A double cut toward zero and saturated to the signed 64-bit range (the
// one conversion of doubles to integers); nullopt for NaN, whose meaning
// each caller states.
std::optional<int64_t> saturating_double_to_i64(double d);

// The marker maps; shared, so copying them allocates nothing.
Value nan_value();
Value positive_infinity_value();
Value negative_infinity_value();

// True for a map whose "__type__" is the string "__NaN__" (other entries are
// allowed).
bool is_nan_marker(const Value& v);
// +1 for a map whose "__type__" is "__Infinity__", -1 for "__-Infinity__",
// 0 for anything else.
int infinity_marker_sign(const Value& v);

// For a node or relationship map whose "id" is a non-negative integer:
// (true for a node / false for a relationship, id).
std::optional<std::pair<bool, uint64_t>> entity_id(const Value& v);

// ---- Entity and path maps ----
//
// A node is {"__type__": "__Node__", "id", "properties"}, a relationship
// {"__type__": "__Edge__", "endNode", "id", "properties", "startNode"} and a
// path {"__type__": "__Path__", "nodes", "relationships"}; every place that
// builds or recognises one goes through these.
Value node_map(uint64_t id, Value properties);
Value edge_map(uint64_t id, uint64_t start_node, uint64_t end_node, Value properties);
Value path_map(ValueList nodes, ValueList relationships);

// Which reserved map a value is, by its string "__type__" alone (other
// entries are not checked); None for every other value.
enum class Reserved : uint8_t { None, Node, Edge, Path };
Reserved reserved_kind(const Value& v);
inline bool is_node_map(const Value& v) { return reserved_kind(v) == Reserved::Node; }
inline bool is_edge_map(const Value& v) { return reserved_kind(v) == Reserved::Edge; }
inline bool is_path_map(const Value& v) { return reserved_kind(v) == Reserved::Path; }

// ---- Error texts ----
//
// The failures of the type and arithmetic error classes: "TypeError: " or
// "ArithmeticError: " followed by the message, as the error value to return.
std::unexpected<std::string> type_error(std::string_view message);
std::unexpected<std::string> arithmetic_error(std::string_view message);

// Exact, bytewise key lookup; nullptr when absent.
const Value* get_object_key(const ValueMap& map, std::string_view key);

// Canonical key of a value.
std::string value_group_key(const Value& v);
void append_value_group_key(const Value& v, std::string& out);

// Canonical key of a row slot; nullptr stands for an unbound name.
std::string group_key(const RowSlot* slot);
inline std::string group_key(const RowSlot& slot) { return group_key(&slot); }
void append_group_key(const RowSlot* slot, std::string& out);

// The key of a whole record for DISTINCT and UNION: for each value, the byte
// 0x01 and the value's group key.
std::string row_key_string(const std::vector<Value>& values);

}  // namespace quilfen::expr
