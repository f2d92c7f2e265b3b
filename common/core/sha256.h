// An incremental SHA-256 for data that streams in, written as 64 lower-case hexadecimal digits.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace nolt {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // Ends the digest; the object is not used afterwards.
  std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace nolt
