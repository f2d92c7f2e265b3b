// ClickHouse RowBinary: columns of a row follow each other in field order with no separator.
// String is an unsigned LEB128 length and the bytes; integers and Float32 are little-endian;
// Nullable(T) is one byte (1: null, 0: a T follows).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/core/error.h"

namespace nolt_server::clickhouse {

static_assert(std::endian::native == std::endian::little, "RowBinary is little-endian");

class RowBinaryWriter {
 public:
  explicit RowBinaryWriter(std::string& out) : out_(out) {}

  // Columns, each appended as it comes.
  void varuint(uint64_t v) {
    append_in_place(varuint_bytes(v), [&](char* p) { put_varuint(p, v); });
  }
  void string(std::string_view s) { column(s); }
  void int64(int64_t v) { column(v); }
  void uint64(uint64_t v) { column(v); }
  void uint8(uint8_t v) { out_ += static_cast<char>(v); }
  void float32(float v) { column(v); }
  void float64(double v) { column(v); }
  void nullable_float32(const std::optional<float>& v) { column(v); }
  void nullable_string(const std::optional<std::string>& v) { column(v); }

  // A row: its columns sized first and written in one piece, so a row of many short columns
  // costs one capacity check instead of one per column.
  template <typename... Field>
  void columns(const Field&... fields) {
    append_in_place((column_bytes(fields) + ...),
                    [&](char* p) { ((p = put_column(p, fields)), ...); });
  }

 private:
  static std::size_t varuint_bytes(uint64_t v) {
    return v < 0x80 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
  }
  static char* put_varuint(char* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }

  // A column's encoded size, and its bytes written at `p` (returning their end).
  static std::size_t column_bytes(std::string_view s) { return varuint_bytes(s.size()) + s.size(); }
  static std::size_t column_bytes(const std::string& s) {
    return column_bytes(std::string_view(s));
  }
  template <typename T>
  requires std::is_arithmetic_v<T>
  static std::size_t column_bytes(T) { return sizeof(T); }
  template <typename T>
  static std::size_t column_bytes(const std::optional<T>& v) {
    return v ? 1 + column_bytes(*v) : 1;
  }
  static char* put_column(char* p, std::string_view s) {
    p = put_varuint(p, s.size());
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  static char* put_column(char* p, const std::string& s) {
    return put_column(p, std::string_view(s));
  }
  template <typename T>
  requires std::is_arithmetic_v<T>
  static char* put_column(char* p, T v) {
    std::memcpy(p, &v, sizeof(T));
    return p + sizeof(T);
  }
  template <typename T>
  static char* put_column(char* p, const std::optional<T>& v) {
    *p++ = v ? 0 : 1;  // Nullable: 1 for null, else 0 and the value
    return v ? put_column(p, *v) : p;
  }

  template <typename T>
  void column(const T& v) {
    append_in_place(column_bytes(v), [&](char* p) { put_column(p, v); });
  }
  // Appends `n` bytes that write(char*) fills in place.
  template <typename Write>
  void append_in_place(std::size_t n, Write&& write) {
    const std::size_t before = out_.size();
    // The new size is ours to give: g++ 12's library passes the grown capacity as the size.
    out_.resize_and_overwrite(before + n, [&](char* p, std::size_t) {
      write(p + before);
      return before + n;
    });
  }

  std::string& out_;
};

// Reads columns from an answer; every read fails cleanly on truncated or malformed input.
class RowBinaryReader {
 public:
  explicit RowBinaryReader(std::string_view in) : in_(in) {}
  // Starts at byte `pos` of `in`, so error positions count from the start of `in`.
  RowBinaryReader(std::string_view in, size_t pos) : in_(in), pos_(pos) {}

  bool at_end() const { return pos_ == in_.size(); }
  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  // True once a read failed because the input ended, as opposed to malformed input: a streamed
  // answer may still bring the rest.
  bool ran_out() const { return ran_out_; }

  nolt::Result<uint64_t> varuint();
  nolt::Result<std::string> string();
  nolt::Result<std::string_view> string_view();
  nolt::Result<int64_t> int64() { return fixed<int64_t>("Int64"); }
  nolt::Result<uint64_t> uint64() { return fixed<uint64_t>("UInt64"); }
  nolt::Result<uint32_t> uint32() { return fixed<uint32_t>("UInt32"); }
  nolt::Result<uint8_t> uint8() { return fixed<uint8_t>("UInt8"); }
  nolt::Result<float> float32() { return fixed<float>("Float32"); }
  nolt::Result<double> float64() { return fixed<double>("Float64"); }
  // Reads the null marker of a Nullable column: true when a value follows.
  nolt::Result<bool> present();
  nolt::Result<std::optional<float>> nullable_float32();
  nolt::Result<std::optional<std::string>> nullable_string();

 private:
  nolt::Error truncated(std::string_view type);
  template <typename T>
  nolt::Result<T> fixed(std::string_view type) {
    if (remaining() < sizeof(T)) return std::unexpected(truncated(type));
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ran_out_ = false;
};

}  // namespace nolt_server::clickhouse
