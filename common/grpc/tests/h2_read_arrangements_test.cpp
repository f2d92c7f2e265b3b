// The server session's reads under arrangements of the input chosen byte for byte. The test
// writes the client's side of a connection by hand, one piece at a time, and runs the session
// (on the test's thread) only between pieces, until it has nothing left to do: every read the
// session makes sees exactly the pieces written so far, so where a read ends (inside a DATA
// payload, at its end, inside a frame header) is the case's choice, not the kernel's.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/grpc/call.h"
#include "common/grpc/h2_server.h"
#include "common/testing/ports.h"

namespace nolt::grpc {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kHeader = 9;  // an HTTP/2 frame header
constexpr std::size_t kRest = ~std::size_t{0};

// What the handler of one request read.
struct Received {
  std::vector<std::string> messages;
  std::size_t read = 0;  // messages the handler has taken so far
  bool ended = false;    // the body ended between two messages
  std::string failure;
  // The most bytes of messages that lie back to back (behind their prefixes) in the buffers kept.
  std::size_t most_together = 0;
};
using Log = std::map<std::string, Received>;

// The handler copies each message out at once, or keeps the buffers it was handed until the
// body is over, as a handler that works on a message while the next arrive does: the memory
// under a buffer it still holds must not be reused for later bytes. One that lags keeps them
// too, but reads only once all the input is in, so the whole body waits for it.
enum class Handler { copies, keeps, lags };

asio::awaitable<void> record(std::shared_ptr<HttpExchange> exchange, std::shared_ptr<Log> log,
                             Handler handler, std::shared_ptr<asio::steady_timer> gate) {
  Received& r = (*log)[exchange->head().target];
  GrpcCall call(exchange, Wire::native, co_await asio::this_coro::executor);
  if (handler == Handler::lags) co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  std::vector<Buffer> kept;
  for (;;) {
    auto m = co_await call.read_message(16 * kMiB);
    if (!m) {
      r.failure = fmt::format("{}", m.error());
      break;
    }
    if (!*m) {
      r.ended = true;
      break;
    }
    ++r.read;
    if (handler != Handler::copies) {
      kept.push_back(std::move(**m));
    } else {
      r.messages.emplace_back(reinterpret_cast<const char*>((*m)->data()), (*m)->size());
    }
  }
  std::size_t together = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const bool behind = i > 0 && kept[i].data() == kept[i - 1].data() + kept[i - 1].size() + 5;
    together = (behind ? together : 0) + kept[i].size();
    r.most_together = std::max(r.most_together, together);
    r.messages.emplace_back(kept[i].view());
  }
  co_await call.finish(Status());
}

// A payload no shifted or misplaced run of bytes matches: the byte at k depends on k, on k / 251
// and on which message of which stream it is.
std::string pattern(int stream, std::size_t message, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k)
    s[k] = static_cast<char>(k * 131 + k / 251 + message * 29 + stream * 71);
  return s;
}

std::string frame_header(std::size_t length, std::uint8_t type, std::uint8_t flags, int stream) {
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length),       static_cast<char>(type),
          static_cast<char>(flags),        static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
}

// An HPACK literal without indexing, name and value as they are (all shorter than 127 bytes).
std::string literal(std::string_view name, std::string_view value) {
  std::string s = {0, static_cast<char>(name.size())};
  s += name;
  s += static_cast<char>(value.size());
  s += value;
  return s;
}

std::string path_of(int stream) {
  return "/test/" + std::to_string(stream);
}

struct Frame {
  enum Kind { headers, data, ping } kind;
  int stream = 0;
  // DATA: this many bytes of the stream's body (kRest: what is left), behind a pad length byte
  // and followed by `pad` bytes of padding when `padded`. The frame that takes the last body
  // byte ends the stream.
  std::size_t length = 0;
  bool padded = false;
  std::size_t pad = 0;
};
Frame headers(int stream) {
  return {Frame::headers, stream};
}
Frame data(int stream, std::size_t length = kRest) {
  return {Frame::data, stream, length};
}
Frame padded(int stream, std::size_t length, std::size_t pad) {
  return {Frame::data, stream, length, true, pad};
}
Frame ping() {
  return {Frame::ping};
}

// A piece of the input ends `at` bytes into frame `frame` (its header counted), or where the
// frames start (frame -1, at 0).
struct Cut {
  int frame;
  std::size_t at;
};

struct Case {
  const char* name;
  std::map<int, std::vector<std::size_t>> messages;  // of each stream, their sizes
  std::vector<Frame> frames;
  std::vector<Cut> cuts;  // in order; the last piece is all that is left
  // A handler that lags finds its messages in blocks of a few of them, at most this many bytes
  // of messages back to back (0: any), not in one block of the whole body that each new block
  // had to copy again.
  std::size_t most_together = 0;
};

