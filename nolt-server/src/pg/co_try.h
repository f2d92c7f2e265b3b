// Propagation for awaited Results. g++ 12 cannot compile a co_await inside the statement
// expression of NOLT_CO_TRY, so these expand to plain statements instead.
//
//   PG_CO_LET(rows, conn.query(sql, params));   // declares `rows`, or returns the error
//   PG_CO_CHECK(tx.commit());                   // for Result<void>
#pragma once

#include <expected>
#include <utility>

#define PG_CO_LET(name, expr)                                                        \
  auto name##_result_ = co_await (expr);                                             \
  if (!name##_result_) co_return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(name##_result_).value()

#define PG_CO_CHECK(expr)                                                                  \
  do {                                                                                     \
    auto pg_check_result_ = co_await (expr);                                               \
    if (!pg_check_result_) co_return std::unexpected(std::move(pg_check_result_).error()); \
  } while (0)
