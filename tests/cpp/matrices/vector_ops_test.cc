// The wrapper's products and unions that the analytics compute with,
// against dense arithmetic on small random matrices and vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "graphblas/lib.h"

namespace quilfen {
namespace {

using graphblas::SparseMatrix;
using graphblas::SparseVector;
using Dense = std::vector<std::optional<double>>;
using DenseMatrix = std::vector<Dense>;

// Matrices are square, so one vector length fits both the plain and the transposed products.
constexpr uint64_t kN = 9;

// Joins a GraphBLAS type to setters that all take a double, so the helpers below can fill any of
// the three types from the same dense data. The lambdas capture nothing, which lets them convert
// to plain function pointers.
struct Typed {
  GrB_Type type;
  GrB_Info (*set_matrix)(GrB_Matrix, double, GrB_Index, GrB_Index);
  GrB_Info (*set_vector)(GrB_Vector, double, GrB_Index);
};

// The casts lose nothing, because the random data holds only whole numbers from -3 to 5.
const Typed kInt32{GrB_INT32,
                   [](GrB_Matrix m, double x, GrB_Index i, GrB_Index j) {
                     return GrB_Matrix_setElement_INT32(m, static_cast<int32_t>(x), i, j);
                   },
                   [](GrB_Vector v, double x, GrB_Index i) {
                     return GrB_Vector_setElement_INT32(v, static_cast<int32_t>(x), i);
                   }};
const Typed kFp32{GrB_FP32,
                  [](GrB_Matrix m, double x, GrB_Index i, GrB_Index j) {
                    return GrB_Matrix_setElement_FP32(m, static_cast<float>(x), i, j);
                  },
                  [](GrB_Vector v, double x, GrB_Index i) {
                    return GrB_Vector_setElement_FP32(v, static_cast<float>(x), i);
                  }};
const Typed kFp64{GrB_FP64, GrB_Matrix_setElement_FP64, GrB_Vector_setElement_FP64};

// Each operation runs on sparse copies of random dense data, and its result is turned back into
// dense form and compared with a plain loop. Dense cells are optionals, so a missing entry and a
// stored zero count as different results.
class VectorOps : public ::testing::Test {
 protected:
  // Runs before each test, so init_once has to report success on repeated calls too.
  void SetUp() override { ASSERT_EQ(graphblas::init_once(), GrB_SUCCESS); }

  // About a third of the entries stored, small whole values (exact in every
  // type); vectors store zeros and negatives too.
  DenseMatrix random_matrix() {
    DenseMatrix d(kN, Dense(kN));
    // The first draw decides whether a cell is stored and the second picks 1, 2 or 3, so a matrix
    // never stores a zero.
    for (auto& row : d)
      for (auto& x : row)
        if (rng_() % 3 == 0) x = static_cast<double>(1 + rng_() % 3);
    return d;
  }
  Dense random_vector() {
    Dense d(kN);
    // The draw is cast to int before 3 is taken away, because the generator's unsigned type would
    // wrap below zero. A draw of 0 gives -3, 3 gives a stored zero and 8 gives 5.
    for (auto& x : d)
      if (rng_() % 2 == 0) x = static_cast<double>(static_cast<int>(rng_() % 9) - 3);
    return d;
  }

  SparseMatrix matrix(const Typed& t, const DenseMatrix& d) {
    auto m = SparseMatrix::create(ctx_, t.type, kN, kN);
    EXPECT_TRUE(m);
    // Only cells with a value are set; the others stay absent from the sparse matrix and do not
    // become zeros.
    for (uint64_t i = 0; i < kN; ++i)
      for (uint64_t j = 0; j < kN; ++j)
        if (d[i][j]) {
          EXPECT_EQ(t.set_matrix(m->get(), *d[i][j], i, j), GrB_SUCCESS);
        }
    return std::move(*m);
  }
  SparseVector vector(const Typed& t, const Dense& d) {
    auto v = SparseVector::create(ctx_, t.type, kN);
    EXPECT_TRUE(v);
    for (uint64_t i = 0; i < kN; ++i)
      if (d[i]) {
        EXPECT_EQ(t.set_vector(v->get(), *d[i], i), GrB_SUCCESS);
      }
    return std::move(*v);
  }

  // The type given must be the one the vector was made with, since it picks the extract call.
  // Positions and values come back as parallel arrays, and positions not listed stay nullopt.
  // Widening int32 or float to double is exact, so results can be compared with ==.
  static Dense dense(const SparseVector& v, const Typed& t) {
    std::vector<GrB_Index> at;
    Dense out(kN);
    if (t.type == GrB_INT32) {
      std::vector<int32_t> x;
      EXPECT_TRUE(v.extract_i32(at, x));
      for (size_t k = 0; k < at.size(); ++k) out[at[k]] = x[k];
    } else if (t.type == GrB_FP32) {
      std::vector<float> x;
      EXPECT_TRUE(v.extract_f32(at, x));
      for (size_t k = 0; k < at.size(); ++k) out[at[k]] = x[k];
    } else {
      std::vector<double> x;
      EXPECT_TRUE(v.extract_f64(at, x));
      for (size_t k = 0; k < at.size(); ++k) out[at[k]] = x[k];
    }
    return out;
  }