// The client's input: the preface, SETTINGS and the ACK of the server's (so that frames of up
// to the server's maximum size are accepted), then the case's frames; `starts` holds where each
// frame begins.
struct Input {
  std::string bytes;
  std::size_t frames_start = 0;
  std::vector<std::size_t> starts;
};

Input build(const Case& c) {
  Input in;
  in.bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  in.bytes += frame_header(0, NGHTTP2_SETTINGS, 0, 0);
  in.bytes += frame_header(0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0);
  in.frames_start = in.bytes.size();
  std::map<int, std::string> body;
  std::map<int, std::size_t> sent;
  for (const auto& [stream, sizes] : c.messages) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::size_t n = sizes[i];
      body[stream] += {'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
      body[stream] += pattern(stream, i, n);
    }
  }
  for (const Frame& f : c.frames) {
    in.starts.push_back(in.bytes.size());
    switch (f.kind) {
      case Frame::headers: {
        std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                            literal(":authority", "test") + literal(":path", path_of(f.stream)) +
                            literal("content-type", "application/grpc") + literal("te", "trailers");
        in.bytes += frame_header(block.size(), NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, f.stream);
        in.bytes += block;
        break;
      }
      case Frame::data: {
        const std::string& all = body[f.stream];
        std::size_t& at = sent[f.stream];
        const std::size_t n = std::min(f.length, all.size() - at);
        std::uint8_t flags = at + n == all.size() ? NGHTTP2_FLAG_END_STREAM : 0;
        if (f.padded) flags |= NGHTTP2_FLAG_PADDED;
        in.bytes += frame_header(n + (f.padded ? 1 + f.pad : 0), NGHTTP2_DATA, flags, f.stream);
        if (f.padded) in.bytes += static_cast<char>(f.pad);
        in.bytes.append(all, at, n);
        if (f.padded) in.bytes.append(f.pad, '\0');
        at += n;
        break;
      }
      case Frame::ping:
        in.bytes += frame_header(8, NGHTTP2_PING, 0, 0);
        in.bytes += "pingpong";
        break;
    }
  }
  for (const auto& [stream, all] : body) {
    EXPECT_EQ(sent[stream], all.size()) << "the frames leave body bytes of stream " << stream;
  }
  return in;
}

// The two ends of a connected pair: a Unix socket pair, or a TCP connection on loopback (whose
// reads wait for the low-water mark the session sets, which a Unix socket's do not).
enum class Transport { unix_pair, tcp };
struct Ends {
  int client = -1, server = -1;
  int family = AF_UNIX;
};
Ends connected(Transport transport) {
  if (transport == Transport::unix_pair) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {fds[0], fds[1], AF_UNIX};
  }
  const UniqueFd listener = nolt::testing::bound_loopback_socket(0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nolt::testing::port_of(listener));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int server = ::accept(listener.get(), nullptr, nullptr);
  const int one = 1;
  for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, server, AF_INET};
}

// A server session on one end of a connected pair, run from the test's thread.
class Connection {
 public:
  Connection(std::shared_ptr<Log> log, Handler kind, Transport transport = Transport::unix_pair)
      : gate_(std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max())) {
    const Ends ends = connected(transport);
    const int fds[2] = {ends.client, ends.server};
    client_ = fds[0];
    tcp_ = transport == Transport::tcp;
    // Room for the largest piece a case writes at once, and for all the server answers.
    const int room = static_cast<int>(4 * kMiB);
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK);
    Socket socket(
        asio::make_strand(io_),
        asio::generic::stream_protocol(ends.family, ends.family == AF_UNIX ? 0 : IPPROTO_TCP),
        fds[1]);
    auto handler = std::make_shared<const ExchangeHandler>(
        [log, kind, gate = gate_](std::shared_ptr<HttpExchange> exchange) {
          return record(std::move(exchange), log, kind, gate);
        });
    serve_http2(std::move(socket), H2Settings{}, std::move(handler), CallExtensions{});
    settle();
  }
  ~Connection() {
    ::close(client_);
    settle();
  }

  // Writes the piece whole (the socket holds it all), then lets the server take it. False when
  // the socket did not take it all (the server closed the connection).
  bool write(std::string_view piece) {
    const ssize_t n = ::send(client_, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(piece.size())) {
      ADD_FAILURE() << "the socket took " << n << " of " << piece.size()
                    << " bytes: " << (n < 0 ? std::strerror(errno) : "full");
      return false;
    }
    if (tcp_) await_acknowledged();
    settle();
    return true;
  }

  // Lets lagging handlers read.
  void open_gate() {
    gate_->cancel();
    settle();
  }

 private:
  // Over TCP, send() may return before the segments reach the server's socket (the receive
  // side can run later, in the kernel's softirq thread): once the peer has acknowledged every
  // byte, all of them wait there.
  void await_acknowledged() {
    for (int i = 0; i < 5000; ++i) {
      int unacknowledged = 0;
      if (::ioctl(client_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return;
      ::usleep(1000);
    }
    ADD_FAILURE() << "the server's side did not acknowledge the piece";
  }

  // Runs the server until it waits for input, and drops what it sent.
  void settle() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) break;
    }
    char sink[64 << 10];
    while (::read(client_, sink, sizeof sink) > 0) {
    }
  }

  asio::io_context io_;
  std::shared_ptr<asio::steady_timer> gate_;
  int client_ = -1;
  bool tcp_ = false;
};

