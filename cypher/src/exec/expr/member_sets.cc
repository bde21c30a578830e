/*
 * Answers IN over a list by hashing elements to typed keys, with a scan kept for values that have
 * no key. The constructor sorts elements into plain keys, entity positions and a flag for nulls,
 * and contains() consults them in that order. MemberSets::find decides when a set is worth
 * building and owns it, together with the list it points into.
 */
#include "exec/expr/member_sets.h"

#include <bit>
#include <cmath>
#include <functional>

#include "exec/expr/compare.h"
#include "exec/row/entity_maps.h"

namespace quilfen::expr {

size_t MemberSet::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string_view>{}(k.text);
  return h ^ (std::hash<uint64_t>{}(k.bits) * 31 + k.tag);
}

std::optional<MemberSet::Key> MemberSet::key_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return Key{'b', v.as_bool() ? 1u : 0u, {}};
    case Value::Kind::UInt: return Key{'u', v.as_uint(), {}};
    case Value::Kind::Int: return Key{'i', static_cast<uint64_t>(v.as_negative_int()), {}};
    case Value::Kind::Double: {
      // An integral double takes the key of the integer it equals, so that
      // 1.0 meets 1 (and -0.0 meets 0); integers compare with doubles
      // exactly, so no other integer shares it.
      const double d = v.as_double();
      if (d == std::trunc(d)) {
        // Both bounds keep the casts defined: 2^64 itself is excluded, while -2^63 is a valid
        // int64_t. So -3.0 gets tag 'i' and the bits of the integer -3.
        if (d >= 0 && d < 0x1p64) return Key{'u', static_cast<uint64_t>(d), {}};
        if (d < 0 && d >= -0x1p63) {
          return Key{'i', static_cast<uint64_t>(static_cast<int64_t>(d)), {}};
        }
      }
      // Comparing bits is enough here, as both zeros, the one pair of equal doubles with different
      // bits, have already left as integers.
      return Key{'d', std::bit_cast<uint64_t>(d), {}};
    }
    // The key views the text without copying it, so it must not outlive the string.
    case Value::Kind::String: return Key{'s', 0, v.as_string()};
    default: return std::nullopt;
  }
}

std::optional<MemberSet::Key> MemberSet::entity_key(const Value& v) {
  const std::optional<std::pair<bool, uint64_t>> entity = row::entity_id(v);
  if (!entity) return std::nullopt;
  return Key{static_cast<uint8_t>(entity->first ? 'N' : 'E'), entity->second, {}};
}

bool append_equality_key(const Value& v, std::string& out) {
  std::optional<MemberSet::Key> k = MemberSet::key_of(v);
  if (!k) return false;
  out.push_back(static_cast<char>(k->tag));
  if (k->tag == 's') {
    out.append(k->text);
    return true;
  }
  // Eight bytes, lowest first: 258 is written as 'u', 2, 1 and six zero bytes.
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(k->bits >> shift));
  return true;
}

MemberSet::MemberSet(const ValueList& items) : items_(&items) {
  keys_.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    if (std::optional<Key> k = key_of(item)) {
      keys_.insert(*k);
    } else if (std::optional<Key> e = entity_key(item)) {
      // Positions are kept, not just the key, because maps of one entity may differ in their
      // properties and contains() must compare them in full.
      entities_[*e].push_back(static_cast<uint32_t>(i));
    } else if (item.is_null()) {
      others_null_ = true;
    }
  }
}

Value MemberSet::contains(const Value& x) const {
  std::optional<Key> k = key_of(x);
  if (k) {
    if (keys_.contains(*k)) return Value::boolean(true);
    // A miss is uncertain once the list holds a null: 5 IN [1, null] is null, 5 IN [1, 2] is
    // false.
    return others_null_ ? Value::null() : Value::boolean(false);
  }
  // A node or relationship equals only a map of itself; against every
  // other element it is false, against null null.
  if (std::optional<Key> e = entity_key(x)) {
    auto found = entities_.find(*e);
    if (found != entities_.end()) {
      for (uint32_t i : found->second) {
        if (x == (*items_)[i]) return Value::boolean(true);
      }
    }
    return others_null_ ? Value::null() : Value::boolean(false);
  }
  // Null, lists and maps compare element by element, as the scan does.
  bool saw_null = false;
  for (const Value& item : *items_) {
    Value eq = values_equal(x, item);
    if (eq.is_bool() && eq.as_bool()) return Value::boolean(true);
    saw_null = saw_null || eq.is_null();
  }
  return saw_null ? Value::null() : Value::boolean(false);
}

Value MemberSet::contains_entity(bool node, uint64_t id) const {
  if (entities_.contains(Key{static_cast<uint8_t>(node ? 'N' : 'E'), id, {}})) {
    return Value::boolean(true);
  }
  return others_null_ ? Value::null() : Value::boolean(false);
}

const MemberSet* MemberSets::find(const Value& list) {
  const ValueList* storage = &list.as_list();
  for (Entry& e : entries_) {
    if (&e.list.as_list() != storage) continue;
    // A new entry starts at 1, so the second meeting builds the set. Once it exists the count
    // stops.
    if (!e.set && ++e.seen >= 2) e.set = std::make_unique<MemberSet>(e.list.as_list());
    return e.set.get();
  }
  Entry fresh{list, 1, nullptr};
  if (entries_.size() < kEntries) {
    entries_.push_back(std::move(fresh));
  } else {
    // Slots are reused in turn: with four entries, the fifth list takes slot 0 and the sixth slot
    // 1. Replacing an entry destroys its set, so a pointer from find() must not be kept across
    // later calls that may replace it.
    entries_[next_] = std::move(fresh);
    next_ = (next_ + 1) % kEntries;
  }
  return nullptr;
}

}  // namespace quilfen::expr
