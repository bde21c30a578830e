// Cells of the columnar model as Values: null cells and cells of type
// Other are null; integers keep their sign (unsigned 64-bit values above
// 2^63 stay exact); floats that are infinite or not a number are null;
// strings are strings; lists are lists of their converted elements.
#pragma once

#include <cstddef>

#include "json/value.h"
#include "parquet/arrow.h"

namespace quilfen::parquet {

Value cell_value(const Array& array, size_t row);

}  // namespace quilfen::parquet
