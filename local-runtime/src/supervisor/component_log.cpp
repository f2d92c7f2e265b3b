/*
 * Copies what a process prints into a size-capped file, renaming full files to numbered copies.
 * open_rotating_log first tidies what an earlier run left; a socket pair is then made, and its
 * reading end moves with the RotatingLog into a thread, where log_component_output passes each
 * block to write_rotating_log. As the thread owns its RotatingLog, size and descriptor need no
 * lock. The files are renamed by path, however, so a path must have one writer at a time.
 */
#include "local-runtime/src/supervisor/component_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "common/core/os_error.h"
#include "common/core/utf8.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/supervisor/readiness.h"

namespace nolt_local::supervisor {

using nolt::Result;

namespace {

// Looks at the link itself, so a dangling symlink exists. Every lstat failure, not only a missing
// file, reads as absent.
bool exists_unfollowed(const std::string& path, struct stat* st = nullptr) {
  struct stat local {};
  return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// Linux keeps 15 bytes of a thread name; cut on a character boundary.
std::string thread_name(std::string name) {
  if (name.size() <= 15) return name;
  // name[15] is the first byte dropped; if it continues a character, the cut moves back to that
  // character's start. "nolt-log-supervisor" becomes "nolt-log-superv".
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

void close_in_background(nolt::UniqueFd fd) {
  if (!fd) return;
  // Ownership passes to the plain number, which is closed once: by the thread, or here when no
  // thread can be started.
  int raw = fd.release();
  try {
    std::thread([raw] { ::close(raw); }).detach();
  } catch (const std::system_error&) {
    ::close(raw);
  }
}

}  // namespace

std::string rotated_log_path(const std::string& path, int n) {
  return fmt::format("{}.{}", path, n);
}

// O_NOFOLLOW repeats the symlink refusal at the open itself, covering a link put there after the
// checks.
Result<nolt::UniqueFd> open_log_append(const std::string& path) {
  NOLT_TRY(refuse_symlink(path));
  if (exists_unfollowed(path)) NOLT_TRY(check_private_file(path));
  nolt::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_failure(fmt::format("open log {}", shown(path)));
  return fd;
}

Result<void> truncate_log_to_cap(const std::string& path, uint64_t cap) {
  NOLT_TRY(refuse_symlink(path));
  if (!exists_unfollowed(path)) return {};
  NOLT_TRY(check_private_file(path));
  struct stat st {};
  // A file that vanished since the check counts as nothing to do. Otherwise the beginning is kept
  // and the newest bytes go: 9,000,000 bytes at the default cap lose the last 611,392.
  if (::lstat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= cap) return {};
  nolt::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure(fmt::format("open oversized log {}", shown(path)));
  if (::ftruncate(fd.get(), static_cast<off_t>(cap)) != 0) {
    return os_failure(fmt::format("cap oversized log {}", shown(path)));
  }
  return {};
}

// Frees `path` by shifting each file one number up. A caller holding the log open must reopen it,
// since its descriptor follows the renamed file.
Result<void> rotate_log_files(const std::string& path, uint64_t cap, int keep) {
  const std::string oldest = rotated_log_path(path, keep);
  if (exists_unfollowed(oldest)) {
    NOLT_TRY(check_private_file(oldest));
    // Freeing a full copy's pages takes milliseconds, which the copy thread would otherwise
    // spend between two reads; the last close does it, on a thread of its own.
    nolt::UniqueFd last_reference(::open(oldest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // If the open above failed there is no last reference, and the unlink frees the pages itself.
    if (::unlink(oldest.c_str()) != 0) {
      return os_failure(fmt::format("remove old log {}", shown(oldest)));
    }
    close_in_background(std::move(last_reference));
  }
  // Highest number first, so each target has already been vacated: with keep 3, .2 becomes .3, .1
  // becomes .2, and the log becomes .1. Going upwards would overwrite copies.
  for (int n = keep; n >= 1; --n) {
    const std::string source = n == 1 ? path : rotated_log_path(path, n - 1);
    const std::string target = rotated_log_path(path, n);
    // A gap is no error; the remaining files still move up by one.
    if (!exists_unfollowed(source)) continue;
    NOLT_TRY(check_private_file(source));
    NOLT_TRY(refuse_symlink(target));
    if (::rename(source.c_str(), target.c_str()) != 0) {
      return os_failure(fmt::format("rotate component log {} to {}", shown(source), shown(target)));
    }
    NOLT_TRY(truncate_log_to_cap(target, cap));
  }
  return {};
}

Result<void> cap_component_log(const std::string& path) {
  for (int n = 1; n <= kLogCopies; ++n)
    NOLT_TRY(truncate_log_to_cap(rotated_log_path(path, n), kLogCap));
  NOLT_TRY(truncate_log_to_cap(path, kLogCap));
  struct stat st {};
  if (!exists_unfollowed(path, &st)) return {};
  // An oversized log was just cut to exactly the cap, so it is rotated too and the next writer
  // starts with an empty file.
  if (static_cast<uint64_t>(st.st_size) >= kLogCap)
    NOLT_TRY(rotate_log_files(path, kLogCap, kLogCopies));
  return {};
}

Result<RotatingLog> open_rotating_log(const std::string& path) {
  NOLT_TRY(cap_component_log(path));
  RotatingLog log;
  log.path = path;
  log.file = NOLT_TRY(open_log_append(path));
  struct stat st {};
  if (::fstat(log.file.get(), &st) != 0) return os_failure(fmt::format("open log {}", shown(path)));
  // Bytes from an earlier run count towards the cap.
  log.size = static_cast<uint64_t>(st.st_size);
  return log;
}

Result<void> write_rotating_log(RotatingLog& log, std::string_view bytes) {
  while (!bytes.empty()) {
    // Tested before writing, so a log filled exactly stays in place until more bytes come. It also
    // leaves room for at least one byte below, which keeps the loop moving.
    if (log.size >= log.cap) {
      NOLT_TRY(rotate_log_files(log.path, log.cap, log.keep));
      // The old descriptor now refers to copy .1; without reopening, output would go on growing
      // that file.
      log.file = NOLT_TRY(open_log_append(log.path));
      log.size = 0;
    }
    // With 8 bytes of room and 20 to write, 8 fill this file and 12 start the next, so a line can
    // be split between files.
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), log.cap - log.size));
    NOLT_TRY(write_all(log.file.get(), bytes.substr(0, n)));
    log.size += n;
    bytes.remove_prefix(n);
  }
  return {};
}

void log_component_output(nolt::UniqueFd read_end, RotatingLog log, bool report_errors) {
  std::string buf(kLogReadBlock, '\0');
  while (true) {
    ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // For the supervisor's own log this is false: its standard error is the very socket read
      // here.
      if (report_errors) {
        std::string line =
            fmt::format("nolt: component log pipe failed: {}\n", nolt::last_os_error().to_string());
        (void)write_all(STDERR_FILENO, line);
      }
      return;
    }
    if (n == 0) return;
    if (auto r = write_rotating_log(log, std::string_view(buf.data(), static_cast<size_t>(n)));
        !r) {
      if (report_errors) {
        (void)write_all(STDERR_FILENO, fmt::format("nolt: component log writer failed: {}\n",
                                                   r.error().to_string()));
      }
      // Returning closes the reading end, so the writer's later output fails with EPIPE.
      return;
    }
  }
}

Result<void> spawn_log_writer(nolt::UniqueFd read_end, RotatingLog log, std::string name,
                              bool report_errors, std::function<void()> ended) {
  try {
    std::thread thread([fd = std::move(read_end), log = std::move(log), report_errors,
                        ended = std::move(ended)]() mutable {
      log_component_output(std::move(fd), std::move(log), report_errors);
      // Runs after the loop has returned for whatever reason, an error included, so a waiter is
      // released then too.
      if (ended) ended();
    });
    // A name is only a diagnostic aid: a refusal never fails a start.
    (void)::pthread_setname_np(thread.native_handle(), thread_name(std::move(name)).c_str());
    // Detached only after naming: until then the handle stays valid even if the thread has already
    // finished.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(nolt::os_error(e.code().value()).context("spawn component log writer"));
  }
  return {};
}

Result<ComponentLogPipe> create_component_log_pipe(const std::string& path) {
  RotatingLog log = NOLT_TRY(open_rotating_log(path));
  int pair[2];
  // Close-on-exec keeps the ends out of unrelated children, which would otherwise hold the log
  // open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return os_failure("create component log pipe");
  }
  nolt::UniqueFd read_end(pair[0]);
  ComponentLogPipe out{nolt::UniqueFd(pair[1]), nolt::UniqueFd()};
  // A duplicate of the same socket, so both outputs reach the log in the order they were written.
  out.stderr_fd.reset(::fcntl(out.stdout_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.stderr_fd) return os_failure("create component log pipe");
  std::string stem = "component";
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which takes the whole path.
  std::string file = path.substr(path.rfind('/') + 1);
  if (nolt::utf8::is_valid(file)) {
    auto dot = file.rfind('.');
    // A leading dot is kept, so ".log" stays whole while "clickhouse.log" gives "clickhouse".
    if (dot != std::string::npos && dot > 0) file.resize(dot);
    if (!file.empty()) stem = file;
  }
  NOLT_TRY(spawn_log_writer(std::move(read_end), std::move(log), "nolt-log-" + stem, true));
  return out;
}

namespace {

// Ready once the supervisor's output copier has carried everything to the log. Never freed:
// it is read while the process exits.
std::shared_future<void>* supervisor_output_copied = nullptr;

// The last thing a failing supervisor writes is its error, just before it exits; the detached
// copier would die with the process before carrying it. Ending the socket for writing lets the
// copier read what is queued and then its end, whoever else holds the descriptor.
void drain_supervisor_output() {
  // Flushed before the shutdown, after which buffered text could no longer be sent.
  std::fflush(stdout);
  std::fflush(stderr);
  ::shutdown(STDERR_FILENO, SHUT_WR);
  supervisor_output_copied->wait_for(std::chrono::seconds(5));
}

}  // namespace

Result<void> redirect_supervisor_output(const std::string& path) {
  RotatingLog log = NOLT_TRY(open_rotating_log(path));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return os_failure("create supervisor log pipe");
  }
  nolt::UniqueFd read_end(pair[0]), write_end(pair[1]);
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto copied = std::make_shared<std::promise<void>>();
  auto copied_future = copied->get_future().share();
  NOLT_TRY(spawn_log_writer(std::move(read_end), std::move(log), "nolt-log-supervisor", false,
                            [copied] { copied->set_value(); }));
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (int err = dup_to_fixed_fd(write_end.get(), target); err != 0) {
      return std::unexpected(nolt::os_error(err));
    }
  }
  // Already on 1 or 2 (those were closed before): that number is now the output, keep it.
  if (write_end.get() <= STDERR_FILENO) write_end.release();
  if (!supervisor_output_copied) {
    supervisor_output_copied = new std::shared_future<void>(std::move(copied_future));
    // Registered after the pointer is set, as the handler dereferences it, and only once both
    // descriptors are redirected.
    std::atexit(drain_supervisor_output);
  }
  return {};
}

}  // namespace nolt_local::supervisor
