#include "parquet/cells.h"

#include <cmath>

namespace quilfen::parquet {

// Lists nest at most as deep as the schema allows the reader to build
// them, so the recursion below is bounded by that depth.
Value cell_value(const Array& a, size_t row) {
  if (row >= a.length || !a.is_valid(row)) return Value::null();
  switch (a.type) {
    case Type::Boolean: return Value::boolean(a.ints[row] != 0);
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64: return Value::integer(a.ints[row]);
    case Type::UInt8:
    case Type::UInt16:
    case Type::UInt32:
    case Type::UInt64: return Value::uint(static_cast<uint64_t>(a.ints[row]));
    case Type::Float32:
    case Type::Float64: {
      double d = a.reals[row];
      return std::isfinite(d) ? Value::real(d) : Value::null();
    }
    case Type::Utf8:
    case Type::LargeUtf8: return Value::string(a.text(row));
    case Type::List:
    case Type::LargeList: {
      ValueList items;
      if (!a.items) return Value::list(std::move(items));
      uint64_t begin = a.offsets[row], end = a.offsets[row + 1];
      items.reserve(end - begin);
      for (uint64_t i = begin; i < end; ++i) items.push_back(cell_value(*a.items, i));
      return Value::list(std::move(items));
    }
    case Type::Other: break;
  }
  return Value::null();
}

}  // namespace quilfen::parquet
