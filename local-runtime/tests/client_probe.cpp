// A test driver of the local server clients: one call, its outcome on standard output.
//
//   nolt_client_probe get-activity|shutdown-local SOCKET TOKEN LIMIT_MS
//
// Prints "ok" and the answer's fields, or "error" and the chain (with the status code for a
// gRPC status).
#include <cstdio>
#include <string>

#include "common/async/runtime.h"
#include "local-runtime/src/clients.h"

namespace {

std::string show(const nolt::Error& e) {
  if (e.kind() == nolt::ErrorKind::server)
    return fmt::format("error status {}: {}", e.code(), e.to_string());
  return "error: " + e.to_string();
}

std::string show(const nolt::local::v1::GetActivityResponse& a) {
  return fmt::format(
      "ok idle={} last_ingest={} grace={} connections={} work={} draining={} holds=[{}]",
      a.keepalive_idle_for_ms(),
      a.has_last_committed_ingest_ago_ms() ? std::to_string(a.last_committed_ingest_ago_ms())
                                           : "none",
      a.frontend_reconnect_grace_remaining_ms(), a.frontend_connections(), a.in_flight_work(),
      a.ingest_bookkeeping_draining(), fmt::join(a.fulfilled_hold_ids(), ","));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: nolt_client_probe get-activity|shutdown-local SOCKET TOKEN LIMIT_MS\n",
               stderr);
    return 2;
  }
  std::string method = argv[1];
  std::chrono::milliseconds limit(std::stoll(argv[4]));
  auto rt = nolt::async::Runtime::start();
  if (!rt) return 1;
  std::string line = (*rt)->block_on([&]() -> boost::asio::awaitable<std::string> {
    if (method == "get-activity") {
      auto r = co_await nolt_local::call_get_activity(argv[2], argv[3], limit);
      co_return r ? show(*r) : show(r.error());
    }
    auto r = co_await nolt_local::call_shutdown_local(argv[2], argv[3], limit);
    co_return r ? std::string("ok") : show(r.error());
  }());
  std::puts(line.c_str());
  return 0;
}
