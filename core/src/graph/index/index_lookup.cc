// Property index lookups and declaration listings (read-only).
#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/index/index_internal.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "msgpack/msgpack.h"

namespace quilfen::index {

using graph::GraphError;
using graph::storage_failure;
using graph::StorageError;

// Infinities and NaN turn into null, so a caller that must tell them from null has to handle them
// before converting, as encode_lookup does for infinities and the lookups do for NaN.
Value lookup_value_to_json(const LookupValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return Value::boolean(*b);
  if (auto* i = std::get_if<int64_t>(&v)) return Value::integer(*i);
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? Value::real(*d) : Value();
  return Value::string(std::get<std::string>(v));
}

// Integers up to 9223372036854775807 stay exact. Larger ones become doubles and may round:
// 9223372036854775809 turns into 9223372036854775808.0. Null and the remaining kinds have no
// lookup form and give nullopt.
std::optional<LookupValue> lookup_value_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return LookupValue(v.as_bool());
    case Value::Kind::UInt:
      if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
        return LookupValue(static_cast<int64_t>(v.as_uint()));
      }
      return LookupValue(static_cast<double>(v.as_uint()));
    case Value::Kind::Int: return LookupValue(v.as_negative_int());
    case Value::Kind::Double: return LookupValue(v.as_double());
    case Value::Kind::String: return LookupValue(v.as_string());
    default: return std::nullopt;
  }
}

namespace {

bool is_nan(const LookupValue& v) {
  auto* d = std::get_if<double>(&v);
  return d && std::isnan(*d);
}

// The index encoding of a lookup value. Infinities are numbers here: their
// ordered double places them beyond every finite number.
std::optional<std::string> encode_lookup(const LookupValue& v) {
  if (auto* d = std::get_if<double>(&v); d && std::isinf(*d)) {
    uint64_t bits = std::bit_cast<uint64_t>(*d);
    // Setting the sign bit of positives and inverting negatives makes unsigned byte order follow
    // numeric order. Positive infinity becomes FFF0000000000000 and negative infinity
    // 000FFFFFFFFFFFFF, just below the lowest finite double at 0010000000000000.
    uint64_t ordered = (bits >> 63) ? ~bits : (bits ^ 0x8000000000000000ull);
    // Same shape as the number encoding that widen_number_bound takes apart: a tag byte, the
    // ordered double, then 8 bytes of exact part, left zero here.
    std::string out(17, '\0');
    out[0] = '\x03';
    graph::put_be64(out.data() + 1, ordered);
    return out;
  }
  return encode_value(lookup_value_to_json(v));
}

Result<std::optional<uint32_t>> resolve_prop(const GraphStore& store, const lmdb::Txn& txn,
                                             std::string_view property) {
  return store.prop_key_id(txn, property);
}

// Node ids of the label whose property satisfies keep(value), ascending.
template <typename Keep>
Result<std::vector<uint64_t>> scan_label(const GraphStore& store, const lmdb::Txn& txn,
                                         std::string_view label, std::string_view property,
                                         Keep keep) {
  std::vector<uint64_t> out;
  QF_ASSIGN_OR_RETURN(auto ids, label_node_ids(store, txn, label));
  for (uint64_t id : ids) {
    QF_ASSIGN_OR_RETURN(auto props, stored_props(store, txn, true, id));
    // An id without a record is skipped here, whereas the declaration code's member_value reports
    // it as an error.
    if (!props) continue;
    const Value* p = props->find(property);
    // A node lacking the property does not reach keep, but one with a stored null does.
    if (p && keep(*p)) out.push_back(id);
  }
  return out;
}

}  // namespace

Result<std::vector<uint64_t>> lookup_nodes_by_property(const GraphStore& store,
                                                       std::string_view label,
                                                       std::string_view property,
                                                       const LookupValue& value) {
  // A fresh read transaction sees committed data only; a caller with its own uncommitted writes
  // has to use the variant that takes a transaction.
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return lookup_nodes_by_property_in_txn(store, txn, label, property, value);
}

