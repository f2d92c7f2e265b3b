// run_supervisor's set-up failures: each refused before the launch intent is written, so
// runtime.json is byte for byte what it was; the runtime socket directory's place and the
// removal of an earlier launch's state.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/core/os_error.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/supervisor/runtime_dir.h"
#include "local-runtime/src/supervisor/supervisor.h"
#include "local-runtime/tests/fresh_manifest.h"
#include "local-runtime/tests/socket_util.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A listener on 127.0.0.1 at a port the kernel chose.
struct Listener {
  // Must stay declared before port, whose initializer reads it. The port remains busy for as long
  // as this descriptor is open.
  nolt::UniqueFd fd = test::tcp_listener();
  uint16_t port = test::port_of(fd);
};

using test::free_port;

// Gets the expected digest from the sha256sum tool, independently of the code under test. The text
// sits in single quotes in a shell command, so it must not contain one. printf %s adds no newline,
// which would change the digest.
std::string sha256_prefix(const std::string& text) {
  std::string cmd = "printf %s '" + text + "' | sha256sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char out[65] = {};
  // The digest is 64 hex digits; what sha256sum prints after them is left unread, and the zeroed
  // 65th byte ends the string.
  EXPECT_EQ(std::fread(out, 1, 64, p), 64u);
  ::pclose(p);
  return std::string(out, 12);
}

// An installed state root with its runtime.json and a private XDG_RUNTIME_DIR of `xdg_length`
// bytes (0: a short one).
struct Install {
  TempDir dir;
  ManagedRoots roots;
  std::string xdg;
  RuntimeManifest manifest;
  Listener busy;  // holds a port that a case can make the dashboard's or the CDN's

  // The manifest is only built in memory here. A case edits it first and write_manifest() then
  // puts it on disk.
  explicit Install(size_t xdg_length = 0) {
    roots = roots_under_local_root(dir / "nolt").value();
    EXPECT_TRUE(prepare_managed_roots(roots).has_value());
    manifest = test::fresh_manifest(roots, free_port(), free_port());
    xdg = dir / "xdg";
    // Pads the directory name to the exact length: with a path of 21 bytes and a request for 61,
    // 40 letters are added. A length not above the current one, such as 0, changes nothing.
    if (xdg_length > xdg.size()) xdg += std::string(xdg_length - xdg.size(), 'x');
    fs::create_directory(xdg);
    // The mode set at creation depends on the umask, and a directory open to group or others would
    // be refused before the check a case aims at.
    fs::permissions(xdg, fs::perms::owner_all);
  }
  void write_manifest() {
    ASSERT_TRUE(write_runtime_manifest(manifest, runtime_manifest_path(roots)).has_value());
  }
  // The fallback text makes a manifest that disappears during a run differ from the bytes read
  // before it.
  std::string manifest_bytes() const {
    return read_whole_file(runtime_manifest_path(roots)).value_or("<missing>");
  }
  // The path the supervisor is expected to choose: the base, a directory for the effective user,
  // then 12 hex digits derived from the state root.
  std::string socket_dir() const {
    return fmt::format("{}/nolt-{}/{}", xdg, ::geteuid(), sha256_prefix(roots.state));
  }
  // Runs the supervisor on the calling thread, so it suits only set-ups that are bound to fail;
  // one that succeeded would go on to launch the stack. An empty string means no error.
  std::string run() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    nolt::UniqueFd launcher(fds[0]), ready(fds[1]);
    auto r = supervisor::run_supervisor(roots, ready.get());
    // The ready end is still open here, so silence gives -1 at once. A readiness line would give
    // its byte count, and a descriptor closed by run_supervisor would give 0; both fail the check.
    EXPECT_EQ(::recv(launcher.get(), fds, sizeof fds, MSG_DONTWAIT), -1) << "no readiness line";
    return r ? "" : r.error().to_string();
  }
};

// The whole message is compared, including the command offered to the user. The system's part
// comes from os_error, so its wording is not repeated here.
std::string busy_text(std::string_view name, uint16_t port) {
  return fmt::format(
      "bind pinned {} port {}; free it, or pick new ports with `nolt ports --dashboard <port> "
      "--cdn <port>`: {}",
      name, port, nolt::os_error(EADDRINUSE).to_string());
}

