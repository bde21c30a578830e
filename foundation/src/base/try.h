// Error propagation for std::expected, the one macro family of the code base.
//
//   QF_TRY(expr);                  // expr is a std::expected<T, E>; on error,
//                                  // return std::unexpected(its error)
//   QF_ASSIGN_OR_RETURN(auto x, expr);
//                                  // the same, else move the value into x
//
// The enclosing function returns a std::expected whose error type can be
// built from E. Each expansion evaluates expr exactly once.
#pragma once

#include <expected>
#include <utility>

#define QF_TRY_CONCAT_INNER(a, b) a##b
#define QF_TRY_CONCAT(a, b) QF_TRY_CONCAT_INNER(a, b)

#define QF_TRY(expr)                                                                \
  do {                                                                              \
    auto&& qf_try_result_ = (expr);                                                 \
    if (!qf_try_result_) return std::unexpected(std::move(qf_try_result_).error()); \
  } while (false)

#define QF_ASSIGN_OR_RETURN(lhs, expr) \
  QF_ASSIGN_OR_RETURN_IMPL(QF_TRY_CONCAT(qf_try_result_, __LINE__), lhs, expr)

#define QF_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto&& tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
