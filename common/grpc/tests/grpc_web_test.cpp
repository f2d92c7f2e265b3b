// The hosted listener's browser side, with curl as the peer: HTTP/1.1 and HTTP/2 on one port,
// gRPC-web in binary and text form, the cross-origin layer, and the 405 and 400 refusals.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/grpc/base64.h"
#include "common/grpc/client.h"
#include "common/grpc/framing.h"
#include "common/grpc/tests/echo_service.h"
#include "common/grpc/tests/proto/echo.pb.h"
#include "common/testing/run_io.h"

namespace nolt::grpc {
namespace {

namespace asio = boost::asio;

// One parsed curl answer. A status of 0 means no status line was seen, so a failed curl run fails
// the status checks. Lookups need the lower-case name.
struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    // The marker keeps a missing header apart from one that is present with another value, and
    // lets one comparison check for absence.
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class GrpcWeb : public ::testing::Test {
 protected:
  // curl with `args`, the request body from `body` when given.
  Answer curl(const std::string& args, const std::string& path,
              const std::optional<std::string>& body = std::nullopt) {
    // The process id in the names keeps test processes that run side by side apart. Within a
    // process the calls follow one another, and both files are removed after each.
    auto dir = std::filesystem::temp_directory_path();
    std::string body_file = (dir / fmt::format("nolt-web-{}-body", ::getpid())).string();
    std::string out_file = (dir / fmt::format("nolt-web-{}-out", ::getpid())).string();
    std::string data;
    if (body) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before curl opens it.
      std::ofstream(body_file, std::ios::binary) << *body;
      // --data-binary sends the bytes unchanged, newlines included, and makes the request a POST.
      // Without a body the method is GET unless `args` names another.
      data = fmt::format("--data-binary @{}", body_file);
    }
    // The headers go to stdout, which the pipe reads, and the body to a file, so binary content
    // never mixes with the header lines. A shell runs the command, so header values in `args` need
    // their own quotes.
    std::string cmd = fmt::format("curl -s -D - -o {} {} {} http://127.0.0.1:{}{}", out_file, args,
                                  data, server.port(), path);
    FILE* p = popen(cmd.c_str(), "r");
    std::string head;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) head.append(buf, n);
    pclose(p);
    Answer a;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // curl prints one header block per response, interim ones included. A 100 is passed over,
      // and the next status line clears what was collected, so only the final answer's headers
      // remain. For "HTTP/1.1 200 OK" the number is read after the first space and ends at the
      // next.
      if (line.starts_with("HTTP/")) {
        a.status = std::stoi(line.substr(line.find(' ') + 1));
        if (a.status == 100) continue;
        a.headers.clear();
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(c));
        a.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
      }
    }
    // If curl wrote no file, the stream reads as empty and the body is "". Removing an absent file
    // is no error either, so calls without a body need no special case.
    std::ifstream in(out_file, std::ios::binary);
    a.body.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(body_file);
    std::filesystem::remove(out_file);
    return a;
  }

  // The fixture is built anew for each test, so every test has its own server and port.
  test::EchoServer server{/*web=*/true};
};

// The origin these tests expect to be echoed back in access-control-allow-origin.
constexpr const char* kAllowed = "http://127.0.0.1:3000";
// Expected whether or not the origin is allowed, and even when the request names no origin.
constexpr const char* kVary =
    "origin, access-control-request-method, access-control-request-headers";

// The bytes are copied into a string before the temporary buffer under the view is gone.
std::string web_request(const std::string& payload) {
  grpctest::Chunk c;
  c.set_payload(payload);
  return std::string(frame_bytes(c.SerializeAsString()).view());
}

// The frames of a gRPC-web body: (flag, content) each.
std::vector<std::pair<int, std::string>> frames(std::string_view body) {
  std::vector<std::pair<int, std::string>> out;
  while (body.size() >= 5) {
    auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
    // The length follows the flag byte. For the trailers "grpc-status: 0\r\n" it is 16, so that
    // frame takes 21 bytes in all. One to four bytes left at the end are too few for a prefix and
    // fail the check below the loop.
    std::uint32_t n = get_length(p);
    out.emplace_back(p[0], std::string(body.substr(5, n)));
    body.remove_prefix(5 + n);
  }
  EXPECT_TRUE(body.empty()) << "a frame is cut short";
  return out;
}

