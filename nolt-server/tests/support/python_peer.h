// A peer script of tools/ run as a child process for a test under /usr/bin/python3: it prints
// "<name> listening on 127.0.0.1:<port>" once ready, and is killed with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nolt_server::testing {

// A constructed object has a peer that already reported its port, since the constructor blocks
// until the child's first output line.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, const std::string& name, std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> argv = {"/usr/bin/python3", script};
      argv.insert(argv.end(), args.begin(), args.end());
      // These pointers borrow from the strings in `argv`, which must stay unchanged until execv.
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that exits early ends the read loop
    // instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (!line.starts_with(name + " listening on") || colon == std::string::npos) {
      // A throwing constructor runs no destructor, so the child is stopped here.
      stop();
      throw std::runtime_error(name + " did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  ~PythonPeer() { stop(); }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop() {
    // kill with 0 or -1 would signal a whole group of processes, not one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nolt_server::testing
