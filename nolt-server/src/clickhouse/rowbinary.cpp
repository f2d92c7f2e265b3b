/*
 * Decodes RowBinary columns from a borrowed buffer, moving one position forward as it goes.
 * Variable-length reads build on varuint and Nullable reads on present, and the first failure is
 * passed up unchanged.
 */
#include "nolt-server/src/clickhouse/rowbinary.h"

namespace nolt_server::clickhouse {

// Setting ran_out_ here, and not for malformed input, lets a streaming caller tell "wait for more
// bytes" from "give up".
nolt::Error RowBinaryReader::truncated(std::string_view type) {
  ran_out_ = true;
  return nolt::Error(fmt::format("RowBinary answer ends inside a {} at byte {}", type, pos_),
                     nolt::ErrorKind::invalid_data);
}

nolt::Result<uint64_t> RowBinaryReader::varuint() {
  uint64_t v = 0;
  // Seven bits per byte, lowest first: AC 02 gives 0x2c + (2 << 7) = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    if (at_end()) return std::unexpected(truncated("LEB128 length"));
    auto byte = static_cast<unsigned char>(in_[pos_++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return v;
  }
  return std::unexpected(
      nolt::Error("RowBinary LEB128 length longer than 10 bytes", nolt::ErrorKind::invalid_data));
}

nolt::Result<std::string_view> RowBinaryReader::string_view() {
  uint64_t len = NOLT_TRY(varuint());
  // Comparing with remaining() avoids pos_ + len, which a huge length could overflow.
  if (len > remaining()) return std::unexpected(truncated("String"));
  // The view points into the input and lives no longer than it.
  std::string_view s = in_.substr(pos_, len);
  pos_ += len;
  return s;
}

nolt::Result<std::string> RowBinaryReader::string() {
  std::string_view s = NOLT_TRY(string_view());
  return std::string(s);
}

nolt::Result<bool> RowBinaryReader::present() {
  uint8_t marker = NOLT_TRY(uint8());
  if (marker > 1) {
    return std::unexpected(nolt::Error(
        fmt::format("RowBinary Nullable marker {} at byte {}", marker, pos_ - 1),
        nolt::ErrorKind::invalid_data));
  }
  return marker == 0;
}

nolt::Result<std::optional<float>> RowBinaryReader::nullable_float32() {
  if (!NOLT_TRY(present())) return std::optional<float>();
  return std::optional<float>(NOLT_TRY(float32()));
}

nolt::Result<std::optional<std::string>> RowBinaryReader::nullable_string() {
  if (!NOLT_TRY(present())) return std::optional<std::string>();
  return std::optional<std::string>(NOLT_TRY(string()));
}

}  // namespace nolt_server::clickhouse