Result<std::vector<uint64_t>> lookup_nodes_by_property_in_txn(const GraphStore& store,
                                                              const lmdb::Txn& txn,
                                                              std::string_view label,
                                                              std::string_view property,
                                                              const LookupValue& value) {
  std::vector<uint64_t> out;
  // NaN equals nothing, itself included. Without this exit it would be converted to null and
  // looked up as null.
  if (is_nan(value)) return out;
  auto enc = encode_lookup(value);
  // A value without an encoding has no index entries, so the label's nodes are read one by one and
  // compared by JSON content.
  if (!enc) {
    Value wanted = lookup_value_to_json(value);
    return scan_label(store, txn, label, property,
                      [&](const Value& v) { return same_json(v, wanted); });
  }
  QF_ASSIGN_OR_RETURN(auto label_id, store.label_id(txn, label));
  QF_ASSIGN_OR_RETURN(auto prop, resolve_prop(store, txn, property));
  // A label or property name that has no id yet cannot have entries. Reads only look ids up and do
  // not create them.
  if (!label_id || !prop) return out;
  QF_TRY(store.flush_deferred_before_read(txn));  // entries of this transaction's new nodes
  // A zero is looked up under both zeros' encodings.
  const Value json = lookup_value_to_json(value);
  std::vector<std::string> encodings;
  if (is_number_zero(json)) {
    encodings = equal_encodings(json);
  } else {
    encodings.push_back(std::move(*enc));
  }
  for (const std::string& e : encodings) {
    QF_TRY(
        for_each_with_value(txn, store.node_prop_idx, *label_id, *prop, e, true, [&](uint64_t id) {
          out.push_back(id);
          return true;
        }));
  }
  // Ids ascend within one encoding but not across two. If node 5 holds -0.0 and node 2 holds 0,
  // the walks yield 5, 2, and the sort makes that 2, 5.
  if (encodings.size() > 1) std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The encodings a value's equal values are indexed under: both zeros' for a
// zero, else its own. None for a value without an encoding.
std::optional<std::vector<std::string>> value_key_encodings(const Value& value) {
  auto enc = encode_value(value);
  if (!enc) return std::nullopt;
  if (is_number_zero(value)) return equal_encodings(value);
  return std::vector<std::string>{std::move(*enc)};
}

// Appends the nodes of one label id whose entry for `prop` has one of the
// encodings, while `out` holds at most `limit`; false when it would hold more.
Result<bool> append_sharing_nodes(const GraphStore& store, const lmdb::Txn& txn, uint32_t label,
                                  uint32_t prop, const std::vector<std::string>& encodings,
                                  size_t limit, std::vector<uint64_t>& out) {
  bool more = false;
  for (const std::string& e : encodings) {
    QF_TRY(for_each_with_value(txn, store.node_prop_idx, label, prop, e, true, [&](uint64_t id) {
      // The test comes before the append, so exactly `limit` matches still succeed. With a limit
      // of 2, the third match sets the flag and stops the walk, leaving a partial list that the
      // callers discard.
      if (out.size() == limit) {
        more = true;
        return false;
      }
      out.push_back(id);
      return true;
    }));
    // Returning false from the visitor ends only the current walk; this check keeps the next
    // encoding from being walked.
    if (more) return false;
  }
  return true;
}

}  // namespace

// An empty list means no node shares the value, while nullopt means the index gives no answer: the
// value has no encoding or more than `limit` nodes match. Callers must not mix up the two.
// Matching is by encoding, so where distinct numbers share one, the list can include nodes holding
// another number.
Result<std::optional<std::vector<uint64_t>>> nodes_sharing_value_key(
    const GraphStore& store, const lmdb::Txn& txn, std::string_view label,
    std::string_view property, const Value& value, size_t limit) {
  using Answer = std::optional<std::vector<uint64_t>>;
  // Null shares its value with nobody, so this is answered before encoding; null entries can exist
  // in the index and would otherwise match.
  if (value.is_null()) return Answer(std::vector<uint64_t>{});
  auto encodings = value_key_encodings(value);
  if (!encodings) return Answer();
  QF_ASSIGN_OR_RETURN(auto label_id, store.label_id(txn, label));
  QF_ASSIGN_OR_RETURN(auto prop, resolve_prop(store, txn, property));
  if (!label_id || !prop) return Answer(std::vector<uint64_t>{});
  QF_TRY(store.flush_deferred_before_read(txn));  // entries of this transaction's new nodes
  std::vector<uint64_t> out;
  QF_ASSIGN_OR_RETURN(bool all,
                      append_sharing_nodes(store, txn, *label_id, *prop, *encodings, limit, out));
  if (!all) return Answer();
  if (encodings->size() > 1) std::sort(out.begin(), out.end());
  return Answer(std::move(out));
}

