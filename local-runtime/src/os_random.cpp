/*
 * Fills a buffer completely with random bytes or returns an error, in which case the contents must
 * not be used. Both loops advance past short reads and retry after EINTR; an empty buffer succeeds
 * at once.
 */
#include "local-runtime/src/os_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"

namespace nolt_local {
namespace {

nolt::Result<void> fill_from_device(std::span<uint8_t> out) {
  nolt::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(nolt::last_os_error());
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // Without this check a zero-length read would make the loop run forever.
    if (n == 0) return nolt::fail("unexpected end of /dev/urandom");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

nolt::Result<void> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Only the part still unfilled goes to the device; bytes already obtained are kept.
    if (n < 0 && errno == ENOSYS) return fill_from_device(out.subspan(done));
    if (n < 0) return std::unexpected(nolt::last_os_error());
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace nolt_local
