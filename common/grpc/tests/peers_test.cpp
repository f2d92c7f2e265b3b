// Independent peers against our server: Python's grpcio (gRPC core) as a gRPC client, and raw
// HTTP/2 from hyper-h2 for the protocol cases a gRPC library will not send.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/grpc/tests/echo_service.h"

namespace nolt::grpc {
namespace {

struct PeerRun {
  int status;
  std::string output;
};

// Runs a peer script from tests/peers with Debian's Python, which has the grpc and h2 modules.
PeerRun run_peer(const std::string& script, const std::string& args) {
  std::string cmd =
      fmt::format("cd {} && /usr/bin/python3 {} {} 2>&1", NOLT_GRPC_TEST_SCRIPTS, script, args);
  FILE* p = popen(cmd.c_str(), "r");
  PeerRun run{-1, {}};
  if (!p) return run;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
  run.status = pclose(p);
  return run;
}

TEST(PythonPeers, GrpcioClientOverTcpAndUnix) {
  test::EchoServer server;
  PeerRun run = run_peer("grpcio_client.py",
                         fmt::format("127.0.0.1:{} unix:{}", server.port(), server.unix_path()));
  EXPECT_EQ(run.status, 0) << run.output;
  // Two deadlines and two cancels ended their Hang operations.
  EXPECT_TRUE(server.probe().wait_for(server.probe().hang_cancelled, 4));
}

TEST(PythonPeers, RawHttp2Cases) {
  test::EchoServer server;
  PeerRun run = run_peer("h2_raw.py", std::to_string(server.port()));
  EXPECT_EQ(run.status, 0) << run.output;
  // The grpc-timeout case and the reset case.
  EXPECT_TRUE(server.probe().wait_for(server.probe().hang_cancelled, 2));
}

}  // namespace
}  // namespace nolt::grpc
