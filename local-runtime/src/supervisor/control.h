// The records that a command process, the launcher and the supervisor exchange, their codecs, the
// line framing of the control socket, and the client of that socket.
//
// Readers are lenient (unknown members skipped, null optional = absent) except for
// SupervisorSecret, which refuses unknown members; errors are the record reader's texts. Compact
// writers leave absent optional members out and never write null.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/uuid.h"

namespace nolt_local::supervisor {

struct ControlRequest {
  std::string supervisor_bearer;
  std::string command;
  std::optional<Uuid> init_hold_id;
  std::optional<Uuid> open_hold_id;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

struct EnsureOutput {
  uint32_t protocol_min = 0;
  uint32_t protocol_max = 0;
  Uuid installation_uuid;
  Uuid endpoint_generation;
  std::string native_socket;
  std::string upload_socket;
  std::string dashboard_origin;
  std::string cdn_origin;
  std::string server_bearer;
  friend bool operator==(const EnsureOutput&, const EnsureOutput&) = default;
};

struct ControlResponse {
  bool ok = false;
  std::string detail;
  std::optional<EnsureOutput> endpoints;
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

struct ReadyMessage {
  bool ok = false;
  std::string detail;
  friend bool operator==(const ReadyMessage&, const ReadyMessage&) = default;
};

struct SupervisorSecret {
  uint32_t format_version = 0;
  std::string supervisor_bearer;
  friend bool operator==(const SupervisorSecret&, const SupervisorSecret&) = default;
};

// Compact texts without the framing newline.
std::string encode_control_request(const ControlRequest& r);
nolt::Result<std::string> encode_control_response(const ControlResponse& r);
nolt::Result<std::string> encode_ensure_output(const EnsureOutput& e);
std::string encode_ready_message(const ReadyMessage& m);
// The `--json` form of `ensure`: two-space indentation, no final newline.
nolt::Result<std::string> write_ensure_output_json(const EnsureOutput& e);

nolt::Result<ControlRequest> decode_control_request(std::string_view text);
nolt::Result<ControlResponse> decode_control_response(std::string_view text);
nolt::Result<EnsureOutput> decode_ensure_output(std::string_view text);
// null or nothing but white space is no endpoints.
nolt::Result<std::optional<EnsureOutput>> decode_optional_ensure_output(std::string_view text);
nolt::Result<ReadyMessage> decode_ready_message(std::string_view text);
nolt::Result<SupervisorSecret> decode_supervisor_secret(std::string_view text);

// The index (table order) of an EnsureOutput member, or none for a member to skip.
std::optional<size_t> match_ensure_output_field(std::string_view name);

// Framing limits of the control socket.
inline constexpr size_t kControlLineLimit = 4097;
inline constexpr size_t kControlLineMax = 4096;

// The callers' limits: the launcher's "ensure" and the stop command's "stop" (the supervisor
// answers a stop only once the stack is down).
inline constexpr std::chrono::milliseconds kEnsureRequestLimit{2000};
inline constexpr std::chrono::milliseconds kStopRequestLimit{80000};

// Reads `secret` and asks the supervisor at `control_socket`; the file work is untimed, one
// deadline `limit` covers the connect, the write and the read. Any `ok` is returned as is.
nolt::Result<ControlResponse> send_supervisor_request(const RunningStack& stack,
                                                      std::string_view command,
                                                      std::optional<Uuid> init_hold_id,
                                                      std::optional<Uuid> open_hold_id,
                                                      std::chrono::milliseconds limit);

// The timed exchange: connects, writes `request_line`, reads one answer line of at most
// kControlLineLimit bytes. Fails with "supervisor request timed out" at `deadline`.
nolt::Result<std::string> connect_supervisor_socket(const std::string& socket_path,
                                                    std::string_view request_line,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace nolt_local::supervisor