TEST_F(GrpcWeb, PreflightAnswersEveryOriginAndEchoesOnlyAllowedOnes) {
  for (std::string origin : {std::string(kAllowed), std::string("http://evil.example")}) {
    Answer a = curl(fmt::format("--http1.1 -X OPTIONS -H 'origin: {}' "
                                "-H 'access-control-request-method: POST'",
                                origin),
                    "/nolt.grpctest.Echo/Unary");
    // A foreign origin gets the same 200, methods and headers. Only the missing allow-origin tells
    // the browser to block the call.
    bool allowed = origin == kAllowed;
    EXPECT_EQ(a.status, 200) << origin;
    EXPECT_EQ(a.header("access-control-allow-origin"), allowed ? origin : "<absent>");
    EXPECT_EQ(a.header("access-control-allow-methods"), "POST,OPTIONS");
    EXPECT_EQ(a.header("access-control-allow-headers"), "*");
    EXPECT_EQ(a.header("vary"), kVary);
    EXPECT_FALSE(a.has("access-control-expose-headers"));
    EXPECT_FALSE(a.has("access-control-allow-credentials"));
    EXPECT_FALSE(a.has("access-control-max-age"));
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(GrpcWeb, BinaryAndTextCallsOverHttp1And2) {
  struct Case {
    const char* protocol;
    const char* content_type;
    const char* answer_type;
    bool text;
  };
  // The answer names the +proto form even when the request used the short one, and stays text for
  // text. Prior knowledge makes curl speak HTTP/2 from the first byte, without an upgrade, on the
  // same port.
  const Case cases[] = {
      {"--http1.1", "application/grpc-web", "application/grpc-web+proto", false},
      {"--http1.1", "application/grpc-web+proto", "application/grpc-web+proto", false},
      {"--http1.1", "application/grpc-web-text", "application/grpc-web-text+proto", true},
      {"--http1.1", "application/grpc-web-text+proto", "application/grpc-web-text+proto", true},
      {"--http2-prior-knowledge", "application/grpc-web+proto", "application/grpc-web+proto",
       false},
  };
  for (const Case& c : cases) {
    std::string request = web_request("hello web");
    if (c.text) request = base64_encode(request);
    Answer a = curl(fmt::format("{} -H 'content-type: {}' -H 'origin: {}' -H 'x-grpc-web: 1'",
                                c.protocol, c.content_type, kAllowed),
                    "/nolt.grpctest.Echo/Unary", request);
    // Names the case in the failures of all checks after this line in the same round.
    SCOPED_TRACE(fmt::format("{} {}", c.protocol, c.content_type));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), c.answer_type);
    EXPECT_EQ(a.header("access-control-allow-origin"), kAllowed);
    EXPECT_EQ(a.header("access-control-expose-headers"), "*");
    EXPECT_EQ(a.header("vary"), kVary);
    std::string body = a.body;
    if (c.text) {
      // Each piece is padded on its own: decode piece by piece.
      Base64StreamDecoder d;
      // The buffer is sized by the decoder's bound for this input. The count that feed() returns
      // then cuts it to the real length.
      std::string out(Base64StreamDecoder::decoded_capacity(body.size()), '\0');
      auto n = d.feed(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                      reinterpret_cast<std::uint8_t*>(out.data()));
      // Decoding must succeed and must not stop inside a base64 group. Padding may stand in
      // mid-body: a piece of 16 bytes, for example, ends in "==" before the next piece begins.
      ASSERT_TRUE(n && d.at_boundary()) << body;
      body = out.substr(0, *n);
    }
    auto got = frames(body);
    // One message frame, then the trailers frame. The count is asserted because both are indexed
    // below.
    ASSERT_EQ(got.size(), 2u);
    grpctest::Chunk echoed;
    ASSERT_TRUE(echoed.ParseFromString(got[0].second));
    EXPECT_EQ(echoed.payload(), "hello web");
    EXPECT_EQ(got[1], (std::pair<int, std::string>{0x80, "grpc-status: 0\r\n"}));
  }
}