// Where the first difference is, for a message too long to print.
std::string difference(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return fmt::format("{} bytes, not {}", got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (got[k] != want[k]) return fmt::format("differs from byte {} on", k);
  }
  return {};
}

// Every stream's body ended, and its messages are the case's, byte for byte.
void expect_whole(const Case& c, Log& log, Handler handler) {
  for (const auto& [stream, sizes] : c.messages) {
    SCOPED_TRACE(fmt::format("stream {}", stream));
    const Received& r = log[path_of(stream)];
    EXPECT_EQ(r.failure, "");
    EXPECT_TRUE(r.ended);
    ASSERT_EQ(r.messages.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(difference(r.messages[i], pattern(stream, i, sizes[i])), "") << "message " << i;
    if (handler == Handler::lags && c.most_together > 0) {
      EXPECT_LE(r.most_together, c.most_together);
    }
  }
}

void run_case(const Case& c, Handler handler) {
  SCOPED_TRACE(fmt::format("{}, the handler {}", c.name,
                           handler == Handler::copies  ? "copies"
                           : handler == Handler::keeps ? "keeps the buffers"
                                                       : "lags"));
  const Input in = build(c);
  auto log = std::make_shared<Log>();
  std::vector<std::size_t> ends;
  for (const Cut& cut : c.cuts)
    ends.push_back(cut.frame < 0 ? in.frames_start : in.starts.at(cut.frame) + cut.at);
  ends.push_back(in.bytes.size());
  ASSERT_TRUE(std::is_sorted(ends.begin(), ends.end())) << "cuts out of order";
  {
    Connection conn(log, handler);
    std::size_t from = 0;
    for (std::size_t to : ends) {
      if (!conn.write(std::string_view(in.bytes).substr(from, to - from))) break;
      from = to;
    }
    conn.open_gate();
  }
  expect_whole(c, *log, handler);
}

// The payload of a DATA frame of 64 KiB or more is read straight into its stream's block:
// after a read that ended inside such a payload, the rest of it; after one that ended with it,
// the next frame header into the read buffer and what follows into the block. Bytes that then
// are not where they belong (another frame came, a padded one, another stream's, the reader
// took some) are moved or copied. A stream that outgrows its block may move to one a stream
// left before, but never to one a buffer the handler keeps still points into.
TEST(H2ReadArrangements, EveryMessageArrivesWhole) {
  const std::vector<Case> cases = {
      {"one large frame, its rest in one piece",
       {{1, {700 * kKiB}}},
       {headers(1), data(1)},
       {{-1, 0}, {1, kHeader + 5}}},
      {"one large frame, cut inside its payload",
       {{1, {1 * kMiB - 5}}},
       {headers(1), data(1)},
       {{1, kHeader + 2},
        {1, kHeader + 300 * kKiB},
        {1, kHeader + 301 * kKiB},
        {1, kHeader + 700 * kKiB},
        {1, kHeader + 1 * kMiB - 30 * kKiB}}},
      {"frames back to back, their rest with the next frame's header",
       {{1, {600 * kKiB, 900 * kKiB}}},
       {headers(1), data(1, 600 * kKiB + 5), data(1, 300 * kKiB), data(1)},
       {{1, kHeader + 100 * kKiB}, {2, kHeader + 50 * kKiB}, {3, 4}}},
      {"a piece ends inside a frame header",
       {{1, {2 * kMiB}}},
       {headers(1), data(1, 700 * kKiB), data(1, 700 * kKiB), data(1)},
       {{1, kHeader + 100 * kKiB}, {2, 3}, {2, 8}, {2, kHeader + 200 * kKiB}, {3, 1}}},
      {"several frames in one piece behind a large one",
       {{1, {3 * kMiB}}},
       {headers(1), data(1, 1 * kMiB), data(1, 100), data(1, 1 * kMiB), data(1, 70 * kKiB),
        data(1)},
       {{1, kHeader + 200 * kKiB}}},
      {"several messages in one frame",
       {{1, {100 * kKiB, 3, 200 * kKiB, 70 * kKiB, 1, 300 * kKiB}}},
       {headers(1), data(1, 1 * kMiB)},
       {{1, kHeader + 1}, {1, kHeader + 150 * kKiB}}},
      {"one message over several frames",
       {{1, {(3 * kMiB) - 7}}},
       {headers(1), data(1, 1 * kMiB), data(1, 1 * kMiB), data(1)},
       {{1, kHeader + 5}, {1, kHeader + 512 * kKiB}, {2, kHeader + 512 * kKiB}}},
      {"padded frames among large ones",
       {{1, {400 * kKiB, 500 * kKiB, 300 * kKiB}}},
       {headers(1), data(1, 300 * kKiB), padded(1, 200 * kKiB, 255), data(1, 300 * kKiB),
        padded(1, 100 * kKiB, 0), data(1, 200 * kKiB), padded(1, kRest, 17)},
       {{1, kHeader + 100 * kKiB}, {3, kHeader + 100 * kKiB}}},
      {"two streams interleaved",
       {{1, {500 * kKiB, 700 * kKiB}}, {3, {300 * kKiB, 800 * kKiB}}},
       {headers(1), headers(3), data(1, 300 * kKiB), data(3, 300 * kKiB), data(1, 300 * kKiB),
        data(3, 400 * kKiB), data(1, 100 * kKiB), data(1), data(3)},
       {{2, kHeader + 100 * kKiB}, {4, kHeader + 200 * kKiB}}},
      {"a stream starts between another's large frames",
       {{1, {900 * kKiB}}, {3, {200 * kKiB}}},
       {headers(1), data(1, 400 * kKiB), headers(3), data(1, 300 * kKiB), data(3), data(1)},
       {{1, kHeader + 100 * kKiB}}},
      {"a stream outgrows its block again and again",
       {{1, std::vector<std::size_t>(14, 300 * kKiB)}},
       {headers(1), data(1, 1 * kMiB), data(1, 1 * kMiB), data(1, 1 * kMiB), data(1, 700 * kKiB),
        data(1)},
       {{1, kHeader + 200 * kKiB}, {2, kHeader + 900 * kKiB}, {4, kHeader + 100 * kKiB}}},
      {"small frames between large ones",
       {{1, {120 * kKiB, 10, 600 * kKiB}}},
       {headers(1), data(1, 100 * kKiB), ping(), data(1, 30 * kKiB), data(1, 5), ping(),
        data(1, 200 * kKiB), data(1, 8), data(1, 300 * kKiB), ping(), data(1)},
       {{1, kHeader + 20 * kKiB}, {6, kHeader + 80 * kKiB}}},
      {"many small messages ahead of their reader",
       {{1, std::vector<std::size_t>(90, 35 * kKiB)}},
       {headers(1), data(1, 16 * kKiB), data(1, 700 * kKiB), data(1, 16 * kKiB), data(1, 1 * kMiB),
        data(1, 1 * kMiB), data(1)},
       {{1, kHeader + 8 * kKiB}, {3, kHeader + 3 * kKiB}, {4, kHeader + 500 * kKiB}},
       1 * kMiB},
  };
  for (const Case& c : cases) {
    for (Handler handler : {Handler::copies, Handler::keeps, Handler::lags}) run_case(c, handler);
  }
}

// Inside a large DATA payload, a read over TCP waits until the rest of the payload is in, or as
// much of it as a waiting reader lacks. A reader that starts to wait while such a read is out
// lowers the mark, so a message that ends inside the frame reaches it before the frame's rest
// has come, whether the reader waits for the rest of the message's prefix or of its body.
TEST(H2ReadArrangements, AMessageEndingInsideALargeFrameIsReadBeforeTheFrameEnds) {
  const Case c = {
      "two messages in one frame", {{1, {100 * kKiB, 800 * kKiB}}}, {headers(1), data(1)}, {}};
  const Input in = build(c);
  const std::size_t payload = in.starts.at(1) + kHeader;
  // The second piece holds the first message whole and the start of the second.
  const std::size_t second_end = payload + 5 + 100 * kKiB + 50 * kKiB;
  for (std::size_t first_piece : {std::size_t{3}, 20 * kKiB}) {
    SCOPED_TRACE(fmt::format("{} bytes of the payload first", first_piece));
    auto log = std::make_shared<Log>();
    {
      Connection conn(log, Handler::lags, Transport::tcp);
      const std::string_view bytes(in.bytes);
      ASSERT_TRUE(conn.write(bytes.substr(0, payload + first_piece)));
      ASSERT_TRUE(
          conn.write(bytes.substr(payload + first_piece, second_end - payload - first_piece)));
      conn.open_gate();
      EXPECT_EQ((*log)[path_of(1)].read, 1u);
      ASSERT_TRUE(conn.write(bytes.substr(second_end)));
    }
    expect_whole(c, *log, Handler::lags);
  }
}

}  // namespace
}  // namespace nolt::grpc
