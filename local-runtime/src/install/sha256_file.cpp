#include "local-runtime/src/install/sha256_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"

namespace nolt_local {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

nolt::Result<std::string> sha256_file(const std::string& path) {
  nolt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(nolt::last_os_error());
  constexpr size_t kBlock = 1 << 20;
  std::vector<char> buf(kBlock);
  Sha256 sha;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), kBlock);
    if (n < 0) return std::unexpected(nolt::last_os_error());
    if (n == 0) break;
    sha.update({buf.data(), static_cast<size_t>(n)});
  }
  return sha.finish_hex();
}

}  // namespace nolt_local
