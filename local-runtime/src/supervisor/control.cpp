/*
 * Turns the supervisor's messages into JSON and back, and performs one request-and-answer exchange
 * over a Unix stream socket. The encoders build their objects by hand, while the decoders run
 * through the field tables in the RecordTraits specializations, so a new member of an encoded
 * record has to be added in both places. A client call enters at send_supervisor_request, which
 * reads the secret, encodes the request and appends the newline that frames it.
 * connect_supervisor_socket then does the socket work under one deadline, with wait_ready between
 * its non-blocking calls, and the returned line is decoded into a ControlResponse.
 */
#include "local-runtime/src/supervisor/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "common/core/utf8.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/json_record.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::json {
template <>
struct RecordTraits<supervisor::ControlRequest> {
  static const RecordDef<supervisor::ControlRequest>& def() {
    using R = supervisor::ControlRequest;
    static const RecordDef<R> d{
        "ControlRequest",
        {field("supervisor_bearer", &R::supervisor_bearer), field("command", &R::command),
         field("init_hold_id", &R::init_hold_id), field("open_hold_id", &R::open_hold_id)}};
    return d;
  }
};
template <>
struct RecordTraits<supervisor::EnsureOutput> {
  static const RecordDef<supervisor::EnsureOutput>& def() {
    using R = supervisor::EnsureOutput;
    static const RecordDef<R> d{
        "EnsureOutput",
        {field("protocol_min", &R::protocol_min), field("protocol_max", &R::protocol_max),
         field("installation_uuid", &R::installation_uuid),
         field("endpoint_generation", &R::endpoint_generation),
         field("native_socket", &R::native_socket), field("upload_socket", &R::upload_socket),
         field("dashboard_origin", &R::dashboard_origin), field("cdn_origin", &R::cdn_origin),
         field("server_bearer", &R::server_bearer)}};
    return d;
  }
};
template <>
struct RecordTraits<supervisor::ControlResponse> {
  static const RecordDef<supervisor::ControlResponse>& def() {
    using R = supervisor::ControlResponse;
    static const RecordDef<R> d{
        "ControlResponse",
        {field("ok", &R::ok), field("detail", &R::detail), field("endpoints", &R::endpoints)}};
    return d;
  }
};
template <>
struct RecordTraits<supervisor::ReadyMessage> {
  static const RecordDef<supervisor::ReadyMessage>& def() {
    static const RecordDef<supervisor::ReadyMessage> d{
        "ReadyMessage",
        {field("ok", &supervisor::ReadyMessage::ok),
         field("detail", &supervisor::ReadyMessage::detail)}};
    return d;
  }
};
template <>
struct RecordTraits<supervisor::SupervisorSecret> {
  static const RecordDef<supervisor::SupervisorSecret>& def() {
    using R = supervisor::SupervisorSecret;
    // The trailing true switches on the refusal of unknown members for this record; the other four
    // tables leave that argument at its default.
    static const RecordDef<R> d{"SupervisorSecret",
                                {field("format_version", &R::format_version),
                                 field("supervisor_bearer", &R::supervisor_bearer)},
                                true};
    return d;
  }
};
}  // namespace nolt_local::json

namespace nolt_local::supervisor {

using json::Json;
using nolt::Result;

namespace {

// Shared by the three encoders that write endpoints, so their member names cannot drift apart. It
// returns a Result because both socket paths go through path_json, which can fail; an error is
// passed on instead of a partly filled object.
Result<Json> ensure_output_json(const EnsureOutput& e) {
  Json j = Json::object();
  j["protocol_min"] = e.protocol_min;
  j["protocol_max"] = e.protocol_max;
  j["installation_uuid"] = to_string(e.installation_uuid);
  j["endpoint_generation"] = to_string(e.endpoint_generation);
  j["native_socket"] = NOLT_TRY(json::path_json(e.native_socket));
  j["upload_socket"] = NOLT_TRY(json::path_json(e.upload_socket));
  j["dashboard_origin"] = e.dashboard_origin;
  j["cdn_origin"] = e.cdn_origin;
  j["server_bearer"] = e.server_bearer;
  return j;
}

using SteadyClock = std::chrono::steady_clock;

// Waits for `events` on `fd` until the deadline; false when it passed.
Result<bool> wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    // Rounding up keeps the last fraction of a millisecond usable: with 300 microseconds left,
    // poll waits 1 ms, where rounding down would give 0 and report the deadline as passed too
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the cast to int from overflowing. A poll that ends with 0, at the cap or at
    // the deadline, falls through to the loop head, where the remaining time is computed afresh
    // and decides the result.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // An error or hang-up on the descriptor also counts as ready, and the caller's next send or
    // recv then reports it.
    if (n > 0) return true;
  }
}

std::unexpected<nolt::Error> timed_out() {
  return nolt::fail("supervisor request timed out", nolt::ErrorKind::timeout);
}

}  // namespace

std::string encode_control_request(const ControlRequest& r) {
  Json j = Json::object();
  j["supervisor_bearer"] = r.supervisor_bearer;
  j["command"] = r.command;
  if (r.init_hold_id) j["init_hold_id"] = to_string(*r.init_hold_id);
  if (r.open_hold_id) j["open_hold_id"] = to_string(*r.open_hold_id);
  return json::compact(j);
}

Result<std::string> encode_control_response(const ControlResponse& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["detail"] = r.detail;
  if (r.endpoints) j["endpoints"] = NOLT_TRY(ensure_output_json(*r.endpoints));
  return json::compact(j);
}

