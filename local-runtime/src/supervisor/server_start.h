// The nolt-server component: the program beside the canonical `nolt` executable, configured only
// by environment and the two listeners inherited at 200 (dashboard) and 201 (CDN), proven ready
// by an authenticated ListProjects on a fresh channel per attempt (every attempt bounded by the
// time left). Its two sockets are then recorded by device and inode, so that the stop removes
// them only while they are still the ones this server made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/supervisor/components.h"

namespace nolt_local::supervisor {

inline constexpr int kDashboardListenerFd = 200;
inline constexpr int kCdnListenerFd = 201;

struct OwnedSocket {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The endpoints of one stack, chosen by the set-up.
struct StackEndpoints {
  std::string postgresql_socket_dir;
  std::string grpc_socket;
  std::string upload_socket;
  std::string executable;  // the running nolt; nolt-server is found beside its canonical path
};

struct ServerStartLimits {
  std::chrono::milliseconds ready{std::chrono::seconds(120)};
  std::chrono::milliseconds poll{250};
};

struct StartedServer {
  StartedComponent component;
  std::vector<OwnedSocket> sockets;  // grpc.sock, upload.sock
};

// "/proc/self/exe" resolved.
nolt::Result<std::string> current_executable();
nolt::Result<std::string> server_program_path(const std::string& executable);
// A Unix socket of the effective user, by device and inode.
nolt::Result<OwnedSocket> record_owned_socket(const std::string& path);
// The 15 settings of the server's local mode, in their order, as NAME and value.
std::vector<std::pair<std::string, std::string>> server_environment(
    const ManagedRoots& roots, const GenerationFiles& generation, const StackEndpoints& endpoints,
    const std::string& database_url, const std::string& dashboard_addr,
    const std::string& cdn_addr);
// The local address of a listening TCP socket as "ip:port".
nolt::Result<std::string> listener_address(int fd);

// Owns and closes both listener copies on every path.
boost::asio::awaitable<nolt::Result<StartedServer>> start_server(
    ComponentProcesses& processes, RuntimeContext& context, const GenerationFiles& generation,
    const StackEndpoints& endpoints, std::string database_url, nolt::UniqueFd dashboard,
    nolt::UniqueFd cdn, ServerStartLimits limits = {});

}  // namespace nolt_local::supervisor
