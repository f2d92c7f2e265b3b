// An incremental SHA-256 for data that streams in, written as 64 lower-case hexadecimal digits.
//
// OpenSSL's digest calls fail only when the library itself is unusable (no provider offers
// SHA-256, memory exhausted): an environment fault no caller can work around, and one that would
// otherwise give a wrong digest silently. Such a failure ends the process with a message naming
// the call and OpenSSL's reason.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace nolt {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) = default;
  Sha256& operator=(Sha256&&) = default;

  void update(std::string_view bytes);
  // Ends the digest; the object is not used afterwards.
  std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace nolt
