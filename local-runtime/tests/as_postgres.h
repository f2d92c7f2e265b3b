// Programs run as the unprivileged `postgres` user from a root process (PostgreSQL refuses
// root): forked, with the user set in the child, so the pid is the program's own and can be
// signalled; output goes to files so that neither stream can fill. Plus the process probes the
// stack's end-to-end checks share.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "local-runtime/tests/test_util.h"

namespace nolt_local::test {

// Alive and not a zombie: an exited supervisor waits for a reaper that may never come.
inline bool alive(uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A program run as `postgres` (setuid in the child, so its pid is the program's own).
class AsPostgres {
 public:
  AsPostgres(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
      : out_(dir_.write("out", "")), err_(dir_.write("err", "")) {
    passwd* pw = ::getpwnam("postgres");
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = ::open(out_.c_str(), O_WRONLY | O_CLOEXEC),
        err = ::open(err_.c_str(), O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
        _exit(126);
      ::execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    ::close(out);
    ::close(err);
  }
  ~AsPostgres() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  pid_t pid() const { return pid_; }
  std::string err() const { return slurp(err_); }
  Ran finish() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(out_), slurp(err_)};
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace nolt_local::test
