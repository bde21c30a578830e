// Membership of a value in a long list (x IN list) answered from a hash set
// built once per statement instead of a scan of the list per row.
//
// MemberSet holds the list's numbers, strings and booleans keyed so that
// two of them share a key exactly when = calls them equal (1 and 1.0, 0 and
// -0.0 meet; integers and doubles compare exactly, not through a rounding
// to double), the maps of nodes and relationships by their entity (such a
// map equals only a map of the same entity), and keeps every other element
// (null, lists, maps, the NaN and infinity markers) aside, compared one by
// one with = as before. contains()
// gives what the scan gives: true when some element equals x, else null
// when some comparison was null, else false.
//
// MemberSets is the statement's store of them (on StatementCaches), keyed
// by the list's storage: a parameter or a value carried in rows shows the
// same storage on every row, and the entry keeps a reference to it, so the
// storage can neither change nor be reused while the entry lives. A set is
// built the second time a list is met (a list literal is built anew on
// every row and is never met twice); a few entries are kept, the oldest
// replaced first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/value.h"

namespace quilfen::expr {

// Appends to `out` a key text that two numbers, strings or booleans share
// exactly when = calls them equal (the keys of MemberSet); false, appending
// nothing, for any other value (null, lists, maps, the NaN and infinity
// markers).
bool append_equality_key(const Value& v, std::string& out);

class MemberSet {
 public:
  // `items` must outlive the set (the entry that owns the set holds it).
  explicit MemberSet(const ValueList& items);

  // x IN the list: true, false or null, as comparing x with every element.
  Value contains(const Value& x) const;
  // contains() of a node (`node`) or relationship by its id, for a caller
  // whose every map of one entity is the same (a statement that does not
  // write): such a map equals an element exactly when it is that entity.
  Value contains_entity(bool node, uint64_t id) const;

 private:
  struct Key {
    uint8_t tag = 0;  // 'b' boolean, 'u' integer >= 0, 'i' integer < 0, 'd' other double, 's'
    uint64_t bits = 0;
    std::string_view text;
    bool operator==(const Key& o) const { return tag == o.tag && bits == o.bits && text == o.text; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static std::optional<Key> key_of(const Value& v);
  // A node's or relationship's map: its kind and id ('N' or 'E').
  static std::optional<Key> entity_key(const Value& v);
  friend bool append_equality_key(const Value& v, std::string& out);

  const ValueList* items_;
  std::unordered_set<Key, KeyHash> keys_;
  // The positions of the nodes' and relationships' maps by kind and id: a
  // map equals only a map of the same entity (and then only when their
  // properties agree), so x is compared with those alone.
  std::unordered_map<Key, std::vector<uint32_t>, KeyHash> entities_;
  // Some element without a key is null. A keyed x is unequal to every other
  // element without a key (lists, maps, the markers), never null.
  bool others_null_ = false;
};

class MemberSets {
 public:
  // Lists shorter than this are scanned: the scan costs less than a lookup
  // of the storage and a hash.
  static constexpr size_t kMinItems = 16;

  // The set of `list` (a List Value), or null when it is not built (yet).
  const MemberSet* find(const Value& list);

 private:
  struct Entry {
    Value list;  // holds the storage the entry is keyed by
    unsigned seen = 0;
    std::unique_ptr<MemberSet> set;
  };
  static constexpr size_t kEntries = 4;
  std::vector<Entry> entries_;
  size_t next_ = 0;  // the slot replaced next
};

}  // namespace quilfen::expr
