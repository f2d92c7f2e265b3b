// The rows of one statement, read in text or binary format. Columns are read by position or by
// name; a read checks the column's type, so a column that is missing, of another type, or NULL
// where the value is not optional gives a decode error (ErrorKind::invalid_data).
//
//   auto row = NOLT_CO_TRY(rows.one());
//   int64_t version = NOLT_CO_TRY(row.get<int64_t>("version"));
//   std::optional<int64_t> at = NOLT_CO_TRY(row.get<std::optional<int64_t>>(2));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/core/error.h"

struct pg_result;

namespace nolt_server::pg {

enum class Format { text = 0, binary = 1 };

// The error of a statement that had to return a row and returned none.
nolt::Error row_not_found();

class Row;

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> result);

  size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const;
  // Rows changed by an INSERT, UPDATE or DELETE (0 for other statements).
  uint64_t affected() const;
  // The command tag ("COMMIT", "ROLLBACK", "INSERT 0 1", ...).
  std::string command() const;
  // The first row, or the row-not-found error.
  nolt::Result<Row> one() const;
  std::optional<Row> first() const;

 private:
  std::shared_ptr<pg_result> result_;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Row {
 public:
  Row(std::shared_ptr<pg_result> result, int index) : result_(std::move(result)), index_(index) {}

  // T is bool, int16_t, int32_t, int64_t, double, std::string or std::optional of one of them.
  template <typename T>
  nolt::Result<T> get(int column) const {
    if constexpr (IsOptional<T>::value) {
      auto cell = NOLT_TRY(cell_at(column));
      if (cell.null) return T{};
      auto v = NOLT_TRY(decode<typename T::value_type>(cell));
      return T{std::move(v)};
    } else {
      auto cell = NOLT_TRY(cell_at(column));
      if (cell.null) return std::unexpected(null_error(cell));
      return decode<T>(cell);
    }
  }
  template <typename T>
  nolt::Result<T> get(std::string_view name) const {
    int column = NOLT_TRY(column_index(name));
    return get<T>(column);
  }

  struct Cell {
    int column;
    bool null;
    unsigned int type;
    bool binary;
    std::string_view bytes;
  };

 private:
  nolt::Result<Cell> cell_at(int column) const;
  nolt::Result<int> column_index(std::string_view name) const;
  nolt::Error null_error(const Cell& cell) const;
  template <typename T>
  nolt::Result<T> decode(const Cell& cell) const;

  std::shared_ptr<pg_result> result_;
  int index_;
};

template <>
nolt::Result<bool> Row::decode<bool>(const Cell&) const;
template <>
nolt::Result<int16_t> Row::decode<int16_t>(const Cell&) const;
template <>
nolt::Result<int32_t> Row::decode<int32_t>(const Cell&) const;
template <>
nolt::Result<int64_t> Row::decode<int64_t>(const Cell&) const;
template <>
nolt::Result<double> Row::decode<double>(const Cell&) const;
template <>
nolt::Result<std::string> Row::decode<std::string>(const Cell&) const;

}  // namespace nolt_server::pg
