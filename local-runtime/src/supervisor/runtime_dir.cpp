/*
 * Works out and prepares the directory for an installation's Unix sockets, and opens the sockets
 * the supervisor itself needs. resolve_runtime_socket_dir creates only the per-user directory and
 * names the one below it. That leaves room for remove_stale_runtime_state to delete what an
 * earlier run left there before prepare_runtime_socket_dir creates it again. The control socket is
 * bound last, inside the prepared directory.
 */
#include "local-runtime/src/supervisor/runtime_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/core/os_error.h"
#include "common/core/path.h"
#include "common/core/sha256.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/supervisor/postgres_start.h"

namespace nolt_local::supervisor {

using nolt::Result;

namespace {

// The state root path's SHA-256, first 12 hex digits: one directory per installation.
std::string state_root_digest(std::string_view state_root) {
  nolt::Sha256 hash;
  hash.update(state_root);
  // A short name of fixed length, however long the state root is, leaves room within the small
  // limit on socket paths.
  return hash.finish_hex().substr(0, 12);
}

// A bad XDG_RUNTIME_DIR is an error and never a reason to fall back to /tmp, so the same setting
// cannot lead to two different directories. An empty value fails the test for a leading slash.
Result<std::string> runtime_base_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {  // set, even when empty
    std::string given(xdg);
    if (!given.starts_with('/')) return nolt::fail("XDG_RUNTIME_DIR must be absolute");
    auto canonical = canonical_path(given);
    if (!canonical) {
      return std::unexpected(
          nolt::os_error(canonical.error()).context("canonicalize XDG_RUNTIME_DIR"));
    }
    if (!nolt::path::same_path(*canonical, given)) {
      return nolt::fail("XDG_RUNTIME_DIR must be canonical");
    }
    NOLT_TRY(check_private_dir(given));
    return given;
  }
  // /tmp is shared by all users, so it does not get the private-directory check; the directory
  // made below it is the private one.
  auto tmp = canonical_path("/tmp");
  if (!tmp) {
    return std::unexpected(
        nolt::os_error(tmp.error()).context("canonicalize /tmp runtime fallback"));
  }
  return *tmp;
}

}  // namespace

Result<std::string> resolve_runtime_socket_dir(const ManagedRoots& roots) {
  std::string base = NOLT_TRY(runtime_base_dir());
  // The effective user id keeps users who share /tmp apart, for example "nolt-1000".
  std::string user_dir = join_path(base, fmt::format("nolt-{}", ::geteuid()));
  NOLT_TRY(create_private_dir(user_dir));
  return join_path(user_dir, state_root_digest(roots.state));
}

Result<void> sync_parent_directory(const std::string& path) {
  auto parent = nolt::path::parent(path);
  if (!parent) return nolt::fail("managed path has no parent");
  return sync_directory(*parent);
}

// Deletes both trees whole, so no supervisor of this installation may be running: its sockets
// would vanish from under it. A directory that is already gone is skipped.
Result<void> remove_stale_runtime_state(const ManagedRoots& roots, const std::string& dir) {
  for (const std::string& path : {dir, generations_dir(roots)}) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as present and goes on to the
    // check below.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(nolt::last_os_error());
    }
    NOLT_TRY(check_private_dir(path));
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return std::unexpected(
          nolt::os_error(ec.value()).context("remove stale reconstructible state {}", shown(path)));
    }
    // Syncing the parent makes the removal itself last through a crash.
    NOLT_TRY(sync_parent_directory(path));
  }
  return {};
}

Result<RuntimeSocketPaths> prepare_runtime_socket_dir(const std::string& dir) {
  NOLT_TRY(create_private_dir(dir));
  RuntimeSocketPaths paths{dir,
                           join_path(dir, "grpc.sock"),
                           join_path(dir, "upload.sock"),
                           join_path(dir, "control.sock"),
                           join_path(dir, "pg"),
                           ""};
  NOLT_TRY(create_private_dir(paths.postgresql_dir));
  // PostgreSQL forms this name itself from its directory and port, here ".s.PGSQL.15432"; it is
  // built here so that its length can be checked too.
  paths.postgresql_socket =
      join_path(paths.postgresql_dir, fmt::format(".s.PGSQL.{}", kPostgresPort));
  for (const std::string* p :
       {&paths.grpc, &paths.upload, &paths.control, &paths.postgresql_socket}) {
    // Checked before anything binds, so a path that is too long is reported by name here and not
    // later by the component that uses it.
    if (p->size() > kMaxSocketPathBytes) {
      return nolt::fail("runtime socket path is too long: {}", shown(*p));
    }
  }
  return paths;
}

// `fd` must be an IPv4 socket. The port comes from the kernel, which is the only source for it
// after a bind to port 0.
Result<SocketAddr> bound_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(nolt::last_os_error());
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return SocketAddr{text, false, ntohs(addr.sin_port)};
}

Result<SocketAddr> pick_ephemeral_loopback_port() {
  nolt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(nolt::last_os_error());
  // The port stays zero, which asks the kernel to choose a free one. The socket closes on return,
  // so the caller gets a number and has to bind it itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(nolt::last_os_error());
  }
  return bound_address(fd.get());
}

Result<nolt::UniqueFd> bind_control_socket(const std::string& path) {
  NOLT_TRY(refuse_symlink(path));
  auto failed = [&](int err) {
    return std::unexpected(
        nolt::os_error(err).context("bind supervisor control socket {}", shown(path)));
  };
  nolt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that just fills sun_path is refused as well, because the zeroed byte after the copied
  // text is its terminator.
  if (path.size() >= sizeof addr.sun_path) return failed(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // bind creates the socket file and fails with EADDRINUSE if the name exists, so a leftover file
  // has to be removed beforehand.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd.get(), 128) != 0) return failed(errno);
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(nolt::last_os_error());
  // Makes accept return at once when no client is waiting, so it cannot block the thread.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(nolt::last_os_error());
  }
  return fd;
}

}  // namespace nolt_local::supervisor
