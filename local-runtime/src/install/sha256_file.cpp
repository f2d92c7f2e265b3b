/*
 * Feeds a file through Sha256 with one fixed buffer, so memory use does not grow with the file,
 * and a failed open or read gives an error instead of a digest.
 */
#include "local-runtime/src/install/sha256_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"

namespace nolt_local::install {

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
    // A read may be short; bytes past n are stale.
    sha.update({buf.data(), static_cast<size_t>(n)});
  }
  return sha.finish_hex();
}

}  // namespace nolt_local::install
