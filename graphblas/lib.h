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

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  // An empty vector of size n ("GrB_Vector_new").
  static Result<SparseVector> create(ContextRef ctx, GrB_Type type, uint64_t n);
  // An INT32 vector of size n from (index, value) pairs; of two pairs with
  // one index the first wins. Builds even from an empty list.
  static Result<SparseVector> from_tuples(ContextRef ctx, uint64_t n,
                                          std::span<const GrB_Index> indices,
                                          std::span<const int32_t> values);
  // The indices of the stored entries, in the library's (ascending) order.
  Result<std::vector<GrB_Index>> extract_tuples() const;
  // Indices and values of an INT32, FP32 or FP64 vector in one call.
  Result<void> extract_i32(std::vector<GrB_Index>& indices, std::vector<int32_t>& values) const;
  Result<void> extract_f32(std::vector<GrB_Index>& indices, std::vector<float>& values) const;
  Result<void> extract_f64(std::vector<GrB_Index>& indices, std::vector<double>& values) const;
  // The number of stored entries ("GrB_Vector_nvals").
  Result<GrB_Index> nvals() const;

 private:
  GrB_Vector v_ = nullptr;
  ContextRef ctx_;
};

// A matrix from coordinate arrays of equal length. The INT32 form keeps the
// first of duplicate entries, the FP32 form too, the FP64 form the smallest.
Result<SparseMatrix> from_arrays_i32(ContextRef ctx, uint64_t rows, uint64_t cols,
                                     std::span<const GrB_Index> r, std::span<const GrB_Index> c,
                                     std::span<const int32_t> vals);
Result<SparseMatrix> from_arrays_f32(ContextRef ctx, uint64_t rows, uint64_t cols,
                                     std::span<const GrB_Index> r, std::span<const GrB_Index> c,
                                     std::span<const float> vals);
Result<SparseMatrix> from_arrays_f64(ContextRef ctx, uint64_t rows, uint64_t cols,
                                     std::span<const GrB_Index> r, std::span<const GrB_Index> c,
                                     std::span<const double> vals);

}  // namespace quilfen::graphblas
