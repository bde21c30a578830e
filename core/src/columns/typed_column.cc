/*
 * Keeps one property's rows in whichever of five layouts fits, moving to boxed values when kinds
 * clash. put_typed creates and lengthens a column, then hands the write to set, which picks the
 * layout with variant_of, converts if needed and sends strings through intern. value_at and
 * is_null switch on the active layout without checking the row bound. A refused string comes back
 * as false from set and put_typed, and as nullopt from from_values.
 */
#include "columns/typed_column.h"

#include <cmath>
#include <utility>

namespace quilfen::columns {

TypedColumn::Variant variant_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return TypedColumn::Variant::Bool;
    case Value::Kind::Int: return TypedColumn::Variant::Int;
    case Value::Kind::UInt:
      // An unsigned value that fits int64 shares the Int layout, so 5 and -5 can live in one
      // column; 2^63 does not fit and asks for Mixed.
      return value.as_i64() ? TypedColumn::Variant::Int : TypedColumn::Variant::Mixed;
    case Value::Kind::Double: return TypedColumn::Variant::Float;
    case Value::Kind::String: return TypedColumn::Variant::Str;
    default: return TypedColumn::Variant::Mixed;
  }
}

TypedColumn::TypedColumn(Variant v) {
  switch (v) {
    case Variant::Int: data_.emplace<IntData>(); break;
    case Variant::Float: data_.emplace<FloatData>(); break;
    case Variant::Bool: data_.emplace<BoolData>(); break;
    case Variant::Str: data_.emplace<StrData>(); break;
    case Variant::Mixed: data_.emplace<MixedData>(); break;
  }
}

// Leading nulls create nothing, which leaves the type open: for null, null, 7 the column is made
// as Int at row 2 and resized to 3, so rows 0 and 1 become null.
bool TypedColumn::put_typed(std::optional<TypedColumn>& column, size_t row, const Value& value,
                            uint64_t max_strings) {
  if (value.is_null()) return true;
  if (!column) column.emplace(variant_of(value));
  if (column->size() <= row) column->resize(row + 1);
  return column->set(row, value, max_strings);
}

std::optional<TypedColumn> TypedColumn::from_values(const std::vector<std::optional<Value>>& values,
                                                    uint64_t max_strings) {
  std::optional<TypedColumn> column;
  for (size_t row = 0; row < values.size(); ++row) {
    if (values[row] && !put_typed(column, row, *values[row], max_strings)) return std::nullopt;
  }
  TypedColumn out = column ? std::move(*column) : TypedColumn();
  // put_typed does not grow the column for trailing nulls: 7, null, null leaves one row until this
  // extends it to three.
  out.resize(values.size());
  return out;
}

size_t TypedColumn::size() const {
  return std::visit(
      [](const auto& d) -> size_t {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, StrData>) {
          return d.codes.size();
        } else {
          return d.values.size();
        }
      },
      data_);
}

std::optional<Value> TypedColumn::value_at(size_t row) const {
  switch (variant()) {
    case Variant::Int: {
      const auto& d = std::get<IntData>(data_);
      if (!d.present[row]) return std::nullopt;
      return Value::integer(d.values[row]);
    }
    case Variant::Float: {
      const auto& d = std::get<FloatData>(data_);
      if (!d.present[row]) return std::nullopt;
      double x = d.values[row];
      if (!std::isfinite(x)) return Value();
      return Value::real(x);
    }
    case Variant::Bool: {
      uint8_t b = std::get<BoolData>(data_).values[row];
      if (b == kBoolNull) return std::nullopt;
      return Value::boolean(b == 1);
    }
    case Variant::Str: {
      const auto& d = std::get<StrData>(data_);
      uint32_t code = d.codes[row];
      if (code == kNullCode) return std::nullopt;
      return d.dictionary[code];
    }
    case Variant::Mixed: return std::get<MixedData>(data_).values[row];
  }
  return std::nullopt;
}

