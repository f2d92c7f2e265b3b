#include "nolt-server/src/pg/rows.h"

#include <libpq-fe.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "nolt-server/src/pg/params.h"

namespace nolt_server::pg {

using nolt::Error;
using nolt::ErrorKind;

Error row_not_found() {
  return Error("no rows returned by a query that expected to return at least one row",
               ErrorKind::not_found);
}

Rows::Rows(std::shared_ptr<pg_result> result) : result_(std::move(result)) {}

size_t Rows::size() const {
  return result_ ? PQntuples(result_.get()) : 0;
}

Row Rows::operator[](size_t i) const {
  return Row(result_, static_cast<int>(i));
}

uint64_t Rows::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  uint64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string Rows::command() const {
  return result_ ? PQcmdStatus(result_.get()) : "";
}

nolt::Result<Row> Rows::one() const {
  if (empty()) return std::unexpected(row_not_found());
  return (*this)[0];
}

std::optional<Row> Rows::first() const {
  if (empty()) return std::nullopt;
  return (*this)[0];
}

namespace {

Error decode_error(const Row::Cell& cell, const pg_result* res, std::string_view why) {
  return Error(
      fmt::format("error decoding column {} ({}): {}", cell.column, PQfname(res, cell.column), why),
      ErrorKind::invalid_data);
}

bool type_in(unsigned int type, std::initializer_list<Oid> allowed) {
  for (Oid o : allowed) {
    if (o == type) return true;
  }
  return false;
}

template <typename Int>
Int read_be(std::string_view bytes) {
  std::make_unsigned_t<Int> v = 0;
  for (unsigned char c : bytes) v = static_cast<decltype(v)>((v << 8) | c);
  return static_cast<Int>(v);
}

template <typename Int>
nolt::Result<Int> decode_int(const Row::Cell& cell, const pg_result* res, Oid expected) {
  if (cell.type != expected) {
    return std::unexpected(
        decode_error(cell, res,
                     fmt::format("type OID {} does not hold a {}-bit integer (OID {})", cell.type,
                                 sizeof(Int) * 8, expected)));
  }
  if (cell.binary) {
    if (cell.bytes.size() != sizeof(Int)) {
      return std::unexpected(decode_error(cell, res, "wrong binary length"));
    }
    return read_be<Int>(cell.bytes);
  }
  Int v{};
  auto [end, ec] = std::from_chars(cell.bytes.data(), cell.bytes.data() + cell.bytes.size(), v);
  if (ec != std::errc() || end != cell.bytes.data() + cell.bytes.size()) {
    return std::unexpected(decode_error(cell, res, fmt::format("not an integer: {}", cell.bytes)));
  }
  return v;
}

}  // namespace

nolt::Result<Row::Cell> Row::cell_at(int column) const {
  const pg_result* res = result_.get();
  if (column < 0 || column >= PQnfields(res)) {
    return std::unexpected(
        Error(fmt::format("no column at index {} (the row has {})", column, PQnfields(res)),
              ErrorKind::invalid_data));
  }
  Cell cell{column, PQgetisnull(res, index_, column) != 0, PQftype(res, column),
            PQfformat(res, column) == 1,
            std::string_view(PQgetvalue(res, index_, column), PQgetlength(res, index_, column))};
  return cell;
}

nolt::Result<int> Row::column_index(std::string_view name) const {
  const pg_result* res = result_.get();
  for (int c = 0; c < PQnfields(res); ++c) {
    if (name == PQfname(res, c)) return c;
  }
  return std::unexpected(
      Error(fmt::format("no column named {} in the row", name), ErrorKind::invalid_data));
}

Error Row::null_error(const Cell& cell) const {
  return decode_error(cell, result_.get(), "unexpected NULL");
}

template <>
nolt::Result<bool> Row::decode<bool>(const Cell& cell) const {
  if (cell.type != oid::boolean) {
    return std::unexpected(
        decode_error(cell, result_.get(), fmt::format("type OID {} is not a boolean", cell.type)));
  }
  if (cell.binary && cell.bytes.size() == 1) return cell.bytes[0] != 0;
  if (!cell.binary && (cell.bytes == "t" || cell.bytes == "f")) return cell.bytes == "t";
  return std::unexpected(decode_error(cell, result_.get(), "not a boolean"));
}

template <>
nolt::Result<int16_t> Row::decode<int16_t>(const Cell& cell) const {
  return decode_int<int16_t>(cell, result_.get(), oid::int2);
}
template <>
nolt::Result<int32_t> Row::decode<int32_t>(const Cell& cell) const {
  return decode_int<int32_t>(cell, result_.get(), oid::int4);
}
template <>
nolt::Result<int64_t> Row::decode<int64_t>(const Cell& cell) const {
  return decode_int<int64_t>(cell, result_.get(), oid::int8);
}

template <>
nolt::Result<double> Row::decode<double>(const Cell& cell) const {
  if (cell.type != oid::float8) {
    return std::unexpected(decode_error(
        cell, result_.get(), fmt::format("type OID {} is not a double precision", cell.type)));
  }
  if (cell.binary) {
    if (cell.bytes.size() != 8) {
      return std::unexpected(decode_error(cell, result_.get(), "wrong binary length"));
    }
    return std::bit_cast<double>(read_be<uint64_t>(cell.bytes));
  }
  // The server writes NaN and Infinity by name; strtod reads both.
  std::string text(cell.bytes);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    return std::unexpected(
        decode_error(cell, result_.get(), fmt::format("not a number: {}", text)));
  }
  return v;
}

template <>
nolt::Result<std::string> Row::decode<std::string>(const Cell& cell) const {
  if (!type_in(cell.type, {oid::text, oid::varchar, oid::bpchar, oid::name, oid::unknown})) {
    return std::unexpected(decode_error(cell, result_.get(),
                                        fmt::format("type OID {} is not a text type", cell.type)));
  }
  return std::string(cell.bytes);
}

}  // namespace nolt_server::pg
