// A file's SHA-256 as 64 lower-case hexadecimal digits, read once in 1 MiB blocks.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt_local {

// The open file's error is the system's text, with no context added.
nolt::Result<std::string> sha256_file(const std::string& path);

// An incremental SHA-256 for data that streams in.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace nolt_local
