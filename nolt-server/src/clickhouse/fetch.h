// Reading RowBinary answers as rows. A row type has
//   static nolt::Result<Row> decode(RowBinaryReader&);
// The statement is sent with " FORMAT RowBinary" appended, so it must not name a format itself.
// fetch_all and fetch_one hold the whole answer; RowCursor streams it and holds one piece at a
// time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/clickhouse/client.h"
#include "nolt-server/src/clickhouse/rowbinary.h"

namespace nolt_server::clickhouse {

inline std::string with_row_binary(std::string sql) {
  sql += " FORMAT RowBinary";
  return sql;
}

// A row type with `decode_all(body)` decodes a whole answer itself; it must give what decode
// would, row by row, and the same errors.
template <typename Row>
nolt::Result<std::vector<Row>> decode_rows(std::string_view body) {
  if constexpr (requires { Row::decode_all(body); }) return Row::decode_all(body);
  std::vector<Row> rows;
  // A row type that knows its smallest encoding reads a long answer without regrowing the vector.
  if constexpr (requires { Row::kMinRowBytes; }) rows.reserve(body.size() / Row::kMinRowBytes);
  RowBinaryReader r(body);
  while (!r.at_end()) rows.push_back(NOLT_TRY(Row::decode(r)));
  return rows;
}

template <typename Row>
asio::awaitable<nolt::Result<std::vector<Row>>> fetch_all(const Client& client, std::string sql,
                                                          Deadlines deadlines = {}) {
  NOLT_CO_LET(body, client.query(with_row_binary(std::move(sql)), deadlines));
  co_return decode_rows<Row>(body);
}

// Exactly one row: none, or more than one, is an error.
template <typename Row>
asio::awaitable<nolt::Result<Row>> fetch_one(const Client& client, std::string sql,
                                             Deadlines deadlines = {}) {
  NOLT_CO_LET(rows, fetch_all<Row>(client, std::move(sql), deadlines));
  if (rows.size() != 1) {
    co_return std::unexpected(
        nolt::Error(fmt::format("expected one row from ClickHouse, got {}", rows.size()),
                    nolt::ErrorKind::invalid_data));
  }
  co_return std::move(rows.front());
}

// Rows of a streamed answer, one at a time. A row split across pieces of the body is decoded once
// the rest has arrived; a malformed row, or one still cut short at the end of the body, is an
// error, so memory stays bounded by what one row needs.
// Source: anything with `awaitable<Result<bool>> read_some(std::string&)` like Answer.
template <typename Row, typename Source = Answer>
class RowCursor {
 public:
  explicit RowCursor(Source source) : source_(std::move(source)) {}

  // The next row, or nullopt after the last one.
  asio::awaitable<nolt::Result<std::optional<Row>>> next() {
    for (;;) {
      if (pos_ < buf_.size()) {
        RowBinaryReader r(std::string_view(buf_).substr(pos_));
        auto row = Row::decode(r);
        if (row) {
          pos_ = buf_.size() - r.remaining();
          co_return std::optional<Row>(std::move(*row));
        }
        // Only a row cut short waits for more of the body; a malformed one fails at once.
        if (!more_ || !r.ran_out()) co_return std::unexpected(std::move(row).error());
      } else if (!more_) {
        co_return std::optional<Row>();
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      NOLT_CO_LET(more, source_.read_some(buf_));
      more_ = more;
    }
  }

 private:
  Source source_;
  std::string buf_;
  size_t pos_ = 0;
  bool more_ = true;
};

template <typename Row>
asio::awaitable<nolt::Result<RowCursor<Row>>> open_cursor(const Client& client, std::string sql,
                                                          Deadlines deadlines = {}) {
  NOLT_CO_LET(answer, client.stream(with_row_binary(std::move(sql)), deadlines));
  co_return RowCursor<Row>(std::move(answer));
}

}  // namespace nolt_server::clickhouse
