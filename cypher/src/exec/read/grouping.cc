/*
 * Gathered key columns keep a list of values plus one code per row that indexes it, so merging
 * entries rewrites both together. Group texts are built by reading values through those codes, and
 * sorting works on positions, so rows are moved only once their final order is known.
 */
#include "exec/read/grouping.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "exec/expr/value_model.h"

namespace quilfen::read {

void normalize_group_dictionaries(std::vector<columns::GatheredColumn>& columns) {
  for (columns::GatheredColumn& column : columns) {
    size_t numbers = 0;
    bool wide = false;
    for (const Value& v : column.values) {
      if (!v.is_number()) continue;
      ++numbers;
      // One such number is enough to mark the column, since its partner may be a plain integer, as
      // 2 is for 2.0.
      if (v.is_double() || (v.is_uint() && v.as_uint() > static_cast<uint64_t>(INT64_MAX))) {
        wide = true;
      }
    }
    if (numbers < 2 || !wide) continue;
    merge_equal_group_keys(column);
  }
}

void merge_equal_group_keys(columns::GatheredColumn& column) {
  std::unordered_map<std::string, uint32_t> by_key;
  std::vector<Value> values;
  std::vector<uint32_t> remap(column.values.size());
  for (size_t i = 0; i < column.values.size(); ++i) {
    // The size is read before the push, so a new key gets the index its value is about to take.
    // Values {2, 5, 2.0} give remap {0, 1, 0} and keep {2, 5}; the first value seen stands for its
    // group.
    auto [it, fresh] = by_key.try_emplace(expr::value_group_key(column.values[i]),
                                          static_cast<uint32_t>(values.size()));
    if (fresh) values.push_back(column.values[i]);
    remap[i] = it->second;
  }
  // Equal sizes mean nothing merged and remap is the identity, so the codes already fit.
  if (values.size() == column.values.size()) return;
  for (uint32_t& code : column.codes) code = remap[code];
  column.values = std::move(values);
}

std::string group_key_text(const std::vector<columns::GatheredColumn>& columns, size_t row) {
  std::string key;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) key.push_back('\0');
    expr::append_value_group_key(columns[c].values[columns[c].codes[row]], key);
  }
  return key;
}

std::vector<uint32_t> key_text_order(const std::vector<const std::string*>& texts) {
  // The positions are sorted, not what they stand for: each is moved once,
  // into place. Each text's first eight bytes, as a big-endian number
  // padded with zero bytes, order two texts that differ there as their
  // bytes do; only texts that agree there are compared whole.
  std::vector<std::pair<uint64_t, uint32_t>> order(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = *texts[i];
    uint64_t prefix = 0;
    for (size_t b = 0; b < 8; ++b) {
      // The unsigned cast keeps bytes from 0x80 up from sign-extending over the prefix. The text
      // "ab" becomes 0x6162000000000000.
      const uint64_t byte = b < text.size() ? static_cast<unsigned char>(text[b]) : 0;
      prefix = (prefix << 8) | byte;
    }
    order[i] = {prefix, static_cast<uint32_t>(i)};
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return *texts[a.second] < *texts[b.second];
  });
  std::vector<uint32_t> out;
  out.reserve(order.size());
  for (const auto& [prefix, i] : order) out.push_back(i);
  return out;
}

std::vector<row::Row> rows_in_key_order(std::vector<KeyedRow> rows) {
  std::vector<const std::string*> texts;
  texts.reserve(rows.size());
  for (const KeyedRow& r : rows) texts.push_back(&r.second);
  std::vector<row::Row> out;
  out.reserve(rows.size());
  // Only the row half of each pair is moved, and each position comes up once.
  for (uint32_t i : key_text_order(texts)) out.push_back(std::move(rows[i].first));
  return out;
}

std::optional<std::vector<size_t>> top_k_with_ties(const std::vector<uint64_t>& counts,
                                                   uint64_t wanted, bool descending) {
  // This also keeps wanted - 1 a valid index below.
  if (wanted == 0 || wanted >= counts.size()) return std::nullopt;
  std::vector<uint64_t> sorted = counts;
  auto better = [descending](uint64_t a, uint64_t b) { return descending ? a > b : a < b; };
  // The partial sort runs on a copy because the result needs the positions in counts.
  std::nth_element(sorted.begin(), sorted.begin() + (wanted - 1), sorted.end(), better);
  const uint64_t cut = sorted[wanted - 1];
  std::vector<size_t> out;
  for (size_t i = 0; i < counts.size(); ++i) {
    // With counts {5, 3, 3, 1}, wanted 2 and descending, the cut is 3 and indexes 0, 1 and 2 stay.
    if (!better(cut, counts[i])) out.push_back(i);  // as good as the cut, ties included
  }
  return out;
}

}  // namespace quilfen::read