// Does the work of nodes_sharing_value_key across all labels by probing each label id in turn, so
// it finds only nodes with an entry under some label. nullopt again means no answer, here also
// when there are too many labels to probe.
Result<std::optional<std::vector<uint64_t>>> labelled_nodes_sharing_value_key(
    const GraphStore& store, const lmdb::Txn& txn, std::string_view property, const Value& value,
    size_t limit, uint32_t max_labels) {
  using Answer = std::optional<std::vector<uint64_t>>;
  if (value.is_null()) return Answer(std::vector<uint64_t>{});
  auto encodings = value_key_encodings(value);
  if (!encodings) return Answer();
  // The counter is the upper end of the label ids walked below, which start at 0. Checking it
  // against max_labels bounds the number of probes and also makes it fit the 32-bit loop variable.
  QF_ASSIGN_OR_RETURN(uint64_t labels, store.read_counter(txn, "next_label_id"));
  if (labels > max_labels) return Answer();
  QF_ASSIGN_OR_RETURN(auto prop, resolve_prop(store, txn, property));
  if (!prop) return Answer(std::vector<uint64_t>{});
  QF_TRY(store.flush_deferred_before_read(txn));  // entries of this transaction's new nodes
  // A node of several labels has an entry under each: at most `limit`
  // entries per label, and at most `limit` nodes in all.
  std::vector<uint64_t> out, merged, one;
  for (uint32_t label = 0; label < labels; ++label) {
    one.clear();
    QF_ASSIGN_OR_RETURN(bool all,
                        append_sharing_nodes(store, txn, label, *prop, *encodings, limit, one));
    if (!all) return Answer();
    // Each label's nodes come in id order (one run per encoding): merged,
    // a node of several labels is kept once.
    if (encodings->size() > 1) std::sort(one.begin(), one.end());
    merged.clear();
    // set_union needs both inputs sorted and keeps `out` sorted and free of repeats. Merging {2,
    // 5} with {5, 9} gives {2, 5, 9}.
    std::set_union(out.begin(), out.end(), one.begin(), one.end(), std::back_inserter(merged));
    out.swap(merged);
    // Checked after each label, since every label may stay within the limit while the union
    // exceeds it: with a limit of 2, the three nodes {2, 5, 9} end the search with no answer.
    if (out.size() > limit) return Answer();
  }
  return Answer(std::move(out));
}

namespace {

// Widens the encoded bound of a range to every number that shares its
// double where the encoding cannot order such numbers exactly: both zeros
// (-0.0 encodes below 0 although the two are equal), and 2^63 and beyond
// (where integers and doubles share one exact part). The entries of that
// double then all lie within the bound, for the caller's exact recheck.
void widen_number_bound(std::string& enc, bool& inclusive, bool lower) {
  // Only number encodings have this tag and length; other bounds stay as they are.
  if (enc.size() != 17 || enc[0] != '\x03') return;
  uint64_t ordered = graph::get_be64(enc.data() + 1);
  // Undoes the ordering transform: a set top bit means the double was positive and only that bit
  // is flipped back, otherwise all bits are inverted.
  const uint64_t bits = (ordered & kSignBit) ? (ordered ^ kSignBit) : ~ordered;
  const double d = std::bit_cast<double>(bits);
  // Bounds such as 5 or -2.5 keep their exact encoding and their inclusiveness. -0.0 compares
  // equal to 0.0, so both zeros pass on to the widening.
  if (d != 0.0 && !(d >= kTwo63)) return;
  // The ordered doubles of -0.0 and 0.0 are ~kSignBit and kSignBit.
  if (d == 0.0) ordered = lower ? ~kSignBit : kSignBit;
  graph::put_be64(enc.data() + 1, ordered);
  // The last 8 bytes are the exact part. All zeros, or all FF for an upper bound, put every number
  // with this double inside: with a lower bound of 2^63, the entry for 2^63 + 1 is kept too.
  std::fill(enc.begin() + 9, enc.end(), lower ? '\x00' : '\xff');
  // Even a strict bound then returns equal numbers: a search for values above 0 also yields nodes
  // holding 0, which the caller has to filter out.
  inclusive = true;
}

}  // namespace

