// The supervisor's file-system set-up: the private runtime socket directory of one state root
// (below XDG_RUNTIME_DIR, else the canonical /tmp, in "nolt-{euid}", named by the first 12 hex
// digits of SHA-256 of the state root path), the removal of what an earlier launch left there and
// in `generations`, the socket paths with their length limit, the control listener and the
// throw-away loopback port for ClickHouse.
#pragma once

#include <string>

#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/socket_addr.h"

namespace nolt_local::supervisor {

struct RuntimeSocketPaths {
  std::string dir;
  std::string grpc;
  std::string upload;
  std::string control;
  std::string postgresql_dir;
  std::string postgresql_socket;
};

// A Unix socket path longer than this does not fit sockaddr_un.
inline constexpr size_t kMaxSocketPathBytes = 99;

// Creates "nolt-{euid}" below the base, not the runtime socket directory itself.
nolt::Result<std::string> resolve_runtime_socket_dir(const ManagedRoots& roots);
// The runtime socket directory and the state root's `generations`, each when present: checked
// as private directories, removed whole, the parent synced.
nolt::Result<void> remove_stale_runtime_state(const ManagedRoots& roots, const std::string& dir);
// Creates the directory and its `pg`, then checks the four socket paths' lengths.
nolt::Result<RuntimeSocketPaths> prepare_runtime_socket_dir(const std::string& dir);

nolt::Result<void> sync_parent_directory(const std::string& path);
// 127.0.0.1 with a port the kernel chose; the socket is closed again.
nolt::Result<SocketAddr> pick_ephemeral_loopback_port();
// The bound local address of a listening socket.
nolt::Result<SocketAddr> bound_address(int fd);
// A non-blocking Unix listener with its socket file at mode 0600.
nolt::Result<nolt::UniqueFd> bind_control_socket(const std::string& path);

}  // namespace nolt_local::supervisor
