// Helpers of the local runtime's tests: whether a path is there, running a program with its
// output captured and placeholders in expected texts; the shared test support (a private temporary
// directory, the environment set for one scope, running a task for a limited time) comes from
// common/testing.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/run_io.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"

extern char** environ;

namespace nolt_local::test {

using nolt::testing::run_io_for;
using nolt::testing::ScopedEnv;
using nolt::testing::TempDir;

// Whether anything is at `path`, a link counted as itself (a dangling one too).
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

inline std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs `argv` with exactly the environment `env`; output is captured through files so that
// neither pipe can fill.
inline Ran run_program(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env) {
  char out_tmpl[] = "/tmp/nolt-out-XXXXXX";
  char err_tmpl[] = "/tmp/nolt-err-XXXXXX";
  int out_fd = ::mkstemp(out_tmpl);
  int err_fd = ::mkstemp(err_tmpl);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  Ran ran;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  ran.out = drain(out_fd);
  ran.err = drain(err_fd);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return ran;
}

// `text` with every `name` replaced by `value`: placeholders in tables of expected texts.
inline std::string replace_all(std::string text, std::string_view name, std::string_view value) {
  for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size()) {
    text.replace(at, name.size(), value);
  }
  return text;
}

}  // namespace nolt_local::test