// Expected texts and environment values are functions of the Install because its paths and busy
// port exist only once the case's own installation is built.
TEST(SupervisorSetUp, FailuresLeaveRuntimeJsonUntouched) {
  using Text = std::function<std::string(const Install&)>;
  auto text = [](std::string t) -> Text { return [t](const Install&) { return t; }; };
  const Text own_xdg = [](const Install& i) { return i.xdg; };
  auto busy = [](std::string_view name) -> Text {
    return [name](const Install& i) { return busy_text(name, i.busy.port); };
  };
  struct Case {
    std::string name;
    Text expected;
    // Runs before the manifest is written, so it can change the manifest as well as the
    // directories.
    std::function<void(Install&)> arrange = [](Install&) {};
    Text xdg;               // XDG_RUNTIME_DIR; the install's own private one when unset
    size_t xdg_length = 0;  // of the install's own one (0: short)
  };
  const std::vector<Case> cases = {
      {.name = "a running stack recorded",
       .expected = text("runtime manifest already records a running stack"),
       .arrange =
           [](Install& i) {
             // No such stack exists: the record alone is enough for the refusal.
             i.manifest.running = RunningStack{};
             i.manifest.running->dashboard_addr = {"127.0.0.1", false, 1};
             i.manifest.running->cdn_addr = {"127.0.0.1", false, 2};
           }},
      {.name = "XDG_RUNTIME_DIR relative",
       .expected = text("XDG_RUNTIME_DIR must be absolute"),
       .xdg = text("run/user/0")},
      {.name = "XDG_RUNTIME_DIR empty",
       .expected = text("XDG_RUNTIME_DIR must be absolute"),
       .xdg = text("")},
      {.name = "XDG_RUNTIME_DIR missing",
       .expected = text("canonicalize XDG_RUNTIME_DIR: " + nolt::os_error(ENOENT).to_string()),
       .xdg = [](const Install& i) { return i.xdg + "/gone"; }},
      {.name = "XDG_RUNTIME_DIR mode 0755",
       .expected = [](const Install& i) { return i.xdg + " grants group or other access"; },
       .arrange = [](Install& i) { fs::permissions(i.xdg, fs::perms(0755)); }},
      {.name = "XDG_RUNTIME_DIR of another account",
       .expected = [](const Install& i) { return i.xdg + " is not owned by the current user"; },
       .arrange = [](Install& i) { EXPECT_EQ(::chown(i.xdg.c_str(), 65534, 65534), 0); }},
      {.name = "XDG_RUNTIME_DIR through a symbolic link",
       .expected = text("XDG_RUNTIME_DIR must be canonical"),
       .arrange = [](Install& i) { fs::create_directory_symlink(i.xdg, i.dir / "link"); },
       .xdg = [](const Install& i) { return i.dir / "link"; }},
      {.name = "nolt-{euid} of another account",
       .expected =
           [](const Install& i) {
             return fmt::format("{}/nolt-{} is not owned by the current user", i.xdg, ::geteuid());
           },
       .arrange =
           [](Install& i) {
             // Made in advance with mode 0700, so that the owner is the only thing wrong with it.
             std::string user = fmt::format("{}/nolt-{}", i.xdg, ::geteuid());
             fs::create_directory(user);
             fs::permissions(user, fs::perms::owner_all);
             // Giving a directory to another account needs privilege, so an ordinary user cannot
             // pass this case.
             EXPECT_EQ(::chown(user.c_str(), 65534, 65534), 0);
           }},
      {.name = "busy dashboard port",
       .expected = busy("dashboard"),
       .arrange = [](Install& i) { i.manifest.dashboard_port = i.busy.port; }},
      {.name = "busy CDN port",
       .expected = busy("CDN"),
       .arrange = [](Install& i) { i.manifest.cdn_port = i.busy.port; }},
      // The socket directory is the base plus 20 bytes; the PostgreSQL socket 18 more.
      {.name = "socket directory of 81 bytes passes the length check",
       .expected = busy("dashboard"),
       .arrange =
           [](Install& i) {
             // 61 bytes of base plus 20 make 81, and the PostgreSQL socket path comes to 99. The
             // 20 are "/nolt-", a one-digit user id, a slash and 12 hex digits, so a longer id
             // would break the sum. Reaching the busy port proves that the length was accepted.
             EXPECT_EQ(i.socket_dir().size(), 81u);
             i.manifest.dashboard_port = i.busy.port;
           },
       .xdg_length = 61},
      {.name = "socket directory of 82 bytes",
       .expected =
           [](const Install& i) {
             // One byte more gives a socket path of 100 bytes, which is refused. The message names
             // that full path, not just the directory.
             return "runtime socket path is too long: " + i.socket_dir() + "/pg/.s.PGSQL.15432";
           },
       .arrange = [](Install& i) { EXPECT_EQ(i.socket_dir().size(), 82u); },
       .xdg_length = 62},
  };
  for (const auto& c : cases) {
    Install install(c.xdg_length);
    // Set before arrange runs, which is fine for the symbolic link case: only the path's text is
    // needed here, and the link exists by the time the supervisor looks.
    ScopedEnv env{{"XDG_RUNTIME_DIR", (c.xdg ? c.xdg : own_xdg)(install)}};
    c.arrange(install);
    install.write_manifest();
    // Taken after arrange and the write, so any difference later comes from the run itself.
    std::string before = install.manifest_bytes();
    EXPECT_EQ(install.run(), c.expected(install)) << c.name;
    EXPECT_EQ(install.manifest_bytes(), before) << c.name;
  }
}

