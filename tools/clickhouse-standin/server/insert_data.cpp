#include "tools/clickhouse-standin/server/insert_data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace clickhouse_standin {

InsertData::InsertData() {
  fd_ = ::memfd_create("standin-insert", MFD_CLOEXEC);
  if (fd_ < 0) error_ = fmt::format("memfd_create: {}", std::strerror(errno));
}

InsertData::~InsertData() {
  if (fd_ >= 0) ::close(fd_);
}

void InsertData::append(std::string_view bytes) {
  while (ok() && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = fmt::format("writing the memory file: {}", std::strerror(errno));
      return;
    }
    size_ += static_cast<size_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string InsertData::path() const {
  return fmt::format("/proc/self/fd/{}", fd_);
}

}  // namespace clickhouse_standin
