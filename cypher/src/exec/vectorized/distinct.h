// The distinct ids of a batch column, and for each row the position of its
// id among them, so that work per id (a property read, a comparison, an
// adjacency count) is done once and shared by every row holding that id.
//
// Node ids are handed out in order, so a column's ids usually lie close
// together: then one pass marks them in a table over their range and no
// sort is needed; an ascending column (an expansion's sources) is read as
// runs. Sparse columns are sorted instead. Rows are numbered with
// 32 bits: a batch holds fewer than 2^32 rows.
#pragma once

#include <cstdint>
#include <vector>

namespace quilfen::vectorized {

struct DistinctIds {
  std::vector<uint64_t> ids;        // ascending, no repeats
  std::vector<uint32_t> positions;  // per row: the index of its id in `ids`
};

DistinctIds distinct_ids(const std::vector<uint64_t>& column);

}  // namespace quilfen::vectorized