bool TypedColumn::is_null(size_t row) const {
  switch (variant()) {
    case Variant::Int: return !std::get<IntData>(data_).present[row];
    case Variant::Float: return !std::get<FloatData>(data_).present[row];
    case Variant::Bool: return std::get<BoolData>(data_).values[row] == kBoolNull;
    case Variant::Str: return std::get<StrData>(data_).codes[row] == kNullCode;
    case Variant::Mixed: return !std::get<MixedData>(data_).values[row].has_value();
  }
  return true;
}

void TypedColumn::resize(size_t count) {
  std::visit(
      [count](auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, IntData> || std::is_same_v<D, FloatData>) {
          // The zero in values is only filler; the zero presence byte is what makes an added row
          // null.
          d.values.resize(count, 0);
          d.present.resize(count, 0);
        } else if constexpr (std::is_same_v<D, BoolData>) {
          d.values.resize(count, kBoolNull);
        } else if constexpr (std::is_same_v<D, StrData>) {
          d.codes.resize(count, kNullCode);
        } else {
          d.values.resize(count);
        }
      },
      data_);
}

std::optional<uint32_t> TypedColumn::intern(std::string_view s, uint64_t max_strings) {
  auto& d = std::get<StrData>(data_);
  // The lookup precedes the limit check: with max_strings 2 and a, b stored, a still gets code 0
  // while c is refused.
  if (auto it = d.index.find(s); it != d.index.end()) return it->second;
  // The second bound holds even for a larger max_strings, because code 0xFFFFFFFF would read back
  // as null.
  if (d.dictionary.size() >= max_strings || d.dictionary.size() >= kNullCode) return std::nullopt;
  uint32_t code = static_cast<uint32_t>(d.dictionary.size());
  d.dictionary.push_back(Value::string(s));
  // The key must view the stored copy, since s belongs to the caller and may not outlive the
  // index.
  d.index.emplace(std::string_view(d.dictionary.back().as_string()), code);
  return code;
}

bool TypedColumn::set(size_t row, const Value& value, uint64_t max_strings) {
  if (value.is_null()) {
    switch (variant()) {
      // Only the presence byte is cleared; the old number stays in values, so code reading the
      // typed arrays must test present first.
      case Variant::Int: std::get<IntData>(data_).present[row] = 0; break;
      case Variant::Float: std::get<FloatData>(data_).present[row] = 0; break;
      case Variant::Bool: std::get<BoolData>(data_).values[row] = kBoolNull; break;
      case Variant::Str: std::get<StrData>(data_).codes[row] = kNullCode; break;
      case Variant::Mixed: std::get<MixedData>(data_).values[row].reset(); break;
    }
    return true;
  }
  Variant wanted = variant_of(value);
  // Must come before the switch below, which reads variant() afresh and so lands in the Mixed case
  // after a conversion.
  if (variant() != Variant::Mixed && wanted != variant()) convert_to_mixed();
  switch (variant()) {
    case Variant::Int: {
      auto& d = std::get<IntData>(data_);
      d.values[row] = *value.as_i64();
      d.present[row] = 1;
      return true;
    }
    case Variant::Float: {
      auto& d = std::get<FloatData>(data_);
      d.values[row] = value.as_double();
      d.present[row] = 1;
      return true;
    }
    case Variant::Bool:
      std::get<BoolData>(data_).values[row] = value.as_bool() ? 1 : 0;
      return true;
    case Variant::Str: {
      auto code = intern(value.as_string(), max_strings);
      if (!code) return false;
      std::get<StrData>(data_).codes[row] = *code;
      return true;
    }
    case Variant::Mixed: std::get<MixedData>(data_).values[row] = value; return true;
  }
  return true;
}

void TypedColumn::convert_to_mixed() {
  MixedData mixed;
  size_t n = size();
  mixed.values.reserve(n);
  // value_at still reads the old layout here, because data_ is replaced only after the last row is
  // copied. That replacement also invalidates pointers obtained earlier from as_int, as_str and
  // the like.
  for (size_t row = 0; row < n; ++row) mixed.values.push_back(value_at(row));
  data_ = std::move(mixed);
}

}  // namespace quilfen::columns
