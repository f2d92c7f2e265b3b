/*
 * Handles uploads and downloads of media objects. An upload streams through two alternating
 * buffers into the hash and the store at once, and gets its name from the digest only after the
 * last byte. A download decodes and checks the key, reads from the store and turns the outcome
 * into a status and headers. Its body is a DownloadBody that owns the object stream, so sending
 * goes on after the handler has returned.
 */
#include "nolt-server/src/cdn/routes.h"

#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/core/hex.h"
#include "common/core/log.h"
#include "common/core/sha256.h"
#include "common/core/utf8.h"
#include "nolt-server/src/cdn/keys.h"
#include "nolt-server/src/cdn/range.h"

namespace nolt_server::cdn {

namespace asio = boost::asio;

using boost::beast::http::status;
using http_transport::Response;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "nolt_server::cdn";

// Upload bodies are hashed and stored in pieces of this size as they arrive.
constexpr size_t kUploadPieceBytes = 1 << 20;

// The announced body length, as a reservation for a body held in memory.
size_t announced_length(const http_transport::Request& request) {
  auto text = request.header(bhttp::field::content_length);
  size_t n = 0;
  // A missing, malformed or overflowing length gives 0. The value is only a hint for the
  // reservation, and the limit below keeps a large announced length from reserving more than a
  // body may hold.
  if (!text || std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc()) {
    return 0;
  }
  return std::min(n, http_transport::kMediaBodyLimit);
}

// Fills `piece` from the body: fewer bytes only at its end.
asio::awaitable<std::expected<size_t, http_transport::BodyError>> fill_piece(
    http_transport::Request& request, std::span<char> piece) {
  size_t filled = 0;
  // One read may return less than asked, so it repeats until the piece is full or a read gives 0.
  // The upload loop depends on this: it takes a short piece as the end of the body.
  while (filled < piece.size()) {
    NOLT_CO_LET(n, request.read_body_some(piece.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  co_return filled;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // decode moves i past the character it read, which is what ends this loop.
    if (nolt::utf8::decode(s, i) < 0) return false;
  }
  return true;
}

// The object's bytes as the answer's body; holds the download's work guard until the body ends
// or is dropped. A failing read is logged here and ends the body short of its length.
class DownloadBody final : public http_transport::BodyStream {
 public:
  DownloadBody(std::unique_ptr<cdn_store::ObjectStream> object, uint64_t length, std::string key,
               std::optional<local::WorkGuard> work)
      : object_(std::move(object)), length_(length), key_(std::move(key)), work_(std::move(work)) {}

  std::optional<uint64_t> size() const override { return length_; }

  // When the object is backed by a file, its descriptor and span are offered for direct sending,
  // and file_range_ended reports the outcome. Otherwise the body is pulled through next().
  std::optional<FileRange> file_range() override {
    auto span = object_->file_span();
    if (!span) return std::nullopt;
    return FileRange{span->fd, span->offset, span->length};
  }
  void file_range_ended(const nolt::Result<void>& outcome) override {
    if (!outcome) {
      NOLT_LOG(warn, kTarget, "CDN read failed mid-body", {"key", key_},
               {"error", outcome.error().to_string()});
    }
    // Released on success and failure alike, since nothing more of the file will be sent.
    work_.reset();
  }

  asio::awaitable<nolt::Result<std::optional<std::string>>> next() override {
    auto piece = co_await object_->next();
    if (!piece) {
      NOLT_LOG(warn, kTarget, "CDN read failed mid-body", {"key", key_},
               {"error", piece.error().to_string()});
      work_.reset();
    } else if (!*piece) {
      // An empty optional marks the end of the object, so the work guard goes now and not when the
      // response is destroyed.
      work_.reset();
    }
    co_return piece;
  }

 private:
  std::unique_ptr<cdn_store::ObjectStream> object_;
  uint64_t length_;
  std::string key_;
  std::optional<local::WorkGuard> work_;
};

}  // namespace

// Decodes once: "%41" becomes "A" (4 * 16 + 1 = 65) and "%2541" becomes "%41". A "%" without two
// hex digits after it stays as it is, and "+" is not turned into a space. UTF-8 is checked on the
// decoded bytes, because escapes can form invalid sequences.
std::optional<std::string> decode_path_segment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && nolt::hex_value(raw[i + 1]) >= 0 &&
        nolt::hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(nolt::hex_value(raw[i + 1]) * 16 + nolt::hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

CdnRoutes::CdnRoutes(std::shared_ptr<const cdn_store::CdnStore> store,
                     local::ActivityTrackerRef tracker)
    : store_(std::move(store)), tracker_(std::move(tracker)) {}

asio::awaitable<http_transport::Response> CdnRoutes::upload_cdn_object(
    http_transport::Request& request) {
  std::string extension = upload_extension(request.header("x-extension"));
  bool allowed = is_allowed_extension(extension);
  // Stays null for a refused extension; each later use lies behind the allowed check.
  std::unique_ptr<cdn_store::ObjectUpload> upload;
  if (allowed) upload = co_await store_->begin_upload(announced_length(request));

  // The body is hashed and handed to the store piece by piece as it arrives: while one piece is
  // written on the blocking pool, it is hashed and the next one is read into the other buffer.
  // A refused extension still reads the body (unhashed), so a body over the limit is answered
  // 413 first; a failed store write goes on hashing, so the failure is reported under the
  // object's key.
  nolt::Sha256 sha;
  std::optional<nolt::Error> store_error;
  // Plain new[] leaves the 2 MiB uninitialized. Only the filled part of a piece is ever read, so
  // zeroing would be wasted work.
  std::unique_ptr<char[]> buffers(new char[2 * kUploadPieceBytes]);
  std::span<char> pieces[2] = {{buffers.get(), kUploadPieceBytes},
                               {buffers.get() + kUploadPieceBytes, kUploadPieceBytes}};
  auto filled = co_await fill_piece(request, pieces[0]);
  // at flips between 0 and 1: pieces[at] is being hashed and stored while the other buffer is
  // filled.
  for (int at = 0;; at ^= 1) {
    // Also catches a failed read of the next piece from the round before. Leaving here drops the
    // upload without calling store().
    if (!filled) co_return http_transport::body_error_answer(filled.error());
    // A body of 2.5 MiB takes three rounds. One of exactly 1 MiB takes two, the second with an
    // empty piece, because a full piece can't tell whether more follows.
    bool more = *filled == kUploadPieceBytes;
    std::string_view bytes(pieces[at].data(), *filled);
    // Captures by reference, so it must be awaited within this round, while bytes, more and at
    // still hold their values.
    auto hash_and_read_next =
        [&]() -> asio::awaitable<std::expected<size_t, http_transport::BodyError>> {
      if (allowed) sha.update(bytes);
      if (!more) co_return 0;
      co_return co_await fill_piece(request, pieces[at ^ 1]);
    };
    if (!allowed || store_error) {
      filled = co_await hash_and_read_next();
    } else {
      // Waits for both sides. Errors come back as values, so a failed append does not cancel the
      // read, and the buffer is not reused until the append has finished with it.
      auto [appended, next] = co_await (upload->append(bytes) && hash_and_read_next());
      if (!appended) store_error = std::move(appended).error();
      filled = std::move(next);
    }
    // After a short piece no read was made, so no body error can be lost by leaving here.
    if (!more) break;
  }
  // Answered only now, once the whole body has been read.
  if (!allowed) {
    co_return http_transport::Response::text(status::bad_request,
                                             fmt::format("Unsupported extension: {}", extension));
  }

  // The same bytes with the same extension give the same key, while "jpg" and "jpeg" give two keys
  // for equal content.
  std::string key = fmt::format("{}.{}", sha.finish_hex(), extension);
  // The object is stored under its key only if each append succeeded. The lambda is awaited in the
  // same expression, so its captures stay alive while it runs.
  nolt::Result<void> stored = co_await [&]() -> asio::awaitable<nolt::Result<void>> {
    if (store_error) co_return std::unexpected(std::move(*store_error));
    co_return co_await upload->store(key);
  }();
  if (!stored) {
    std::string error = stored.error().to_string();
    NOLT_LOG(warn, kTarget, "CDN upload failed", {"key", key}, {"error", error});
    co_return http_transport::Response::text(status::internal_server_error, error);
  }
  // The key is hex digits, "." and an allow-listed extension: nothing in it needs escaping.
  http_transport::Response res = http_transport::Response::empty(status::ok);
  res.headers.set(bhttp::field::content_type, "application/json");
  res.body = fmt::format("{{\"resource_id\":\"{}\"}}", key);
  co_return res;
}

// Differs from the private variant only in the Cache-Control value; key checks and answers are the
// same.
asio::awaitable<http_transport::Response> CdnRoutes::serve_cdn_public(
    http_transport::Request& request, std::string_view key) {
  co_return co_await serve(request, key, kPublicCacheControl);
}

asio::awaitable<http_transport::Response> CdnRoutes::serve_cdn_private(
    http_transport::Request& request, std::string_view key) {
  co_return co_await serve(request, key, kPrivateCacheControl);
}

asio::awaitable<http_transport::Response> CdnRoutes::serve(http_transport::Request& request,
                                                           std::string_view raw_key,
                                                           std::string_view cache_control) {
  // The key is checked in its decoded form, the same string that is handed to the store, so
  // escapes can't slip other characters past the check.
  auto decoded = decode_path_segment(raw_key);
  if (!decoded) {
    co_return http_transport::Response::text(status::bad_request,
                                             "Invalid URL: the key is not percent-encoded UTF-8");
  }
  std::string key = std::move(*decoded);
  if (!is_valid_cdn_key(key))
    co_return http_transport::Response::text(status::bad_request, "Invalid key format");

  bool head = request.head.method() == bhttp::verb::head;
  // For HEAD is_get is false, so the range is empty and the answer describes the whole object with
  // 200.
  auto range = parse_byte_range({.is_get = request.head.method() == bhttp::verb::get,
                                 .has_if_range = request.header(bhttp::field::if_range).has_value(),
                                 .range = request.header(bhttp::field::range)});
  // Only a starting value; one of the two branches below replaces it.
  nolt::Result<cdn_store::CdnRead> read = nolt::fail("");
  if (head) {
    read = co_await store_->head_object(key);
  } else {
    read = co_await store_->get_object(key, range);
  }
  if (!read) {
    std::string error = read.error().to_string();
    NOLT_LOG(warn, kTarget, "CDN read failed", {"key", key}, {"error", error});
    co_return http_transport::Response::text(status::internal_server_error, error);
  }
  if (std::holds_alternative<cdn_store::NotFound>(*read)) {
    co_return http_transport::Response::text(status::not_found, "Not found");
  }
  if (const auto* outside = std::get_if<cdn_store::Unsatisfiable>(&*read)) {
    http_transport::Response res = http_transport::Response::empty(status::range_not_satisfiable);
    res.headers.set(bhttp::field::content_range, fmt::format("bytes */{}", outside->size));
    res.headers.set(bhttp::field::accept_ranges, "bytes");
    res.headers.set(bhttp::field::cache_control, cache_control);
    co_return res;
  }
  auto& found = std::get<cdn_store::Found>(*read);
  // With a length of 0 there is no last byte to name, and start + length - 1 would fall before
  // start, so an empty result is answered with 200 and no Content-Range.
  bool partial = range.has_value() && found.length > 0;
  http_transport::Response res =
      http_transport::Response::empty(partial ? status::partial_content : status::ok);
  res.headers.set(bhttp::field::content_type, key_content_type(key));
  res.headers.set(bhttp::field::accept_ranges, "bytes");
  res.headers.set(bhttp::field::cache_control, cache_control);
  if (partial) {
    // Turns start and length back into the header's inclusive form: start 0 and length 500 of 2000
    // give "bytes 0-499/2000".
    res.headers.set(
        bhttp::field::content_range,
        fmt::format("bytes {}-{}/{}", found.start, found.start + found.length - 1, found.size));
  }
  // begin_work is called only for a found object, and its guard moves into the body, so the
  // download counts as work until the body ends, not just until this handler returns.
  res.body = std::make_shared<DownloadBody>(std::move(found.body), found.length, key,
                                            tracker_->begin_work());
  co_return res;
}

}  // namespace nolt_server::cdn
