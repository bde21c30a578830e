// TypedColumn: the values of one property over every row of a column set.
//
// Five variants; each holds exactly one entry per row:
//   Int    a presence byte and a signed 64-bit integer
//   Float  a presence byte and a double
//   Bool   one byte: 0 false, 1 true, 2 null
//   Str    a 32-bit code into the column's dictionary, kNullCode for null
//   Mixed  an optional Value (never a JSON null: null rows are absent)
// A JSON null and a missing property are the same thing: the row is null.
//
// A column is typed by the first non-null value it meets; a value of another
// kind converts it to Mixed for good (integers and doubles are different
// kinds; a non-negative integer above INT64_MAX, a list or a map is always
// Mixed). Only building a new set chooses a narrower variant again.
//
// A Str dictionary keeps every string once, in the order first stored, and
// never forgets one. It holds at most max_strings entries (0xFFFFFFFF by
// default, codes 0..0xFFFFFFFE): a string past that limit is refused, and
// the column set that owns the column stops being usable (the cache then
// reads storage directly instead of wrapping codes).
//
// Row indexes passed in must be below size(); callers take them from the
// row map of the same set.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/value.h"

namespace quilfen::columns {

inline constexpr uint32_t kNullCode = 0xFFFFFFFF;
inline constexpr uint8_t kBoolNull = 2;

class TypedColumn {
 public:
  enum class Variant : uint8_t { Int, Float, Bool, Str, Mixed };

  struct IntData {
    std::vector<int64_t> values;
    std::vector<uint8_t> present;
  };
  struct FloatData {
    std::vector<double> values;
    std::vector<uint8_t> present;
  };
  struct BoolData {
    std::vector<uint8_t> values;  // 0, 1 or kBoolNull
  };
  struct StrData {
    StrData() = default;
    StrData(StrData&&) = default;
    StrData& operator=(StrData&&) = default;
    StrData(const StrData&) = delete;  // the index points into the dictionary
    StrData& operator=(const StrData&) = delete;

    std::vector<uint32_t> codes;  // kNullCode for null
    // Each string once, as the Value a read hands out: a read shares it
    // instead of copying the text (a column of many distinct strings is
    // otherwise an allocation a value each time it is gathered). The texts
    // never move, so the index may point into them.
    std::deque<Value> dictionary;
    std::unordered_map<std::string_view, uint32_t> index;
  };
  struct MixedData {
    std::vector<std::optional<Value>> values;
  };

  // An empty Mixed column.
  TypedColumn() : data_(MixedData{}) {}
  explicit TypedColumn(Variant v);

  // A column of values.size() rows typed as described above; a list without
  // a non-null value gives a Mixed column of absent rows. nullopt when a Str
  // dictionary would pass max_strings.
  static std::optional<TypedColumn> from_values(const std::vector<std::optional<Value>>& values,
                                                uint64_t max_strings = kNullCode);

  // Writes value into row of a column that is created, typed by the value,
  // on the first non-null value; grows the column to reach the row. This is
  // how from_values and a set's build type a column: the first kind met
  // wins and a second kind converts the column to Mixed, without staging
  // every row first. False when a Str dictionary is full.
  static bool put_typed(std::optional<TypedColumn>& column, size_t row, const Value& value,
                        uint64_t max_strings = kNullCode);

  Variant variant() const { return static_cast<Variant>(data_.index()); }
  size_t size() const;

  // The row's value; nullopt for a null row. Int values come out as the
  // non-negative or negative integer form by sign.
  std::optional<Value> value_at(size_t row) const;
  bool is_null(size_t row) const;
  // Starts loading a row of a number column ahead of its read: a gather in
  // an order unrelated to the rows' waits on memory otherwise.
  void prefetch(size_t row) const {
    if (const auto* d = std::get_if<IntData>(&data_)) {
      __builtin_prefetch(d->values.data() + row);
      __builtin_prefetch(d->present.data() + row);
    } else if (const auto* f = std::get_if<FloatData>(&data_)) {
      __builtin_prefetch(f->values.data() + row);
      __builtin_prefetch(f->present.data() + row);
    }
  }

  // Writes one row (null makes it null). A value the variant cannot hold
  // converts the column to Mixed first. False only when a Str dictionary is
  // full: the row is then left unchanged.
  bool set(size_t row, const Value& value, uint64_t max_strings = kNullCode);
  // Cuts to count rows or extends with null rows.
  void resize(size_t count);
  // The code of s in a Str column, adding it to the dictionary when new;
  // nullopt when the dictionary already holds max_strings entries.
  std::optional<uint32_t> intern(std::string_view s, uint64_t max_strings = kNullCode);

  // Read access to the variant's data (the histogram and gather code read
  // typed rows without boxing them).
  const IntData* as_int() const { return std::get_if<IntData>(&data_); }
  const FloatData* as_float() const { return std::get_if<FloatData>(&data_); }
  const BoolData* as_bool() const { return std::get_if<BoolData>(&data_); }
  const StrData* as_str() const { return std::get_if<StrData>(&data_); }
  const MixedData* as_mixed() const { return std::get_if<MixedData>(&data_); }

 private:
  void convert_to_mixed();

  // Alternative order matches Variant.
  std::variant<IntData, FloatData, BoolData, StrData, MixedData> data_;
};

// The variant a single non-null value asks for.
TypedColumn::Variant variant_of(const Value& value);

}  // namespace quilfen::columns
