// Vector distances and set similarity: vector_dist() under the database's
// configured metric, the fixed cosine and Euclidean distances, and the
// Jaccard and overlap similarity of two lists taken as sets.
//
// A vector operand is a list of numbers (each narrowed to the nearest 32-bit
// float) or a node, whose stored embedding is used; null and a node without
// an embedding give no vector, and no vector gives a null result. The fixed
// metrics widen the floats to doubles and sum in element order.
#include <algorithm>
#include <cmath>

#include "exec/expr/functions/internal.h"
#include "graph/vector/embeddings.h"

namespace quilfen::expr::fn {

namespace {

// An operand: its floats, or no vector. (A flag rather than an optional
// vector, which g++ 12 misreads as maybe-uninitialized.)
struct Vector {
  bool present = false;
  std::vector<float> v;

  explicit operator bool() const { return present; }
  const std::vector<float>& operator*() const { return v; }
  const std::vector<float>* operator->() const { return &v; }
};

std::expected<Vector, std::string> vector_operand(Call& c, size_t i) {
  QF_ASSIGN_OR_RETURN(Value v, c.arg(i));
  if (v.is_null()) return Vector{};
  if (v.is_list()) {
    QF_ASSIGN_OR_RETURN(auto out, vector::vector_from_value(v, "vector_dist() vector", false));
    return Vector{true, std::move(out)};
  }
  if (is_node_map(v)) {
    const Value* id = v.find("id");
    if (!id || !id->is_uint()) return std::unexpected(std::string("vector_dist() node has no id"));
    EntityReads* reads = c.args.entities();
    if (!reads) return Vector{};
    QF_ASSIGN_OR_RETURN(auto stored, reads->stored_embedding(id->as_uint()));
    if (!stored) return Vector{};
    return Vector{true, std::move(*stored)};
  }
  return std::unexpected(std::string("vector_dist() argument must be a node or a numeric vector"));
}

// Both operands, a first; an error in a leaves b unevaluated.
std::expected<std::pair<Vector, Vector>, std::string> vector_operands(Call& c) {
  QF_ASSIGN_OR_RETURN(Vector a, vector_operand(c, 0));
  QF_ASSIGN_OR_RETURN(Vector b, vector_operand(c, 1));
  return std::make_pair(std::move(a), std::move(b));
}

Value finite_or_null(double d) { return std::isfinite(d) ? Value::real(d) : Value::null(); }

// The number of elements of a (duplicate-free) that equal some element of b.
size_t common_count(const ValueList& a, const ValueList& b) {
  size_t n = 0;
  for (const Value& x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) ++n;
  return n;
}

enum class SetMeasure { Jaccard, Overlap };

EvalResult set_similarity(Call& c, SetMeasure measure) {
  QF_ASSIGN_OR_RETURN(Value a, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value b, c.arg(1));
  std::optional<Value> sa = dedup_values(a);
  std::optional<Value> sb = dedup_values(b);
  if (!sa || !sb) return Value::null();
  const ValueList& la = sa->as_list();
  const ValueList& lb = sb->as_list();
  double common = static_cast<double>(common_count(la, lb));
  double whole = measure == SetMeasure::Jaccard
                     ? static_cast<double>(la.size() + lb.size()) - common
                     : static_cast<double>(std::min(la.size(), lb.size()));
  return Value::real(whole == 0 ? 0.0 : common / whole);
}

}  // namespace

EvalResult vector_dist(Call& c) {
  QF_ASSIGN_OR_RETURN(auto operands, vector_operands(c));
  auto& [a, b] = operands;
  if (!a || !b) return Value::null();
  EntityReads* reads = c.args.entities();
  if (!reads) return Value::null();
  QF_ASSIGN_OR_RETURN(float d, reads->vector_distance(*a, *b));
  return finite_or_null(static_cast<double>(d));
}

EvalResult cosine_distance(Call& c) {
  QF_ASSIGN_OR_RETURN(auto operands, vector_operands(c));
  auto& [a, b] = operands;
  if (!a || !b || a->size() != b->size() || a->empty()) return Value::null();
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (size_t i = 0; i < a->size(); ++i) {
    double x = (*a)[i], y = (*b)[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0.0 || nb == 0.0) return Value::null();
  return finite_or_null(1.0 - dot / (std::sqrt(na) * std::sqrt(nb)));
}

EvalResult euclidean_distance(Call& c) {
  QF_ASSIGN_OR_RETURN(auto operands, vector_operands(c));
  auto& [a, b] = operands;
  if (!a || !b || a->size() != b->size()) return Value::null();
  double s = -0.0;
  for (size_t i = 0; i < a->size(); ++i) {
    double d = static_cast<double>((*a)[i]) - static_cast<double>((*b)[i]);
    s += d * d;
  }
  return finite_or_null(std::sqrt(s));
}

EvalResult jaccard(Call& c) { return set_similarity(c, SetMeasure::Jaccard); }
EvalResult overlap(Call& c) { return set_similarity(c, SetMeasure::Overlap); }

}  // namespace quilfen::expr::fn
