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

#include "common/core/error.h"

namespace nolt_server::clickhouse {

static_assert(std::endian::native == std::endian::little, "RowBinary is little-endian");

// The encoded size of a LEB128 length.
constexpr std::size_t varuint_bytes(uint64_t v) {
  return v < 0x80 ? 1 : (static_cast<std::size_t>(std::bit_width(v)) + 6) / 7;
}

class RowBinaryWriter {
 public:
  explicit RowBinaryWriter(std::string& out) : out_(out) {}

  // Built on the stack and appended once: a row writes some ten columns.
  void varuint(uint64_t v) {
    char buf[10];
    out_.append(buf, put_varuint(buf, v) - buf);
  }
  void string(std::string_view s) {
    varuint(s.size());
    out_.append(s);
  }
  void int64(int64_t v) { fixed(v); }
  void uint64(uint64_t v) { fixed(v); }
  void uint8(uint8_t v) { out_ += static_cast<char>(v); }
  void float32(float v) { fixed(v); }
  void float64(double v) { fixed(v); }

  void nullable_float32(const std::optional<float>& v) {
    if (!v) return uint8(1);
    char buf[1 + sizeof(float)] = {0};
    std::memcpy(buf + 1, &*v, sizeof(float));
    out_.append(buf, sizeof buf);
  }
  void nullable_string(const std::optional<std::string>& v) {
    uint8(v ? 0 : 1);
    if (v) string(*v);
  }

  // Appends `n` bytes that write(char*) fills in place, growing the output once: a row of many
  // short columns costs one capacity check instead of one per column.
  template <typename Write>
  void append_in_place(std::size_t n, Write&& write) {
    const std::size_t before = out_.size();
    // The new size is ours to give: g++ 12's library passes the grown capacity as the size.
    out_.resize_and_overwrite(before + n, [&](char* p, std::size_t) {
      write(p + before);
      return before + n;
    });
  }

  // The raw encoders: each writes at `p` and returns the end of what it wrote.
  static char* put_varuint(char* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }
  static char* put_bytes(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  static char* put_string(char* p, std::string_view s) {
    return put_bytes(put_varuint(p, s.size()), s);
  }
  template <typename T>
  static char* put_fixed(char* p, T v) {
    std::memcpy(p, &v, sizeof(T));
    return p + sizeof(T);
  }

 private:
  template <typename T>
  void fixed(T v) {
    char buf[sizeof(T)];
    out_.append(buf, put_fixed(buf, v) - buf);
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
