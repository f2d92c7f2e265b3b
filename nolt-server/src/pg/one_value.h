// The single value of a statement that must return exactly one row, inside a transaction.
#pragma once

#include <string_view>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::pg {

template <typename T>
asio::awaitable<nolt::Result<T>> one_value(Transaction& tx, std::string_view sql,
                                           const Params& params) {
  NOLT_CO_LET(rows, tx.query(sql, params));
  auto row = NOLT_CO_TRY(rows.one());
  co_return row.template get<T>(0);
}

}  // namespace nolt_server::pg
