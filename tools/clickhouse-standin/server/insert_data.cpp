/*
 * Collects one insert's bytes in a file and gives out a path to it; a failed system call is
 * recorded in error_ instead of thrown, and append() then does nothing.
 */
#include "tools/clickhouse-standin/server/insert_data.h"

#include <fcntl.h>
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

InsertData::InsertData(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {
  fd_ = ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) error_ = fmt::format("creating {}: {}", name_, std::strerror(errno));
}

InsertData::~InsertData() {
  if (fd_ >= 0) ::close(fd_);
  // A failed exclusive create means the name may belong to another file, so it is removed only if
  // this object opened it.
  if (fd_ >= 0 && !name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

void InsertData::append(std::string_view bytes) {
  while (ok() && !bytes.empty()) {
    // A write may take only part of the bytes; the loop continues with the rest.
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

// Both forms go through /proc/self, so they resolve only in this process while the descriptor is
// open.
std::string InsertData::path() const {
  if (!name_.empty()) return fmt::format("/proc/self/fd/{}/{}", dir_fd_, name_);
  return fmt::format("/proc/self/fd/{}", fd_);
}

}  // namespace clickhouse_standin
