// SipHash-1-3: a keyed 64-bit hash (one compression round per 8-byte block, three at the end),
// the variant hash tables use for short keys. Fed incrementally; the result does not depend on
// how the input is split across update() calls.
//
//   nolt::SipHash13 h(k0, k1);
//   h.update(bytes);
//   uint64_t digest = h.finish();
#pragma once

#include <cstdint>
#include <string_view>

namespace nolt {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1);

  void update(std::string_view bytes);
  void update_u8(std::uint8_t v) { update(std::string_view(reinterpret_cast<const char*>(&v), 1)); }
  // Little-endian, whatever the host order.
  void update_u32(std::uint32_t v);
  void update_u64(std::uint64_t v);
  // The hash of everything fed so far; the state is spent afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  unsigned tail_len_ = 0;
  std::uint64_t total_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace nolt
