// Plays the supervisor for the launcher's tests: started as "__supervise --lock-fd 190
// --ready-fd 191", it reads what to do from `fixture-mode` in the state root (found through
// NOLT_LOCAL_ROOT, so that variable must reach it) and first writes `fixture-seen`: its argv,
// environment, process groups and open descriptors, as the launcher left them.
//
//   ready             records a running stack, reports ok, answers "ensure" with the endpoints
//   reject | bare | elsewhere   as ready, but "ensure" gets ok false, no endpoints, or
//                     endpoints of another generation
//   ready-then-exit   reports ok and exits without recording anything
//   fail              reports ok false, then exits 300 ms later, leaving `fixture-exited`
//   silent            exits without a word
//   bogus             writes a line that is no readiness message
//   mute              says nothing and lingers
//
// A served fixture exits on "stop", on SIGTERM or after a minute.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "local-runtime/src/file_io.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/process_identity.h"
#include "local-runtime/src/secrets.h"
#include "local-runtime/src/supervisor/control.h"
#include "local-runtime/src/supervisor/readiness.h"

extern char** environ;

namespace nolt_local {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string link_of(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

void record_what_was_inherited(const ManagedRoots& roots, int argc, char** argv) {
  std::ostringstream seen;
  for (int i = 1; i < argc; ++i) seen << "arg " << argv[i] << "\n";
  for (char** e = environ; *e; ++e) seen << "env " << *e << "\n";
  seen << "pid " << ::getpid() << "\npgid " << ::getpgid(0) << "\n";
  DIR* d = ::opendir("/proc/self/fd");
  for (dirent* e; d && (e = ::readdir(d));) {
    if (e->d_name[0] == '.' || std::stoi(e->d_name) == ::dirfd(d)) continue;
    seen << "fd " << e->d_name << " " << link_of(std::string("/proc/self/fd/") + e->d_name) << "\n";
  }
  if (d) ::closedir(d);
  spit(join_path(roots.state, "fixture-seen"), seen.str());
}

void report(const supervisor::ReadyMessage& m) {
  (void)write_ready_message(supervisor::kReadinessFd, m);
  ::close(supervisor::kReadinessFd);
}

RunningStack record_running(const ManagedRoots& roots, RuntimeManifest& manifest) {
  RunningStack r;
  r.generation_uuid = new_random_uuid().value();
  r.supervisor = {static_cast<uint32_t>(::getpid()), ::geteuid(), "/fixture",
                  read_process_start_identity(::getpid()).value_or("")};
  r.postgresql = r.clickhouse = r.server = {999999, 0, "/x", "gone"};
  r.native_socket = join_path(roots.state, "grpc.sock");
  r.upload_socket = join_path(roots.state, "upload.sock");
  r.control_socket = join_path(roots.state, "control.sock");
  r.dashboard_addr = {"127.0.0.1", false, manifest.dashboard_port};
  r.cdn_addr = {"127.0.0.1", false, manifest.cdn_port};
  r.supervisor_secret = join_path(roots.state, "supervisor.json");
  ::unlink(r.supervisor_secret.c_str());
  (void)write_supervisor_secret(r.supervisor_secret, {1, "fixture-bearer"});
  manifest.running = r;
  (void)write_runtime_manifest(manifest, runtime_manifest_path(roots));
  return r;
}

nolt::UniqueFd listen_on(const std::string& path) {
  ::unlink(path.c_str());
  nolt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd.get(), 16);
  return fd;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < supervisor::kControlLineLimit && ::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void serve(const ManagedRoots& roots, RuntimeManifest manifest, const std::string& mode) {
  RunningStack running = record_running(roots, manifest);
  nolt::UniqueFd listener = listen_on(running.control_socket);
  report({true, ""});
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    nolt::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string line = read_line(conn.get());
    std::ofstream(join_path(roots.state, "fixture-requests"), std::ios::app) << line << "\n";
    auto request = supervisor::decode_control_request(line);
    supervisor::ControlResponse answer{true, "", std::nullopt};
    if (request && request->command == "ensure") {
      supervisor::EnsureOutput e{2,
                                 2,
                                 manifest.installation_uuid,
                                 running.generation_uuid,
                                 running.native_socket,
                                 running.upload_socket,
                                 fmt::format("http://127.0.0.1:{}", manifest.dashboard_port),
                                 fmt::format("http://127.0.0.1:{}", manifest.cdn_port),
                                 "server-bearer"};
      if (mode == "elsewhere") e.endpoint_generation = new_random_uuid().value();
      if (mode != "bare") answer.endpoints = e;
      if (mode == "reject") answer = {false, "not now", std::nullopt};
    }
    std::string text = encode_control_response(answer).value() + "\n";
    (void)write_all(conn.get(), text);
    if (request && request->command == "stop") break;
  }
  manifest.running.reset();
  (void)write_runtime_manifest(manifest, runtime_manifest_path(roots));
}

int run(int argc, char** argv) {
  ManagedRoots roots = roots_under_local_root(std::getenv("NOLT_LOCAL_ROOT")).value();
  record_what_was_inherited(roots, argc, argv);
  std::string mode = slurp(join_path(roots.state, "fixture-mode"));
  if (mode == "silent") return 0;
  if (mode == "bogus") {
    (void)write_all(supervisor::kReadinessFd, "{\"ok\":\"yes\"}\n");
    return 0;
  }
  if (mode == "mute") {
    std::this_thread::sleep_for(10s);
    return 0;
  }
  if (mode == "ready-then-exit") {
    report({true, ""});
    return 0;
  }
  if (mode == "fail") {
    report({false, "PostgreSQL did not start"});
    std::this_thread::sleep_for(300ms);
    spit(join_path(roots.state, "fixture-exited"), "yes\n");
    return 1;
  }
  RuntimeManifest manifest = read_runtime_manifest_file(runtime_manifest_path(roots)).value();
  serve(roots, std::move(manifest), mode);
  return 0;
}

}  // namespace
}  // namespace nolt_local

int main(int argc, char** argv) {
  ::signal(SIGTERM, SIG_DFL);
  return nolt_local::run(argc, argv);
}