TEST(SupervisorSetUp, EarlierLaunchStateGoesBeforeAnythingIsBound) {
  Install install;
  ScopedEnv env{{"XDG_RUNTIME_DIR", install.xdg}};
  // The busy port stops the run at its first bind, so whatever has vanished by then was removed
  // before binding.
  install.manifest.dashboard_port = install.busy.port;
  install.write_manifest();
  // What a crashed launch left: a socket directory with a stale socket, old generations.
  std::string dir = install.socket_dir();
  std::string user = fs::path(dir).parent_path().string();
  // Parents come before children, so each level is created and made private in its own turn. A
  // level left with umask permissions could be refused instead of cleaned up.
  for (const std::string& d : {user, dir, dir + "/pg", generations_dir(install.roots),
                               generations_dir(install.roots) + "/old"}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  // A plain file plays the socket, since the test only asks whether the name is gone. It is
  // written inside the temporary directory and then moved into place.
  install.dir.write("stale", "");
  fs::rename(install.dir / "stale", dir + "/control.sock");

  EXPECT_EQ(install.run(), busy_text("dashboard", install.busy.port));
  EXPECT_FALSE(fs::exists(dir + "/control.sock"));
  EXPECT_TRUE(fs::is_directory(dir + "/pg")) << "made again by this launch";
  // Unlike the socket directory, the generations directory has not been made again when the bind
  // fails.
  EXPECT_FALSE(fs::exists(generations_dir(install.roots)));

  // A stale directory that is not private is refused, not removed.
  fs::permissions(dir, fs::perms(0755));
  // The first run left this directory in place, so the second meets it with mode 0755. The
  // permission check must come before the removal, or pg would be gone.
  EXPECT_EQ(install.run(), dir + " grants group or other access");
  EXPECT_TRUE(fs::exists(dir + "/pg"));
}

TEST(SupervisorSetUp, SocketDirectoryBelowTmpWithoutXdg) {
  TempDir dir;
  ManagedRoots roots = roots_under_local_root(dir / "nolt").value();
  ScopedEnv env{{"XDG_RUNTIME_DIR", std::nullopt}};
  auto first = supervisor::resolve_runtime_socket_dir(roots);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // Resolved first because the chosen directory is canonical, and /tmp may itself be a symbolic
  // link.
  std::string tmp = fs::canonical("/tmp").string();
  EXPECT_EQ(*first, fmt::format("{}/nolt-{}/{}", tmp, ::geteuid(), sha256_prefix(roots.state)));
  struct stat st {};
  ASSERT_EQ(::stat(fmt::format("{}/nolt-{}", tmp, ::geteuid()).c_str(), &st), 0);
  // The mask drops the file type and special bits, leaving the permissions, which must be exactly
  // 0700 below the shared /tmp.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call finds the per-user directory already there and must accept it.
  EXPECT_EQ(supervisor::resolve_runtime_socket_dir(roots).value(), *first)
      << "same root, same directory";
  ManagedRoots other = roots_under_local_root(dir / "other").value();
  // The name is derived from the state root, so two installations of one user do not share
  // sockets.
  EXPECT_NE(supervisor::resolve_runtime_socket_dir(other).value(), *first);
}

// Works on values in memory alone, with no supervisor or files: the addresses become http origins,
// while the socket paths and the bearer pass through unchanged.
TEST(SupervisorSetUp, EnsureOutputOrigins) {
  RuntimeManifest m;
  m.protocol_min = 2;
  m.protocol_max = 2;
  RunningStack r;
  r.native_socket = "/run/a/grpc.sock";
  r.upload_socket = "/run/a/upload.sock";
  r.dashboard_addr = {"127.0.0.1", false, 20123};
  r.cdn_addr = {"127.0.0.1", false, 20124};
  GenerationFiles g;
  g.server_bearer = "bearer";
  supervisor::EnsureOutput e = supervisor::build_ensure_output(m, r, g);
  EXPECT_EQ(e.dashboard_origin, "http://127.0.0.1:20123");
  EXPECT_EQ(e.cdn_origin, "http://127.0.0.1:20124");
  EXPECT_EQ(e.native_socket, r.native_socket);
  EXPECT_EQ(e.upload_socket, r.upload_socket);
  EXPECT_EQ(e.server_bearer, "bearer");
}

}  // namespace
}  // namespace nolt_local
