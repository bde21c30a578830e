// The thin wrapper through which the system calls SuiteSparse:GraphBLAS.
//
// Owned handles: SparseMatrix and SparseVector free their GrB object when
// dropped. Each holds a counted reference to the GrbContext of the matrix
// build it belongs to; vectors the analytics create share that context.
//
// Errors are texts: a failed library call gives "<call> failed: GrB_Info=<n>"
// with the library's numeric result in decimal. The layers above turn such
// a text into their own error type.
//
// The library is initialised once per process (init_once, non-blocking
// mode) and never finalised. Kernels run on the library's OpenMP team,
// whose size is process-wide (set_thread_count).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/huge_pages.h"

// The library's header declares C functions without C++ linkage guards.
extern "C" {
#include <GraphBLAS.h>
}

namespace quilfen::graphblas {

template <typename T>
using Result = std::expected<T, std::string>;

// "<call> failed: GrB_Info=<info>".
std::string call_error(std::string_view call, GrB_Info info);

// Fails with call_error unless info is GrB_SUCCESS.
inline Result<void> check(GrB_Info info, std::string_view call) {
  if (info == GrB_SUCCESS) return {};
  return std::unexpected(call_error(call, info));
}

// Runs GrB_init(GrB_NONBLOCKING) on the first call in the process and
// returns its stored result on every call.
GrB_Info init_once();
// init_once as a result: "GrB_init failed: ..." while initialisation failed.
Result<void> initialized();

// Sets the library's global thread count (GxB_NTHREADS).
Result<void> set_thread_count(int threads);

// A token shared by every object of one matrix build.
struct GrbContext {};
using ContextRef = std::shared_ptr<const GrbContext>;

class SparseMatrix {
 public:
  SparseMatrix() = default;
  SparseMatrix(GrB_Matrix m, ContextRef ctx) : m_(m), ctx_(std::move(ctx)) {}
  SparseMatrix(SparseMatrix&& o) noexcept : m_(o.m_), ctx_(std::move(o.ctx_)) { o.m_ = nullptr; }
  SparseMatrix& operator=(SparseMatrix&& o) noexcept;
  SparseMatrix(const SparseMatrix&) = delete;
  SparseMatrix& operator=(const SparseMatrix&) = delete;
  ~SparseMatrix();

  GrB_Matrix get() const { return m_; }
  const ContextRef& context() const { return ctx_; }

  // An empty rows x cols matrix of the given type.
  static Result<SparseMatrix> create(ContextRef ctx, GrB_Type type, uint64_t rows, uint64_t cols);

  // Changes the dimensions to rows x cols ("GrB_Matrix_resize").
  Result<void> resize(uint64_t rows, uint64_t cols);
  // Sets entry (row, col) of an INT32 matrix ("GrB_Matrix_setElement").
  Result<void> set_i32(uint64_t row, uint64_t col, int32_t value);
  // Removes entry (row, col), when present ("GrB_Matrix_removeElement").
  Result<void> remove(uint64_t row, uint64_t col);
  // Finishes the pending work ("GrB_Matrix_wait", materialized).
  Result<void> wait();

 private:
  GrB_Matrix m_ = nullptr;
  ContextRef ctx_;
};

class SparseVector {
 public:
  SparseVector() = default;
  SparseVector(GrB_Vector v, ContextRef ctx) : v_(v), ctx_(std::move(ctx)) {}
  SparseVector(SparseVector&& o) noexcept : v_(o.v_), ctx_(std::move(o.ctx_)) { o.v_ = nullptr; }
  SparseVector& operator=(SparseVector&& o) noexcept;
  SparseVector(const SparseVector&) = delete;
  SparseVector& operator=(const SparseVector&) = delete;
  ~SparseVector();

  GrB_Vector get() const { return v_; }
  const ContextRef& context() const { return ctx_; }

