/*
 * Starts a child so that the caller learns synchronously whether exec worked. A close-on-exec pipe
 * links the two sides: a successful exec closes the child's end and the parent reads end of file,
 * while a failed step writes its errno there first. Memory is allocated before the fork, because
 * another thread could hold the allocator's lock at that moment and the child would hang on it.
 * The caller gets the pid and a pidfd only for a child that is running its program.
 */
#include "local-runtime/src/supervisor/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/core/os_error.h"
#include "local-runtime/src/supervisor/readiness.h"

extern char** environ;

namespace nolt_local::supervisor {
namespace {

// A kernel that lacks the call or the flag makes it fail, which leads to the loop. Numbers that
// are not open fail F_GETFD and are skipped.
int mark_all_cloexec_from(int first) noexcept {
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // Kernels before 5.11: one descriptor at a time up to the limit.
  rlimit lim{};
  long last = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : 1024;
  for (long fd = first; fd < last; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

// _exit skips the exit handlers and stdio buffers inherited from the parent, which would otherwise
// run or be flushed twice.
[[noreturn]] void child_fail(int report_fd, int err) noexcept {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

// With the targets 0, 1, 2, 200 and 201, highest is 201 and the sources move to 202 and up. The
// marking must come before the final placement, or it would close the targets at exec too.
int place_fixed_fds(FdPlacement* fds, size_t count) noexcept {
  int highest = 2;
  for (size_t i = 0; i < count; ++i) highest = fds[i].target > highest ? fds[i].target : highest;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].source == fds[i].target) continue;
    int moved = ::fcntl(fds[i].source, F_DUPFD_CLOEXEC, highest + 1);
    if (moved < 0) return errno;
    fds[i].source = moved;
  }
  mark_all_cloexec_from(3);
  for (size_t i = 0; i < count; ++i) {
    if (int err = dup_to_fixed_fd(fds[i].source, fds[i].target); err != 0) return err;
  }
  return 0;
}

nolt::Result<SpawnedProcess> spawn_process(const Command& command) {
  // Everything the child touches is built before the fork.
  std::vector<std::string> arg_text;
  arg_text.push_back(command.program);
  arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An env that is set but empty gives the child an empty environment; only an absent one passes
  // on environ.
  char** env = command.env ? envp.data() : environ;
  std::vector<FdPlacement> fds = command.fds;
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;
  int highest_target = 2;
  for (const auto& f : fds) highest_target = std::max(highest_target, f.target);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(nolt::last_os_error());
  nolt::UniqueFd report_read(report[0]), report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(nolt::last_os_error());
  if (pid == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (command.new_process_group && ::setpgid(0, 0) != 0) child_fail(report[1], errno);
    // The report pipe must stay clear of every target and close-on-exec.
    int rep = report[1];
    // With targets up to 201, a report end at 12 moves to 202 or higher, where no placement can
    // overwrite it.
    if (rep <= highest_target) rep = ::fcntl(rep, F_DUPFD_CLOEXEC, highest_target + 1);
    if (rep < 0) ::_exit(127);
    if (int err = place_fixed_fds(fds.data(), fds.size()); err != 0) child_fail(rep, err);
    // The directory changes before exec, so a relative program path is looked up from cwd.
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(rep, errno);
    ::execve(argv[0], argv.data(), env);
    child_fail(rep, errno);
  }
  // While the parent holds a write end, the read below could never see end of file.
  report_write.reset();
  nolt::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Saved now because the read may overwrite errno.
  int pidfd_err = pidfd ? 0 : errno;
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n > 0 || !pidfd) {
    // The child failed before exec (it exits at once) or cannot be watched: reap it here.
    if (!pidfd) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(nolt::os_error(n > 0 ? child_err : pidfd_err));
  }
  return SpawnedProcess{pid, std::move(pidfd)};
}

// Whole names are compared, so setting CDN leaves CDN_ROOT alone. PATH=/bin, A=1 with A set to 2
// gives PATH=/bin, A=2.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

}  // namespace nolt_local::supervisor
