/*
 * Runs a database binary with "--version" under a time limit and looks for the expected version in
 * its standard output. Both product checks go through check_version, which relies on run_captured
 * to spawn the child, drain its two pipes and reap it. A timeout, a death by signal or a non-zero
 * exit fails the check before the output is considered.
 */
#include "local-runtime/src/install/version_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "common/core/utf8.h"
#include "local-runtime/src/private_files.h"

extern char** environ;

namespace nolt_local::install {
namespace {

using nolt::Result;
using SteadyClock = std::chrono::steady_clock;

std::string_view ascii_trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

Result<void> check_version(std::string_view label, const std::string& binary,
                           std::string_view version, std::chrono::milliseconds limit) {
  CapturedRun run = NOLT_TRY(run_captured({binary, "--version"}, limit));
  if (run.timed_out || !WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
    return nolt::fail("{} version check failed", label);
  }
  std::string out = nolt::utf8::lossy(run.out);
  // A substring match, so "16.4" is found in "postgres (PostgreSQL) 16.4".
  if (out.find(version) == std::string::npos) {
    return nolt::fail("unexpected {} version: {}", label, ascii_trimmed(out));
  }
  return {};
}

}  // namespace

Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(nolt::last_os_error().context("execute {}", shown(argv[0])));
  }
  nolt::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(nolt::last_os_error().context("execute {}", shown(argv[0])));
  }
  nolt::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  // The pipes are close-on-exec, but dup2 clears that flag on its copies, so the child keeps only
  // descriptors 1 and 2 of them.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path, with no PATH search.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(nolt::os_error(rc).context("execute {}", shown(argv[0])));
  // The parent must drop its write ends, or the reads would never see end of file.
  out_w.reset();
  err_w.reset();

  CapturedRun run;
  auto deadline = SteadyClock::now() + limit;
  struct Stream {
    nolt::UniqueFd* fd;
    std::string* kept;
  } streams[2] = {{&out_r, &run.out}, {&err_r, &run.err}};
  char buf[16384];
  // Reads whatever is ready within `wait_ms`; false when nothing was.
  auto read_ready = [&](int wait_ms) {
    pollfd fds[2];
    Stream* owners[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (!*s.fd) continue;
      owners[n] = &s;
      fds[n++] = {s.fd->get(), POLLIN, 0};
    }
    if (n == 0 || ::poll(fds, n, wait_ms) <= 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // End of file or a read error retires the stream; later rounds skip it.
        owners[i]->fd->reset();
        continue;
      }
      std::string& kept = *owners[i]->kept;
      // Past the cap room is 0: output is still read but dropped, so a talkative child does not
      // block on a full pipe.
      size_t room = kCapturedOutputBytes - std::min(kCapturedOutputBytes, kept.size());
      kept.append(buf, std::min(room, static_cast<size_t>(got)));
    }
    return true;
  };
  bool exited = false;
  while (!exited) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      // SIGKILL cannot be caught, so the blocking waitpid soon returns and leaves no zombie.
      run.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.wait_status, 0);
      break;
    }
    // Waits at most 20 ms, or less near the deadline, so the exit of a silent child is noticed
    // promptly.
    if (!read_ready(static_cast<int>(std::min<long>(left.count(), 20)))) {
      // With both streams closed poll has nothing to wait on; the pause keeps the loop from
      // spinning until the child exits.
      if (!out_r && !err_r) ::usleep(10000);
    }
    pid_t w = ::waitpid(pid, &run.wait_status, WNOHANG);
    exited = w == pid || (w < 0 && errno != EINTR);
  }
  // What the child wrote before it exited; a descendant that keeps the pipes open is not waited
  // for.
  if (exited) {
    while (SteadyClock::now() < deadline && read_ready(0)) {
    }
  }
  return run;
}

Result<void> check_postgresql_version(const std::string& binary, std::string_view version,
                                      std::chrono::milliseconds limit) {
  // "17.0" is searched as "17" and "16.4.0" as "16.4", while "16.4" stays as it is.
  if (version.size() >= 2 && version.ends_with(".0")) version.remove_suffix(2);
  return check_version("PostgreSQL", binary, version, limit);
}

Result<void> check_clickhouse_version(const std::string& binary, std::string_view version,
                                      std::chrono::milliseconds limit) {
  return check_version("ClickHouse", binary, version, limit);
}

}  // namespace nolt_local::install