TEST_F(GrpcWeb, StatusesTravelAsTheTrailersFrame) {
  // A status before any message (here the router's status 12) is still a readable gRPC-web
  // answer: the headers, then the trailers frame as the whole body.
  Answer a = curl("--http1.1 -H 'content-type: application/grpc-web+proto'",
                  "/nolt.grpctest.Echo/NoSuchMethod", web_request(""));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/grpc-web+proto");
  // The status must be in the body only, not in the HTTP headers as well.
  EXPECT_FALSE(a.has("grpc-status"));
  EXPECT_EQ(frames(a.body),
            (std::vector<std::pair<int, std::string>>{{0x80, "grpc-status: 12\r\n"}}));

  grpctest::StatusRequest req;
  req.set_code(9);
  // The percent sign must come back as %25, since grpc-message is percent-encoded.
  req.set_message("gone 100%");
  std::string body(frame_bytes(req.SerializeAsString()).view());
  a = curl("--http1.1 -H 'content-type: application/grpc-web+proto'", "/nolt.grpctest.Echo/Fail",
           body);
  EXPECT_EQ(frames(a.body),
            (std::vector<std::pair<int, std::string>>{
                {0x80, "grpc-status: 9\r\ngrpc-message: gone 100%25\r\nx-status-extra: yes\r\n"}}));
}

TEST_F(GrpcWeb, RefusalsOfTheTranslation) {
  struct Case {
    const char* args;
    int status;
  };
  // A gRPC-web content type with a method other than POST gives 405. An HTTP/1.1 request that is
  // not gRPC-web gives 400, native gRPC included, as that needs HTTP/2.
  const Case cases[] = {
      {"--http1.1 -X GET -H 'content-type: application/grpc-web+proto'", 405},
      {"--http1.1 -X PUT -H 'content-type: application/grpc-web-text'", 405},
      {"--http1.1 -X GET", 400},
      {"--http1.1 -X POST -H 'content-type: application/grpc'", 400},
  };
  for (const Case& c : cases) {
    Answer a = curl(fmt::format("{} -H 'origin: {}'", c.args, kAllowed), "/");
    EXPECT_EQ(a.status, c.status) << c.args;
    // Refusals carry the cross-origin headers too. Without them a browser would hide the status
    // from the page.
    EXPECT_EQ(a.header("access-control-allow-origin"), kAllowed) << c.args;
    EXPECT_EQ(a.header("vary"), kVary) << c.args;
    EXPECT_EQ(a.body, "") << c.args;
  }
}

TEST_F(GrpcWeb, NativeCallsOnTheSamePortGetTheCrossOriginHeaders) {
  // The client runs on the server's own io_context, whose threads drive both sides while the test
  // thread waits.
  auto conn = nolt::testing::wait_on(
      server.io(), ClientConnection::connect(server.io().get_executor(),
                                             TcpEndpoint{"127.0.0.1", server.port()}));
  ASSERT_TRUE(conn);
  CallOptions options;
  options.path = "/nolt.grpctest.Echo/Unary";
  // The connection and the options are parameters, so the coroutine's frame holds them across its
  // suspensions.
  auto work = [](std::shared_ptr<ClientConnection> c,
                 CallOptions o) -> asio::awaitable<std::pair<Status, Metadata>> {
    auto call = co_await c->start_call(std::move(o));
    // An empty message is just its prefix, and is a valid Chunk with no field set.
    co_await call->send_message(frame_bytes(""));
    co_await call->close_send();
    auto m = co_await call->read_message();
    EXPECT_TRUE(m && *m);
    Status s = co_await call->status();
    co_return std::pair{s, call->answer_headers()};
  };
  auto [status, headers] = nolt::testing::wait_on(server.io(), work(*conn, options));
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(*find_header(headers, "vary"), kVary);
  EXPECT_EQ(*find_header(headers, "access-control-expose-headers"), "*");
  // The call sent no origin header, so there is none to echo, while the other two headers are
  // still added.
  EXPECT_EQ(find_header(headers, "access-control-allow-origin"), nullptr);
}

}  // namespace
}  // namespace nolt::grpc
