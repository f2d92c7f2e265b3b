/*
 * Holds a transfer to a byte count known in advance. get_exact compares the stated length, if
 * there is one, and write_exact_body counts what really arrives, which also covers responses that
 * state none. The digest is returned but not compared here; that is left to the caller.
 */
#include "local-runtime/src/install/exact_fetch.h"

#include "local-runtime/src/install/stream_sink.h"

namespace nolt_local::install {

using nolt::Result;

nolt::asio::awaitable<Result<std::unique_ptr<HttpsResponse>>> get_exact(
    const std::string& url, uint64_t size, const HttpsOptions& options) {
  auto response = co_await https_get(url, options);
  if (!response) co_return std::unexpected(std::move(response).error().context("download {}", url));
  if (auto stated = (*response)->content_length(); stated && *stated != size) {
    co_return nolt::fail("download length mismatch before transfer: expected {}, got {}", size,
                         *stated);
  }
  co_return std::move(*response);
}

nolt::asio::awaitable<Result<std::string>> write_exact_body(
    HttpsResponse& body, uint64_t size, int fd, const std::function<void(uint64_t)>& progress) {
  uint64_t count = 0;
  StreamSink sink(fd);
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) {
      if (chunk.error().kind() == nolt::ErrorKind::timeout) {
        co_return nolt::fail("artifact download stalled");
      }
      co_return std::unexpected(std::move(chunk).error().context("read artifact response"));
    }
    // An empty chunk is the end of the body.
    if (chunk->empty()) break;
    uint64_t next = 0;
    if (__builtin_add_overflow(count, chunk->size(), &next)) {
      co_return nolt::fail("artifact download size overflow");
    }
    count = next;
    // The check comes before the push: with size 100 and chunks of 60 and 50, the count reaches
    // 110 and only the first 60 bytes were written.
    if (count > size) co_return nolt::fail("download exceeded expected size {}", size);
    NOLT_CO_TRY(sink.push(*chunk));
    if (progress) progress(count);
  }
  if (count != size) {
    co_return nolt::fail("download length mismatch: expected {}, got {}", size, count);
  }
  co_return sink.finish();
}

}  // namespace nolt_local::install
