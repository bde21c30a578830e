// Mixed-radix codes and the positions found by them, shared by the
// aggregating modes (aggregate.h): a combination of dictionary codes is one
// 64-bit number, and a group (or an argument's value) is found by that
// number through an array where the codes are few, else through a hash map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "exec/expr/id_map.h"

namespace quilfen::vectorized {

// Mixed-radix multipliers for digits of the given sizes (each counted as at
// least 1), the last digit lowest; none when a code could pass 64 bits.
inline std::optional<std::vector<uint64_t>> radix_multipliers(const std::vector<size_t>& sizes) {
  std::vector<uint64_t> multipliers(sizes.size(), 1);
  uint64_t product = 1;
  for (size_t i = sizes.size(); i-- > 0;) {
    multipliers[i] = product;
    const uint64_t size = std::max<size_t>(1, sizes[i]);
    if (product > UINT64_MAX / size) return std::nullopt;
    product *= size;
  }
  return multipliers;
}

// Positions (of groups, of argument values) by mixed-radix codes. Where the
// codes span no more than a few times the batch's rows (a key over node ids
// or a small dictionary) a position is found by indexing an array with its
// code, else through a hash map.
class GroupIndex {
 public:
  GroupIndex(uint64_t codes, size_t rows) {
    if (codes <= 4 * static_cast<uint64_t>(rows) + 4096) dense_.assign(codes, kNone);
  }
  // The position of `code`, or `fresh` (then the position of the code).
  size_t find_or_add(uint64_t code, size_t fresh) {
    if (!dense_.empty()) {
      uint32_t& at = dense_[code];
      if (at == kNone) at = static_cast<uint32_t>(fresh);
      return at;
    }
    if (const size_t* at = sparse_.find(code)) return *at;
    sparse_.insert_or_assign(code, fresh);
    return fresh;
  }
  void assign(uint64_t code, size_t at) {
    if (!dense_.empty()) {
      dense_[code] = static_cast<uint32_t>(at);
    } else {
      sparse_.insert_or_assign(code, at);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> dense_;
  expr::IdMap<size_t> sparse_;
};

}  // namespace quilfen::vectorized