  // w(i) = add over j of mul(M(i, j), u(j)) for the entries both store
  // (M' when transposed); nullopt where no term exists.
  template <typename Add, typename Mul>
  static Dense product(const DenseMatrix& M, const Dense& u, bool transposed, Add add, Mul mul) {
    Dense w(kN);
    for (uint64_t i = 0; i < kN; ++i)
      for (uint64_t j = 0; j < kN; ++j) {
        const std::optional<double>& a = transposed ? M[j][i] : M[i][j];
        // This tests for presence, not for zero: a stored 0 in u still contributes a term.
        if (!a || !u[j]) continue;
        const double term = mul(*a, *u[j]);
        // The first term starts the sum by itself, so no neutral element such as infinity for min
        // is needed. With plus and times, a row (2, 3) and u = (-3, 2) give -6 and then 0, and
        // that 0 stays a stored entry.
        w[i] = w[i] ? add(*w[i], term) : term;
      }
    return w;
  }
  template <typename Add>
  static Dense vector_union(const Dense& a, const Dense& b, Add add) {
    Dense w(kN);
    // The operator applies only where both sides store a value. A value on one side passes through
    // unchanged, so min of 4 and nothing is 4, not 0.
    for (uint64_t i = 0; i < kN; ++i) w[i] = a[i] && b[i] ? add(*a[i], *b[i]) : a[i] ? a[i] : b[i];
    return w;
  }

  // The fixed seed gives the same data on every run, so a failing round can be repeated.
  std::mt19937 rng_{12345};
  graphblas::ContextRef ctx_ = std::make_shared<const graphblas::GrbContext>();
};

const auto kPlus = [](double a, double b) { return a + b; };
const auto kTimes = [](double a, double b) { return a * b; };
const auto kMin = [](double a, double b) { return std::min(a, b); };
// Ignores the matrix value and passes on the vector's, so the matrix only decides which positions
// take part.
const auto kSecond = [](double, double b) { return b; };

TEST_F(VectorOps, ProductsAndUnionsMatchDenseArithmetic) {
  for (int round = 0; round < 20; ++round) {
    const DenseMatrix M = random_matrix();
    const Dense u = random_vector(), b = random_vector();

    auto w = graphblas::plus_times_i32(matrix(kInt32, M), vector(kInt32, u));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(dense(*w, kInt32), product(M, u, false, kPlus, kTimes));

    w = graphblas::plus_times_f32(matrix(kFp32, M), vector(kFp32, u));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(dense(*w, kFp32), product(M, u, false, kPlus, kTimes));

    // The transposed form carries values from row to column: u(0) = 2 and M(0, 1) = 3 offer 5 for
    // w(1), and the smallest offer wins.
    w = graphblas::min_plus_t_f64(matrix(kFp64, M), vector(kFp64, u));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(dense(*w, kFp64), product(M, u, true, kMin, kPlus));

    // Only positions u stores nothing at, a stored 0 included.
    Dense outside = product(M, u, true, kMin, kPlus);
    for (uint64_t i = 0; i < kN; ++i)
      if (u[i]) outside[i].reset();
    w = graphblas::min_plus_t_outside_i32(matrix(kInt32, M), vector(kInt32, u));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(dense(*w, kInt32), outside);

    // This operation changes its first argument instead of returning a vector. Entries already in
    // b must survive unless a smaller value arrives, hence the union with b in the expectation.
    SparseVector into = vector(kInt32, b);
    ASSERT_TRUE(graphblas::min_second_into_i32(into, matrix(kInt32, M), vector(kInt32, u)));
    EXPECT_EQ(dense(into, kInt32), vector_union(b, product(M, u, false, kMin, kSecond), kMin));

    w = graphblas::union_plus_i32(vector(kInt32, u), vector(kInt32, b));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(dense(*w, kInt32), vector_union(u, b, kPlus));

    w = graphblas::union_min_f64(vector(kFp64, u), vector(kFp64, b));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(dense(*w, kFp64), vector_union(u, b, kMin));
  }
}

TEST_F(VectorOps, SetElementAndSizeMismatch) {
  auto v = SparseVector::create_i32(ctx_, kN);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->set_i32(4, 7));
  auto f = SparseVector::create_f64(ctx_, kN);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->set_f64(2, 0.5));
  Dense want_i(kN), want_f(kN);
  want_i[4] = 7;
  want_f[2] = 0.5;
  EXPECT_EQ(dense(*v, kInt32), want_i);
  EXPECT_EQ(dense(*f, kFp64), want_f);
  // Valid positions are 0 to 8, so kN is the first one past the end. The failure comes back as an
  // error value naming the library call and its code.
  auto outside = v->set_i32(kN, 1);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "GrB_Vector_setElement failed: GrB_Info=-4");

  // A vector of another size than the matrix fails with the library call.
  auto small = SparseVector::create_i32(ctx_, kN - 1);
  ASSERT_TRUE(small);
  // The matrix has no entries at all, so the call fails over the sizes alone and not over any
  // value.
  auto w = graphblas::plus_times_i32(matrix(kInt32, DenseMatrix(kN, Dense(kN))), *small);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("GrB_mxv failed: GrB_Info=")) << w.error();
  auto u = graphblas::union_plus_i32(*v, *small);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with("GrB_Vector_eWiseAdd_Monoid failed")) << u.error();
}

}  // namespace
}  // namespace quilfen
