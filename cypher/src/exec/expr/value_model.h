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

#include "exec/row/entity_maps.h"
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

// The entity and path maps live with the row (exec/row/entity_maps.h);
// the evaluator names them as its own.
using row::edge_map;
using row::entity_id;
using row::is_edge_map;
using row::is_node_map;
using row::is_path_map;
using row::node_map;
using row::path_map;
using row::Reserved;
using row::reserved_kind;

// ---- Error texts ----
//
// The failures of the type and arithmetic error classes: "TypeError: " or
// "ArithmeticError: " followed by the message, as the error value to return.
std::unexpected<std::string> type_error(std::string_view message);
// The TypeError of reading property `key` of a list of relationships (a
// variable-length step's variable).
std::unexpected<std::string> relationship_list_property_error(std::string_view key);
std::unexpected<std::string> arithmetic_error(std::string_view message);

// Exact, bytewise key lookup; nullptr when absent.
const Value* get_object_key(const ValueMap& map, std::string_view key);

// Canonical key of a value.
std::string value_group_key(const Value& v);
void append_value_group_key(const Value& v, std::string& out);

// The integer whose decimal digits follow "N" in the value key of an
// integer-valued number that a signed 64-bit integer holds (1, 1.0, -0.0);
// nullopt for every other value. Two such numbers share a value key exactly
// when these integers are equal, so sets of them need no key text.
std::optional<int64_t> integer_group_key(const Value& v);

// The group key of a node, or of a relationship, that a row binds by id:
// its slot key (append_entity_key), never a value's key, so that a node and
// the integer equal to its id fall in two groups (the entity is never
// loaded). Every
// grouping that keys entities by id -- the row pipeline's Aggregate, the
// column pipeline's groups, the grouped-degree leaf -- keys them here, so
// that all of them order ties alike (@n10 before @n9). The grouped-degree
// leaf's `in_decimal_text_order` (exec/read/counting_leaf.cc) merges runs of
// ids with equal digit counts on the strength of this spelling: change one,
// change both.
void append_node_group_key(uint64_t id, std::string& out);
void append_relationship_group_key(uint64_t id, std::string& out);

// The slot key of a node (`node`) or relationship held by id: "@n" or "@e"
// and the id in decimal. DISTINCT keys an entity here whether a row holds
// it by id or as its map: within one statement an entity is told apart
// from others by its id alone, never by reading it.
void append_entity_key(bool node, uint64_t id, std::string& out);

// Canonical key of a row slot; nullptr stands for an unbound name.
std::string group_key(const RowSlot* slot);
inline std::string group_key(const RowSlot& slot) { return group_key(&slot); }
void append_group_key(const RowSlot* slot, std::string& out);

// The key of a whole record for DISTINCT and UNION: for each value, the byte
// 0x01 and the value's group key.
std::string row_key_string(const std::vector<Value>& values);

}  // namespace quilfen::expr