Result<std::vector<uint64_t>> range_lookup_nodes_by_property(
    const GraphStore& store, std::string_view label, std::string_view property,
    const std::optional<LookupValue>& lower, const std::optional<LookupValue>& upper,
    bool lower_inclusive, bool upper_inclusive) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return range_lookup_nodes_by_property_in_txn(store, txn, label, property, lower, upper,
                                               lower_inclusive, upper_inclusive);
}

// String bounds are answered by scanning the label's nodes, in id order; other bounds by filtering
// index entries, in order of encoded value and then id, so callers must not expect ascending ids.
// Without bounds, every entry of the label and property is returned, null entries included.
Result<std::vector<uint64_t>> range_lookup_nodes_by_property_in_txn(
    const GraphStore& store, const lmdb::Txn& txn, std::string_view label,
    std::string_view property, const std::optional<LookupValue>& lower,
    const std::optional<LookupValue>& upper, bool lower_inclusive, bool upper_inclusive) {
  std::vector<uint64_t> out;
  QF_ASSIGN_OR_RETURN(auto label_id, store.label_id(txn, label));
  if (!label_id) return out;

  auto is_str = [](const std::optional<LookupValue>& b) {
    return b && std::holds_alternative<std::string>(*b);
  };
  if (is_str(lower) || is_str(upper)) {
    // A string bound paired with a bound of another type can match nothing.
    if ((lower && !is_str(lower)) || (upper && !is_str(upper))) return out;
    return scan_label(store, txn, label, property, [&](const Value& v) {
      if (!v.is_string()) return false;
      std::string_view s = v.as_string();
      if (lower) {
        // Comparison is by bytes, not by locale. A result of 0 means the text equals the bound,
        // which counts only if that bound is inclusive.
        int c = s.compare(std::get<std::string>(*lower));
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
      }
      if (upper) {
        int c = s.compare(std::get<std::string>(*upper));
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
      }
      return true;
    });
  }

  QF_ASSIGN_OR_RETURN(auto prop, resolve_prop(store, txn, property));
  if (!prop) return out;
  if ((lower && is_nan(*lower)) || (upper && is_nan(*upper))) return out;
  std::optional<std::string> lo, hi;
  if (lower) lo = encode_lookup(*lower);
  if (upper) hi = encode_lookup(*upper);
  // The flags are this function's own copies, so widening can switch them to inclusive without
  // affecting the caller. It must happen before the walk, which reads both the bounds and the
  // flags.
  if (lo) widen_number_bound(*lo, lower_inclusive, true);
  if (hi) widen_number_bound(*hi, upper_inclusive, false);
  // Tags 0x01 and 0x02 count as one class, so a bound with one tag can still match entries with
  // the other.
  auto value_class = [](char b) { return b == '\x02' ? '\x01' : b; };
  std::optional<char> cls;
  // The class confines a range with a single bound to values of the bound's own type; by byte
  // order alone, a lower bound would also admit entries with any higher tag.
  if (lo) cls = value_class((*lo)[0]);
  if (hi) {
    // Bounds of two classes, such as a number and a non-number, enclose nothing.
    if (cls && *cls != value_class((*hi)[0])) return out;
    cls = value_class((*hi)[0]);
  }

  QF_TRY(store.flush_deferred_before_read(txn));  // entries of this transaction's new nodes
  auto prefix = graph::prop_pair_prefix(*label_id, *prop);
  QF_TRY(walk_prefix(txn, store.node_prop_idx, prefix.view(),
                     [&](std::string_view k, std::string_view value) -> Result<bool> {
                       QF_TRY(check_empty_value(value));
                       // Shorter keys cannot hold both ids, and the unsigned subtraction below
                       // would wrap around.
                       if (k.size() < 16) return true;
                       // What lies between the 8-byte id pair and the 8-byte node id is the
                       // encoded value. A number's key has 33 bytes, so this takes the 17 bytes
                       // from offset 8.
                       std::string_view v = k.substr(8, k.size() - 16);
                       if (cls && (v.empty() || value_class(v[0]) != *cls)) return true;
                       if (lo) {
                         int c = v.compare(*lo);
                         // Returning true only skips the entry and moves on. The walk covers every
                         // entry of the pair, so its cost grows with the whole index and not with
                         // the size of the range.
                         if (c < 0 || (c == 0 && !lower_inclusive)) return true;
                       }
                       if (hi) {
                         int c = v.compare(*hi);
                         if (c > 0 || (c == 0 && !upper_inclusive)) return true;
                       }
                       out.push_back(graph::get_be64(k.data() + k.size() - 8));
                       return true;
                     }));
  return out;
}