Result<std::string> encode_ensure_output(const EnsureOutput& e) {
  return json::compact(NOLT_TRY(ensure_output_json(e)));
}

std::string encode_ready_message(const ReadyMessage& m) {
  Json j = Json::object();
  j["ok"] = m.ok;
  j["detail"] = m.detail;
  return json::compact(j);
}

Result<std::string> write_ensure_output_json(const EnsureOutput& e) {
  return json::pretty(NOLT_TRY(ensure_output_json(e)));
}

Result<ControlRequest> decode_control_request(std::string_view text) {
  return json::read_record<ControlRequest>(text);
}
Result<ControlResponse> decode_control_response(std::string_view text) {
  return json::read_record<ControlResponse>(text);
}
Result<EnsureOutput> decode_ensure_output(std::string_view text) {
  return json::read_record<EnsureOutput>(text);
}
Result<std::optional<EnsureOutput>> decode_optional_ensure_output(std::string_view text) {
  std::optional<EnsureOutput> out;
  // read_value stores through this slot into out, which is still empty if the text yields no
  // value.
  auto slot = json::slot_for(out);
  NOLT_TRY(json::read_value(text, *slot));
  return out;
}
Result<ReadyMessage> decode_ready_message(std::string_view text) {
  return json::read_record<ReadyMessage>(text);
}
Result<SupervisorSecret> decode_supervisor_secret(std::string_view text) {
  return json::read_record<SupervisorSecret>(text);
}

// Searches the same table that the decoder uses, so an index follows the order of its entries:
// "protocol_min" gives 0 and "server_bearer" gives 8. Reordering the table changes these results.
std::optional<size_t> match_ensure_output_field(std::string_view name) {
  const auto& fields = json::RecordTraits<EnsureOutput>::def().fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

Result<std::string> connect_supervisor_socket(const std::string& socket_path,
                                              std::string_view request_line,
                                              SteadyClock::time_point deadline) {
  nolt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(nolt::last_os_error().context("connect to local supervisor"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since one byte must remain for the terminating
  // zero. That zero comes from the zero-initialized addr, as the memcpy copies just the characters
  // of the path.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return std::unexpected(nolt::os_error(ENAMETOOLONG).context("connect to local supervisor"));
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
      return std::unexpected(nolt::last_os_error().context("connect to local supervisor"));
    }
    // A full backlog: the connection completes once the supervisor accepts.
    if (!NOLT_TRY(wait_ready(fd.get(), POLLOUT, deadline))) return timed_out();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
      return std::unexpected(nolt::os_error(err).context("connect to local supervisor"));
  }

  std::string out(request_line);
  while (!out.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would kill the process by default.
    ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!NOLT_TRY(wait_ready(fd.get(), POLLOUT, deadline))) return timed_out();
      continue;
    }
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // A stream socket may take part of the data, so the sent bytes are dropped from the front and
    // the loop continues with the rest.
    out.erase(0, static_cast<size_t>(n));
  }

  std::string line;
  char buf[8192];
  // Reading stops at a newline, at the size limit or at the end of the stream. The limit is one
  // byte above kControlLineMax, so an oversized answer is recognizable by its length without being
  // read in full.
  while (line.size() < kControlLineLimit && line.find('\n') == std::string::npos) {
    if (!NOLT_TRY(wait_ready(fd.get(), POLLIN, deadline))) return timed_out();
    // The request is bounded by the room left, so the line cannot outgrow the limit: after 4000
    // bytes, at most 97 more are asked for.
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, kControlLineLimit - line.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(nolt::last_os_error());
    // The peer closed its end. What has arrived so far is returned, even without a newline, and an
    // empty line is left for the caller to refuse.
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Bytes that arrived behind the first newline are discarded, as an exchange has one answer.
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  if (!nolt::utf8::is_valid(line)) {
    return nolt::fail("stream did not contain valid UTF-8", nolt::ErrorKind::io);
  }
  return line;
}

Result<ControlResponse> send_supervisor_request(const RunningStack& stack, std::string_view command,
                                                std::optional<Uuid> init_hold_id,
                                                std::optional<Uuid> open_hold_id,
                                                std::chrono::milliseconds limit) {
  // This check comes before the read, so a file that fails it is not opened for its bearer and no
  // connection is attempted.
  NOLT_TRY(check_private_file(stack.supervisor_secret));
  std::string text = NOLT_TRY(read_whole_file(stack.supervisor_secret));
  SupervisorSecret secret = NOLT_TRY(decode_supervisor_secret(text));
  if (secret.format_version != 1) return nolt::fail("unsupported supervisor secret format");
  ControlRequest request{std::move(secret.supervisor_bearer), std::string(command), init_hold_id,
                         open_hold_id};
  // The clock starts after the secret has been read, and the same point in time is handed down for
  // the whole exchange, so separate waits do not add up beyond the limit.
  const auto deadline = SteadyClock::now() + limit;
  std::string line = NOLT_TRY(connect_supervisor_socket(
      stack.control_socket, encode_control_request(request) + "\n", deadline));
  // The newline counts towards the size: 4095 bytes of JSON plus the newline just pass, while a
  // line of 4097 bytes was cut at the read limit and is refused before decoding.
  if (line.empty() || line.size() > kControlLineMax) {
    return nolt::fail("supervisor returned an invalid response");
  }
  auto response = decode_control_response(line);
  // A decoding error gets its own context, which tells a malformed answer from a failed exchange.
  // An answer with ok set to false is not an error here.
  if (!response)
    return std::unexpected(std::move(response).error().context("parse supervisor response"));
  return response;
}

}  // namespace nolt_local::supervisor
