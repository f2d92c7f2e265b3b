// tests/fixtures/artifact_server.py as a child process: started with the given options, its port
// read from its first line, its request log read back, killed when dropped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace nolt_local::test {

inline std::string artifacts_path(std::string_view name) {
  return std::string(NOLT_TEST_ARTIFACTS) + "/" + std::string(name);
}

class ArtifactServer {
 public:
  // `extra`: "--plain", "--silent", or a certificate pair other than server.pem.
  ArtifactServer(const std::string& root, const std::string& log,
                 std::vector<std::string> extra = {}, uint16_t port = 0)
      : log_(log) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", NOLT_ARTIFACT_SERVER, "--root", root, "--log", log,
        "--port",           std::to_string(port)};
    // The default certificate and key are added only as a pair, so a caller who passes "--cert"
    // must pass the matching "--key" too.
    bool has_cert = false;
    for (const auto& e : extra) has_cert |= e == "--cert";
    if (!has_cert) {
      argv.insert(argv.end(),
                  {"--cert", artifacts_path("server.pem"), "--key", artifacts_path("server.key")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, p[0]);
    // These pointers refer to the strings inside argv, so argv must not change until the spawn is
    // done. The list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    // The parent's write end is closed by now, so a child that exits without printing a line ends
    // the loop by end of file instead of blocking it.
    std::string line;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(p[0]);
    EXPECT_TRUE(line.starts_with("port ")) << line;
    // A line "port 8443" yields 8443; without such a line the port stays 0 and the test is marked
    // as failed.
    if (line.starts_with("port ")) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~ArtifactServer() {
    // The check keeps the initial -1 away from kill, where it would address every process the user
    // may signal. Waiting after the kill reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and wait for the same pid a second time.
  ArtifactServer(const ArtifactServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view mode, std::string_view file) const {
    return fmt::format("https://localhost:{}/{}/{}", port_, mode, file);
  }
  // One JSON object per request (or accepted connection) seen so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    // The log is read anew on each call. A log that can't be opened gives an empty list, while a
    // line that is not complete JSON makes parse throw.
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nolt_local::test
