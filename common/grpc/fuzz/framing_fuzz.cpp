// Fuzz target of the request framing: a request body, delivered in chunks of a size the input
// picks, is cut into messages by GrpcCall::read_message, natively or as gRPC-web text. The
// native cut is checked against a plain walk over the prefixes: the same messages in order, then
// the end between messages, or a refusal where a prefix is refused or the body ends inside a
// message; nothing is read after a refusal.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/grpc/call.h"
#include "common/grpc/framing.h"

namespace {

namespace asio = boost::asio;
using namespace nolt::grpc;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "framing fuzz: %s\n", what);
  std::abort();
}

// A request body handed out `chunk` bytes at a time (more when a read needs more).
class BodyExchange final : public HttpExchange {
 public:
  BodyExchange(std::string_view body, std::size_t chunk) : body_(body), chunk_(chunk) {}

  asio::awaitable<nolt::StatusResult<std::size_t>> read(std::span<std::uint8_t> dst,
                                                        std::size_t min) override {
    const std::size_t n = std::min({dst.size(), body_.size() - pos_, std::max(min, chunk_)});
    if (n > 0) std::memcpy(dst.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  const Metadata& request_trailers() const override { return trailers_; }
  asio::awaitable<bool> send_head(int, Metadata, bool) override { co_return false; }
  asio::awaitable<bool> send_data(Buffer) override { co_return false; }
  asio::awaitable<bool> send_trailers(Metadata) override { co_return false; }
  asio::awaitable<bool> end() override { co_return false; }

 private:
  std::string_view body_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  Metadata trailers_;
};

// What read_message must answer, message by message; nullopt for the end, a refusal last.
struct Expected {
  std::vector<std::string_view> messages;
  bool refused = false;
};

Expected walk(std::string_view body, std::size_t limit) {
  Expected e;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body.size() - pos < kFramePrefix) return {e.messages, true};
    const auto* prefix = reinterpret_cast<const std::uint8_t*>(body.data() + pos);
    if (check_prefix(prefix, limit, Direction::request)) return {e.messages, true};
    const std::size_t length = get_length(prefix);
    pos += kFramePrefix;
    if (body.size() - pos < length) return {e.messages, true};
    e.messages.push_back(body.substr(pos, length));
    pos += length;
  }
  return e;
}

// Reads messages until the body ends or one is refused.
asio::awaitable<void> read_all(GrpcCall& call, std::size_t limit, std::vector<std::string>& got,
                               bool& refused) {
  for (;;) {
    auto m = co_await call.read_message(limit);
    if (!m) {
      refused = true;
      check(!(co_await call.read_message(limit)).has_value(), "read after a refusal");
      co_return;
    }
    if (!*m) co_return;
    check((*m)->size() <= limit, "message beyond the receive limit");
    got.emplace_back((*m)->view());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool text = data[0] & 1;
  const std::size_t limit = (data[0] & 2) ? kDefaultReceiveLimit : data[0] >> 2;
  const std::size_t chunk = 1 + data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  asio::io_context io;
  auto call = std::make_shared<GrpcCall>(std::make_shared<BodyExchange>(body, chunk),
                                         text ? Wire::web_text : Wire::native, io.get_executor());
  std::vector<std::string> got;
  bool refused = false;
  asio::co_spawn(io, read_all(*call, limit, got, refused), asio::detached);
  io.run();

  if (!text) {
    const Expected e = walk(body, limit);
    check(refused == e.refused, "refusal differs from the prefixes");
    check(got.size() == e.messages.size(), "message count differs from the prefixes");
    for (std::size_t i = 0; i < got.size(); ++i)
      check(got[i] == e.messages[i], "message differs from the prefixes");
  }
  return 0;
}
