#include "exec/vectorized/distinct.h"

#include <algorithm>
#include <functional>

namespace quilfen::vectorized {

DistinctIds distinct_ids(const std::vector<uint64_t>& column) {
  DistinctIds out;
  if (column.empty()) return out;
  // Already ascending without repeats (a leaf's ids, a distinct set): as is.
  if (std::adjacent_find(column.begin(), column.end(), std::greater_equal<uint64_t>()) ==
      column.end()) {
    out.ids = column;
    out.positions.resize(column.size());
    for (size_t r = 0; r < column.size(); ++r) out.positions[r] = static_cast<uint32_t>(r);
    return out;
  }
  // Ascending with repeats (an expansion's sources, each once per
  // relationship): an id's position is the number of runs before it. Read
  // in one pass, given up at the first descent.
  out.positions.resize(column.size());
  {
    uint64_t last = column[0];
    uint32_t run = 0;
    size_t r = 0;
    out.ids.push_back(last);
    for (; r < column.size(); ++r) {
      const uint64_t id = column[r];
      if (id != last) {
        if (id < last) break;
        last = id;
        out.ids.push_back(id);
        ++run;
      }
      out.positions[r] = run;
    }
    if (r == column.size()) return out;
    out.ids.clear();
  }
  const auto [lo, hi] = std::minmax_element(column.begin(), column.end());
  const uint64_t base = *lo;
  const uint64_t span = *hi - base;
  if (span < 4 * column.size() + 4096) {
    // A table over the range: mark, number the marks in ascending order,
    // then look every row up.
    std::vector<uint32_t> table(span + 1, 0);
    size_t distinct = 0;
    for (uint64_t id : column) {
      distinct += table[id - base] == 0 ? 1 : 0;
      table[id - base] = 1;
    }
    out.ids.reserve(distinct);
    for (uint64_t k = 0; k <= span; ++k) {
      if (table[k] == 0) continue;
      table[k] = static_cast<uint32_t>(out.ids.size());
      out.ids.push_back(base + k);
    }
    for (size_t r = 0; r < column.size(); ++r) out.positions[r] = table[column[r] - base];
    return out;
  }
  out.ids = column;
  std::sort(out.ids.begin(), out.ids.end());
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  for (size_t r = 0; r < column.size(); ++r) {
    out.positions[r] = static_cast<uint32_t>(
        std::lower_bound(out.ids.begin(), out.ids.end(), column[r]) - out.ids.begin());
  }
  return out;
}

}  // namespace quilfen::vectorized
