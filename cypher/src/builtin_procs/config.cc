/*
 * Reads typed settings from a procedure's configuration map, words its failures, and turns
 * computed pairs into rows. The arg_ readers go through config_field, which reduces a missing
 * configuration, a missing key and a null value to nullptr. Each reader therefore ends in one of
 * three ways: an error, the fallback or an empty result, or a value whose type was checked. No
 * state is kept between calls, so the readers may be called in any order; the first one a body
 * calls decides which complaint is seen.
 */
#include "builtin_procs/config.h"

#include <algorithm>
#include <cmath>

namespace quilfen::builtin_procs {

std::string failed(const std::string& name, const std::string& complaint) {
  return "ProcedureCallFailed: procedure `" + name + "` " + complaint;
}

std::string computation_failed(const graph::GraphError& e) {
  // A stop request ends the statement like any other: with the plain text.
  if (e.kind() == graph::GraphError::Kind::Interrupted) return e.to_string();
  return "ProcedureCallFailed: " + e.to_string();
}

Read<void> check_config_keys(const Config& c, base::KnownKeys accepted) {
  // Success for a non-map is deliberate here: config_field refuses it when the first key is read,
  // so the complaint is worded in one place.
  if (c.value == nullptr || !c.value->is_map()) return {};
  if (auto key = base::first_unknown_key(c.value->as_map(), accepted))
    return std::unexpected(
        failed(c.name, base::unknown_key_complaint("configuration key", *key, accepted)));
  return {};
}

// The returned pointer is borrowed, so it is good only while the argument behind `c.value` lives.
// Callers must test the expected first and then the pointer, since nullptr is a success that means
// "not given".
Read<const Value*> config_field(const Config& c, const char* key) {
  if (c.value == nullptr || c.value->is_null()) return nullptr;
  if (!c.value->is_map())
    return std::unexpected(failed(c.name, "configuration argument must be a map"));
  const Value* v = c.value->find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

namespace {

std::string field_complaint(const char* key, const char* what) {
  return std::string("configuration field `") + key + "` must be " + what;
}

}  // namespace

Read<uint64_t> arg_uint(const Config& c, const char* key, uint64_t fallback, uint64_t max) {
  auto v = config_field(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return fallback;
  // The type test runs first, so as_uint is only called on a value known to hold an unsigned
  // integer. The limit is inclusive: `max` itself is accepted.
  if (!(*v)->is_uint() || (*v)->as_uint() > max)
    return std::unexpected(failed(c.name, field_complaint(key, "a non-negative integer")));
  return (*v)->as_uint();
}

// The empty optional lets a caller tell an absent key from 0, which a numeric fallback could not
// do; communities relies on this.
Read<std::optional<uint64_t>> arg_opt_uint(const Config& c, const char* key) {
  auto v = config_field(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return std::nullopt;
  if (!(*v)->is_uint())
    return std::unexpected(failed(c.name, field_complaint(key, "a non-negative integer")));
  return (*v)->as_uint();
}

Read<float> arg_number(const Config& c, const char* key, float fallback) {
  auto v = config_field(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return fallback;
  if (!(*v)->is_number()) return std::unexpected(failed(c.name, field_complaint(key, "a number")));
  return static_cast<float>((*v)->number_as_double());
}

Read<float> arg_fraction(const Config& c, const char* key, float fallback) {
  auto v = config_field(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return fallback;
  if (!(*v)->is_number()) return std::unexpected(failed(c.name, field_complaint(key, "a number")));
  const double d = (*v)->number_as_double();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Testing the double matters: 1.00000001 would round to 1.0 as a float and pass.
  if (!(d >= 0 && d <= 1))
    return std::unexpected(failed(c.name, field_complaint(key, "a number from 0 to 1")));
  return static_cast<float>(d);
}

Read<std::optional<std::string>> arg_string(const Config& c, const char* key) {
  auto v = config_field(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr) return std::nullopt;
  if (!(*v)->is_string()) return std::unexpected(failed(c.name, field_complaint(key, "a string")));
  return (*v)->as_string();
}

Value score_value(double d) { return std::isfinite(d) ? Value::real(d) : Value::null(); }

namespace {

template <typename T>
void sort_by_node(std::vector<std::pair<uint64_t, T>>& v) {
  // The linear check spares the sort when the pairs already arrive in order. Only ids are
  // compared, so pairs with equal ids may end up in either order.
  if (!std::is_sorted(v.begin(), v.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; }))
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::vector<std::vector<Value>> rows_by_node(std::vector<std::pair<uint64_t, uint64_t>> values) {
  sort_by_node(values);
  std::vector<std::vector<Value>> rows;
  rows.reserve(values.size());
  for (const auto& [id, v] : values) rows.push_back({Value::uint(id), Value::uint(v)});
  return rows;
}

// The order is by node id, as in rows_by_node; the scores do not influence it. Taking the vector
// by value lets callers move it in and have it sorted in place.
std::vector<std::vector<Value>> rows_by_score(std::vector<std::pair<uint64_t, double>> scores) {
  sort_by_node(scores);
  std::vector<std::vector<Value>> rows;
  rows.reserve(scores.size());
  for (const auto& [id, s] : scores) rows.push_back({Value::uint(id), score_value(s)});
  return rows;
}

}  // namespace quilfen::builtin_procs
