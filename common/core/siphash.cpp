#include "common/core/siphash.h"

#include <bit>

namespace nolt {
namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::update(std::string_view bytes) {
  total_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  while (n > 0 && tail_len_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    compress(m);
  }
  for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_len_++);
}

void SipHash13::update_u32(std::uint32_t v) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  update(std::string_view(reinterpret_cast<const char*>(b), 4));
}

// Eight bytes complete the pending block whatever its length: the block takes the low bytes of
// `v` and the rest become the new tail, with no byte loop.
void SipHash13::update_u64(std::uint64_t v) {
  total_ += 8;
  if (tail_len_ == 0) return compress(v);
  const unsigned shift = 8 * tail_len_;
  compress(tail_ | (v << shift));
  tail_ = v >> (64 - shift);
}

std::uint64_t SipHash13::finish() {
  compress(tail_ | (total_ << 56));
  v2_ ^= 0xff;
  round(v0_, v1_, v2_, v3_);
  round(v0_, v1_, v2_, v3_);
  round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHash13 h(k0, k1);
  h.update(bytes);
  return h.finish();
}

}  // namespace nolt