  // An empty vector of size n ("GrB_Vector_new").
  static Result<SparseVector> create(ContextRef ctx, GrB_Type type, uint64_t n);
  // An empty INT32 (FP64) vector of size n.
  static Result<SparseVector> create_i32(ContextRef ctx, uint64_t n);
  static Result<SparseVector> create_f64(ContextRef ctx, uint64_t n);
  // An INT32 (FP32) vector of size n from (index, value) pairs; of two pairs
  // with one index the first wins. Builds even from an empty list, and a
  // vector of size 0.
  static Result<SparseVector> from_tuples(ContextRef ctx, uint64_t n,
                                          std::span<const GrB_Index> indices,
                                          std::span<const int32_t> values);
  static Result<SparseVector> from_tuples_f32(ContextRef ctx, uint64_t n,
                                              std::span<const GrB_Index> indices,
                                              std::span<const float> values);
  // The indices of the stored entries, in the library's (ascending) order.
  Result<std::vector<GrB_Index>> extract_tuples() const;
  // Indices and values of an INT32, FP32 or FP64 vector in one call.
  Result<void> extract_i32(std::vector<GrB_Index>& indices, std::vector<int32_t>& values) const;
  Result<void> extract_f32(std::vector<GrB_Index>& indices, std::vector<float>& values) const;
  Result<void> extract_f64(std::vector<GrB_Index>& indices, std::vector<double>& values) const;
  // The number of stored entries ("GrB_Vector_nvals").
  Result<GrB_Index> nvals() const;
  // Stores `value` at `index` of an INT32 (FP64) vector
  // ("GrB_Vector_setElement").
  Result<void> set_i32(uint64_t index, int32_t value);
  Result<void> set_f64(uint64_t index, double value);

 private:
  GrB_Vector v_ = nullptr;
  ContextRef ctx_;
};

// An array of n elements from the library's allocator (malloc), for a
// matrix to take over (from_csr); freed when it was not taken. The
// elements start uninitialised.
template <typename T>
class LibArray {
 public:
  LibArray() = default;
  explicit LibArray(size_t n) : n_(n == 0 ? 1 : n) {
    p_ = static_cast<T*>(std::malloc(n_ * sizeof(T)));
    base::advise_huge_pages(p_, bytes());
  }
  LibArray(LibArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(o.n_) {}
  LibArray& operator=(LibArray&& o) noexcept {
    std::swap(p_, o.p_);
    n_ = o.n_;
    return *this;
  }
  LibArray(const LibArray&) = delete;
  LibArray& operator=(const LibArray&) = delete;
  ~LibArray() { std::free(p_); }

  // False when the allocation failed.
  explicit operator bool() const { return p_ != nullptr; }
  T* data() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }
  size_t bytes() const { return n_ * sizeof(T); }
  // The pointer slot the library clears when it takes the array over.
  T** slot() { return &p_; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

// A rows x cols matrix taking over CSR arrays: offsets (rows + 1 entries),
// the column indices of each row in ascending order without repeats, and
// either one value per entry or, with iso, the one value of every entry.
// The arrays are the matrix's afterwards; on failure they stay with the
// caller (and are freed with it). Nothing is copied or sorted.
Result<SparseMatrix> from_csr(ContextRef ctx, GrB_Type type, uint64_t rows, uint64_t cols,
                              LibArray<GrB_Index>& offsets, LibArray<GrB_Index>& columns,
                              LibArray<char>& values, bool iso);

// The products and element-wise unions the analytics compute with, for
// square matrices. M' is the transpose of M; "u's structure" is the set of
// positions u stores. Every result is a new vector of the size and context
// of the (first) vector given, except for the one that accumulates into
// the vector it is given. Sizes that do not match fail in the library.

// w = M plus.times u over INT32 (M's row sums when u is all ones).
Result<SparseVector> plus_times_i32(const SparseMatrix& M, const SparseVector& u);
// w = M plus.times u over FP32.
Result<SparseVector> plus_times_f32(const SparseMatrix& M, const SparseVector& u);
// w = M' min.plus u over FP64: the shortest distance to each position
// through one more entry of M.
Result<SparseVector> min_plus_t_f64(const SparseMatrix& M, const SparseVector& u);
// w<not u's structure> = M' min.plus u over INT32: the positions u does not
// store that one entry of M leads to from a position u stores (a
// breadth-first level).
Result<SparseVector> min_plus_t_outside_i32(const SparseMatrix& M, const SparseVector& u);
// w = min(w, M min.second u) over INT32, in place: each position w stores
// takes the smallest value of u at the positions its row of M reaches.
Result<void> min_second_into_i32(SparseVector& w, const SparseMatrix& M, const SparseVector& u);
// The union of a's and b's entries; where both store one, their sum
// (INT32) or the smaller (FP64).
Result<SparseVector> union_plus_i32(const SparseVector& a, const SparseVector& b);
Result<SparseVector> union_min_f64(const SparseVector& a, const SparseVector& b);

}  // namespace quilfen::graphblas