Result<bool> has_node_index_entries(const GraphStore& store, std::string_view label,
                                    std::string_view property) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return has_node_index_entries(store, txn, label, property);
}

Result<bool> has_node_index_entries(const GraphStore& store, const lmdb::Txn& txn,
                                    std::string_view label, std::string_view property) {
  QF_ASSIGN_OR_RETURN(auto label_id, store.label_id(txn, label));
  QF_ASSIGN_OR_RETURN(auto prop, resolve_prop(store, txn, property));
  if (!label_id || !prop) return false;
  auto prefix = graph::prop_pair_prefix(*label_id, *prop);
  auto cur = lmdb::Cursor::open(txn, store.node_prop_idx);
  if (!cur) return storage_failure(cur.error());
  // Positions at the first key not below the prefix, which may belong to another pair or not exist
  // at all; hence both tests in the return statement.
  auto e = cur->set_range(prefix.view());
  // A failed step is reported rather than taken as "has entries".
  if (!e) return storage_failure(e.error());
  return *e && (*e)->first.starts_with(prefix.view());
}

namespace {

// Works in two passes: it first collects ids and kinds from the meta table, then turns ids into
// names. Results follow the byte order of the keys, where ids are decimal text, so label id 10
// comes before label id 2.
Result<std::vector<ListedIndex>> list_indexes(const GraphStore& store, bool nodes) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  std::string_view prefix = nodes ? "idx_meta:node:l:" : "idx_meta:edge:t:";
  struct Found {
    uint32_t first, prop;
    uint8_t kind;
  };
  std::vector<Found> found;
  {
    auto cur = lmdb::Cursor::open(txn, store.meta);
    if (!cur) return storage_failure(cur.error());
    // Walks the entire meta table, so a key that is not valid UTF-8 fails the listing even if it
    // has nothing to do with indexes.
    for (auto e = cur->first();; e = cur->next()) {
      if (!e) return storage_failure(e.error());
      if (!*e) break;
      auto [k, v] = **e;
      if (auto err = msgpack::utf8_error(k))
        return std::unexpected(GraphError::storage(StorageError::decoding(*err)));
      if (!k.starts_with(prefix)) continue;
      std::string_view rest = k.substr(prefix.size());
      // For idx_meta:node:l:3:p:7 the rest is 3:p:7, the separator is at 1, and the ids parse as 3
      // and 7. Keys with no separator, a second one, or a part that is not a 32-bit number are
      // passed over.
      size_t sep = rest.find(":p:");
      if (sep == std::string_view::npos) continue;
      if (rest.find(":p:", sep + 3) != std::string_view::npos) continue;
      auto first = parse_u32(rest.substr(0, sep));
      auto prop = parse_u32(rest.substr(sep + 3));
      if (!first || !prop) continue;
      // An empty record is listed as kind 0, whereas find_declaration treats it as no declaration.
      found.push_back({*first, *prop, v.empty() ? uint8_t{0} : static_cast<uint8_t>(v[0])});
    }
  }
  std::vector<ListedIndex> out;
  for (const Found& f : found) {
    QF_ASSIGN_OR_RETURN(auto name, store.name_for_id(txn, nodes ? "label:" : "type:", f.first));
    QF_ASSIGN_OR_RETURN(auto prop, store.prop_key_name(txn, f.prop));
    // A declaration whose label, type or property id has no name is left out of the list without
    // an error.
    if (!name || !prop) continue;
    out.push_back({std::move(*name), std::move(*prop), f.kind});
  }
  return out;
}

}  // namespace

Result<std::vector<ListedIndex>> list_node_indexes(const GraphStore& store) {
  return list_indexes(store, true);
}

Result<std::vector<ListedIndex>> list_edge_indexes(const GraphStore& store) {
  return list_indexes(store, false);
}

}  // namespace quilfen::index
