/*
 * Stores objects in a bucket over the storage service's HTTP API and reads them back whole, by
 * byte range or as listings of sizes. Uploads go out as one multipart request with their own retry
 * loop and create an object only when none exists; a 412 leads to a lookup that tells a duplicate
 * from a real rejection. Reads share one retrying GET, whose answer becomes a length-checked
 * stream, a size or a listing page. When a range read gives nothing usable, the object's size
 * decides between an unsatisfiable range and a failure. Every request attempt asks the shared
 * token source for its bearer token first.
 */
#include "nolt-server/src/cdn_store/gcs.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/core/log.h"
#include "common/core/unique_fd.h"
#include "common/core/utf8.h"
#include "common/grpc/base64.h"
#include "nolt-server/src/cdn/keys.h"
#include "nolt-server/src/cdn_store/crc32c.h"
#include "nolt-server/src/cdn_store/gcs_errors.h"

namespace nolt_server::cdn_store {

using nolt::Result;
using nolt::http::Headers;
using nolt::http::Response;

namespace {

constexpr const char* kGcsTarget = "nolt_server::cdn_store::gcs";
// Counts requests in total, not retries after the first one.
constexpr int kUploadAttempts = 5;
constexpr size_t kCutBytes = 600;
constexpr size_t kExistenceCutBytes = 300;
constexpr size_t kMaxAnswerText = 1 << 20;
constexpr size_t kMaxMetadataAnswer = 1 << 20;
constexpr size_t kMaxListingAnswer = 64 << 20;

// Takes finished text as it is, so braces in a service's answer are not read as format
// placeholders, as they would be in the format argument of nolt::fail.
nolt::Error error_text(std::string text) {
  return nolt::Error(std::move(text));
}

// Counts the error class as well as logging it, so a caller that retries after this must not
// record the same failure again. The attempt number it logs starts at 0.
void log_gcs_transient(std::string_view key, int attempt, GcsErrorClass c, std::string_view error) {
  record_gcs_error(c);
  NOLT_LOG(warn, kGcsTarget, "CDN GCS transient", {"key", std::string(key)}, {"op", "upload"},
           {"attempt", attempt}, {"class", std::string(to_string(c))},
           {"error", std::string(error)});
}

// The answer's body as text, bytes that are not UTF-8 replaced; nothing when it cannot be read.
asio::awaitable<Result<std::string>> answer_text(Response& answer) {
  NOLT_CO_LET(body, answer.read_all(kMaxAnswerText));
  co_return nolt::utf8::lossy(body);
}

bool retryable(unsigned status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Gives "nolt_" and 32 hex digits from 16 random bytes. The boundary must not occur inside the
// uploaded bytes, and nothing scans them for it; its randomness is what makes a clash negligible.
Result<std::string> random_boundary() {
  nolt::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return nolt::fail("cannot open /dev/urandom for the upload boundary");
  unsigned char bytes[16];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 16 are there; an
  // error or end of file fails the whole call.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
    if (n <= 0) return nolt::fail("/dev/urandom did not yield 16 bytes for the upload boundary");
    got += static_cast<size_t>(n);
  }
  std::string boundary = "nolt_";
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(boundary), "{:02x}", b);
  return boundary;
}

// A Bounded range excludes its end while the HTTP header includes the last byte, hence the minus
// one: start 0 and end 100 become "bytes=0-99". A From of 100 becomes "bytes=100-", and a Suffix
// of 100 becomes "bytes=-100", the last 100 bytes.
std::string range_header(const ByteRange& r) {
  if (const auto* b = std::get_if<Bounded>(&r))
    return fmt::format("bytes={}-{}", b->start, b->end - 1);
  if (const auto* f = std::get_if<From>(&r)) return fmt::format("bytes={}-", f->start);
  return fmt::format("bytes=-{}", std::get<Suffix>(r).length);
}

// Accepts decimal digits only and needs the whole string used up: "12a", "-1", an empty string and
// a value above 64 bits all give nothing.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "bytes first-last/size".
struct ContentRange {
  // Both first and last are inclusive, so the length is last - first + 1.
  uint64_t first, last, size;
};
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == v.npos || slash == v.npos || slash < dash) return std::nullopt;
  auto first = parse_u64(v.substr(0, dash));
  auto last = parse_u64(v.substr(dash + 1, slash - dash - 1));
  auto size = parse_u64(v.substr(slash + 1));
  if (!first || !last || !size || *last < *first) return std::nullopt;
  return ContentRange{*first, *last, *size};
}

// The service's bytes, held to the promised length.
class GcsReadStream final : public ObjectStream {
 public:
  GcsReadStream(Response answer, uint64_t length)
      : answer_(std::move(answer)), remaining_(length) {}

  // Hands out chunks until the body ends, then gives nothing. A body that is too short or too long
  // ends in an io error instead, so a truncated object is not mistaken for a complete one. After
  // an error further calls report a plain end, so the reader has to act on the error when it first
  // appears. An empty chunk can be returned while more is to come; only the missing value means
  // the end.
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (done_) co_return std::nullopt;
    if (ended_) {
      done_ = true;
      if (remaining_ != 0) co_return fail_read("object ended before its promised length");
      co_return std::nullopt;
    }
    std::string chunk;
    auto more = co_await answer_.read_some(chunk);
    if (!more) {
      done_ = true;
      record_gcs_error(GcsErrorClass::read);
      co_return std::unexpected(std::move(more).error().with_kind(nolt::ErrorKind::io));
    }
    // The read that reports the end may still carry bytes. Those are returned first, and the
    // length check waits for the following call.
    ended_ = !*more;
    if (chunk.size() > remaining_) {
      done_ = true;
      co_return fail_read("object yielded past its promised length");
    }
    remaining_ -= chunk.size();
    // With no bytes left to hand over, the call goes straight to the length check above; ended_ is
    // already set, so this recurses only once.
    if (ended_ && chunk.empty()) co_return co_await next();
    co_return std::move(chunk);
  }

 private:
  std::unexpected<nolt::Error> fail_read(std::string text) {
    record_gcs_error(GcsErrorClass::read);
    return std::unexpected(nolt::Error(std::move(text), nolt::ErrorKind::io));
  }

  Response answer_;
  // Promised bytes not yet received; it must be exactly 0 when the body ends.
  uint64_t remaining_;
  bool ended_ = false;
  // Set once the end or an error has been reported; from then on answer_ is not read again.
  bool done_ = false;
};

// Stands in for a stream where the object has no bytes, so Found carries a usable stream even
// then.
class EmptyObject final : public ObjectStream {
 public:
  asio::awaitable<Result<std::optional<std::string>>> next() override { co_return std::nullopt; }
};

// Serves the three pieces of an upload body in order.
nolt::http::BodySource pieces_source(std::shared_ptr<const std::string> head,
                                     std::shared_ptr<const std::string> bytes,
                                     std::shared_ptr<const std::string> tail) {
  // The returned views point into strings that the closure co-owns, so they stay valid as long as
  // the source does. The position i lives in the closure too: a source can be played once, and
  // each upload attempt needs a new one.
  return [head, bytes, tail, i = 0]() mutable -> asio::awaitable<Result<std::string_view>> {
    switch (i++) {
      case 0:
        co_return std::string_view(*head);
      case 1:
        co_return std::string_view(*bytes);
      case 2:
        co_return std::string_view(*tail);
      default:
        co_return std::string_view();
    }
  };
}

}  // namespace

std::string crc32c_base64(std::string_view bytes) {
  // The service expects the checksum's four bytes in big-endian order before base64, so they are
  // laid out by hand, highest byte first.
  uint32_t c = crc32c(bytes);
  uint8_t be[4] = {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
                   static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
  return nolt::grpc::base64_encode(std::span<const uint8_t>(be, 4), true);
}

std::string gcs_upload_metadata(std::string_view key, std::string_view content_type,
                                std::string_view body) {
  // nlohmann's objects are ordered maps: members come out in byte order of their names.
  nlohmann::json meta = {
      {"cacheControl", "private, max-age=31536000, immutable"},
      {"contentType", content_type},
      {"crc32c", crc32c_base64(body)},
      {"metadata", {{"sha256", key.substr(0, key.find('.'))}}},
      {"name", key},
  };
  // The replace handler swaps invalid UTF-8 for the replacement character; the default one would
  // throw.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Cuts to at most max bytes without splitting a UTF-8 character, then adds an ellipsis, so the
// result can be three bytes longer than max. If byte 600 is the second byte of a two-byte
// character, the cut moves back to 599.
std::string cut_text(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

Result<std::shared_ptr<GcsStore>> GcsStore::create(std::string bucket, std::string key_file,
                                                   GcsSettings settings) {
  auto key = NOLT_TRY(read_service_account_key(key_file));
  auto boundary = NOLT_TRY(random_boundary());
  // The clock and the time limit are read from settings here, before the next statement moves
  // settings into the store.
  auto tokens =
      std::make_shared<TokenSource>(std::move(key), settings.clock, settings.upload_total);
  return std::shared_ptr<GcsStore>(
      new GcsStore(std::move(bucket), std::move(tokens), std::move(boundary), std::move(settings)));
}

GcsStore::GcsStore(std::string bucket, std::shared_ptr<TokenSource> tokens, std::string boundary,
                   GcsSettings settings)
    : bucket_(std::move(bucket)),
      tokens_(std::move(tokens)),
      boundary_(std::move(boundary)),
      settings_(std::move(settings)) {}

asio::awaitable<Result<std::string>> GcsStore::fetch_token() const {
  co_return co_await tokens_->token();
}

// Succeeds both when this call stores the object and when the object was already there. Token
// failures, transport errors and the statuses 408, 429 and 5xx are retried; other rejections end
// the call at once.
asio::awaitable<Result<void>> GcsStore::upload(std::string key,
                                               std::shared_ptr<const std::string> bytes) const {
  // Without a dot, find gives npos and the whole key is the stem. Only its length is checked, not
  // that it is hex.
  std::string_view stem = std::string_view(key).substr(0, key.find('.'));
  if (stem.size() != 64) co_return nolt::fail("{} is not a full SHA-256 key", key);

  std::string content_type(cdn::key_content_type(key));
  std::string metadata = gcs_upload_metadata(key, content_type, *bytes);
  auto head = std::make_shared<const std::string>(
      fmt::format("--{0}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{1}\r\n--{0}\r\n"
                  "Content-Type: {2}\r\n\r\n",
                  boundary_, metadata, content_type));
  auto tail = std::make_shared<const std::string>(fmt::format("\r\n--{}--\r\n", boundary_));
  // ifGenerationMatch=0 makes the service create the object only if no live one has that name.
  // That also makes retries harmless: if an earlier attempt stored the object but its answer was
  // lost, the next one gets 412 and the existence check turns that into success.
  std::string url =
      fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=multipart&ifGenerationMatch=0",
                  settings_.base_url, bucket_);
  std::string multipart = fmt::format("multipart/related; boundary={}", boundary_);
  // Must equal the sum of the three pieces that the source sends, since it is declared as the
  // request's content length.
  uint64_t length = head->size() + bytes->size() + tail->size();

  for (int attempt = 0;; ++attempt) {
    // Checked before the sleep, so the last failed attempt is not followed by a useless wait.
    if (attempt == kUploadAttempts) {
      record_gcs_error(GcsErrorClass::budget_exhausted);
      co_return nolt::fail("CDN GCS upload retry budget exhausted for {}", key);
    }
    // The wait doubles each time: with a backoff of b, the four retries wait b, 2b, 4b and 8b.
    if (attempt > 0)
      co_await settings_.clock->sleep_for(settings_.upload_backoff * (1 << (attempt - 1)));

    auto token = co_await fetch_token();
    if (!token) {
      log_gcs_transient(key, attempt, GcsErrorClass::token, token.error().to_string());
      continue;
    }
    nolt::http::Request req{
        .method = "POST",
        .url = url,
        .headers = {{"Content-Type", multipart}, {"Authorization", "Bearer " + *token}},
        .body = {},
        .source = pieces_source(head, bytes, tail),
        .content_length = length,
        .limits = {.connect = {}, .read = {}, .total = settings_.upload_total}};
    auto answer = co_await http_.send(req);
    if (!answer) {
      log_gcs_transient(key, attempt, GcsErrorClass::transport, answer.error().to_string());
      continue;
    }
    unsigned status = answer->status();
    if (retryable(status)) {
      GcsErrorClass c = status == 408   ? GcsErrorClass::http_408
                        : status == 429 ? GcsErrorClass::http_429
                                        : GcsErrorClass::http_5xx;
      log_gcs_transient(key, attempt, c, fmt::format("status {}", status));
      continue;
    }
    auto text = co_await answer_text(*answer);
    // A success whose body cannot be read is treated as a broken transfer and tried again. For an
    // error status the body only adds detail to the message, so it may be missing.
    if (!text && status <= 299) {
      log_gcs_transient(key, attempt, GcsErrorClass::transport, text.error().to_string());
      continue;
    }
    std::string body = text ? std::move(*text) : std::string();
    if (status >= 200 && status <= 299) {
      NOLT_LOG(info, kGcsTarget, "CDN resource stored", {"key", key}, {"size", bytes->size()},
               {"backend", "gcs"});
      co_return Result<void>{};
    }
    std::string cut = cut_text(body, kCutBytes);
    if (status == 412) co_return co_await existence_check(key, cut);
    record_gcs_error(GcsErrorClass::http_4xx);
    co_return nolt::fail("CDN GCS upload failed ({}): {}", status, cut);
  }
}

// Decides what a 412 meant by asking for the object's metadata: 200 is a duplicate and counts as
// success, 404 means the upload was refused for another reason. It makes one attempt with no
// retries, so a token or transport failure here fails the upload. The references stay valid
// because upload awaits this call directly.
asio::awaitable<Result<void>> GcsStore::existence_check(const std::string& key,
                                                        const std::string& rejection) const {
  auto failed = [&](std::string detail) {
    record_gcs_error(GcsErrorClass::existence_check);
    return nolt::fail("412 existence check for {}: {}", key, detail);
  };
  auto token = co_await fetch_token();
  if (!token) co_return failed(fmt::format("token: {}", token.error().to_string()));
  nolt::http::Request req{
      .method = "GET",
      .url = fmt::format("{}/storage/v1/b/{}/o/{}", settings_.base_url, bucket_, key),
      .headers = {{"Authorization", "Bearer " + *token}},
      .body = {},
      .source = {},
      .content_length = {},
      .limits = {.connect = {}, .read = {}, .total = settings_.upload_total}};
  auto answer = co_await http_.send(req);
  if (!answer) co_return failed(answer.error().to_string());
  unsigned status = answer->status();
  if (status == 200) {
    NOLT_LOG(debug, kGcsTarget, "CDN resource already exists (dedup)", {"key", key},
             {"backend", "gcs"});
    co_return Result<void>{};
  }
  if (status == 404) {
    record_gcs_error(GcsErrorClass::precondition_no_object);
    co_return nolt::fail(
        "CDN GCS upload got 412 but no stored object — not a dedup hit (encryption enforcement or "
        "bucket misconfig?): {}",
        rejection);
  }
  auto text = co_await answer_text(*answer);
  std::string body = text ? std::move(*text) : std::string();
  co_return failed(fmt::format("discrimination failed (returned {}: {}); rejection was: {}", status,
                               cut_text(body, kExistenceCutBytes), rejection));
}

// Sends a GET up to max_retries + 1 times. When the retries or the time run out, the last answer
// is returned as it is, so a successful Result may still hold a 503 and callers must check the
// status. Errors are not counted here; that is left to the callers.
asio::awaitable<Result<Response>> GcsStore::read_request(std::string url, Headers headers) const {
  const RetryPolicy& policy = settings_.retry;
  auto started = settings_.clock->now();
  std::chrono::milliseconds delay = policy.initial;
  for (int retry = 0;; ++retry) {
    // A placeholder that both branches below overwrite.
    Result<Response> answer = nolt::fail("");
    auto token = co_await fetch_token();
    if (!token) {
      answer = std::unexpected(std::move(token).error().context("token"));
    } else {
      // No total limit is set, because the caller may go on streaming the body long after this
      // returns. The headers are copied for each attempt, so the Authorization added below does
      // not pile up across retries.
      nolt::http::Request req{
          .method = "GET",
          .url = url,
          .headers = headers,
          .body = {},
          .source = {},
          .content_length = {},
          .limits = {.connect = settings_.connect, .read = settings_.read, .total = {}}};
      req.headers.emplace_back("Authorization", "Bearer " + *token);
      answer = co_await http_.send(req);
    }
    bool again = !answer || retryable(answer->status());
    // The elapsed time is tested before sleeping, so the last wait and request can run past
    // give_up_after.
    if (!again || retry >= policy.max_retries ||
        settings_.clock->now() - started >= policy.give_up_after) {
      co_return answer;
    }
    co_await settings_.clock->sleep_for(delay);
    // With an initial delay of 100 ms and a cap of 500 ms, the waits are 100, 200, 400, 500, 500
    // and so on.
    delay = std::min(delay * 2, policy.cap);
  }
}

namespace {

// The text of an answer that is not the one asked for.
asio::awaitable<std::string> unexpected_answer(Response& answer) {
  auto text = co_await answer_text(answer);
  co_return fmt::format("the service answered {}: {}", answer.status(),
                        cut_text(text ? *text : std::string(), kCutBytes));
}

}  // namespace

// Gives nothing for a 404 and an error for every other failure. Each error is recorded as a read
// error here, so get does not count it again.
asio::awaitable<Result<std::optional<uint64_t>>> GcsStore::object_size(std::string key) const {
  auto failed = [](std::string text) {
    record_gcs_error(GcsErrorClass::read);
    return nolt::fail("Failed to read object: {}", text);
  };
  std::string url = fmt::format("{}/storage/v1/b/{}/o/{}", settings_.base_url, bucket_, key);
  Headers none;
  auto answer = co_await read_request(std::move(url), std::move(none));
  if (!answer) co_return failed(answer.error().to_string());
  if (answer->status() == 404) co_return std::nullopt;
  if (answer->status() != 200) co_return failed(co_await unexpected_answer(*answer));
  auto body = co_await answer->read_all(kMaxMetadataAnswer);
  if (!body) co_return failed(body.error().to_string());
  // Parsing without exceptions: malformed text gives a discarded value, which is not an object and
  // ends as "no size" below.
  auto json = nlohmann::json::parse(*body, nullptr, false);
  std::optional<uint64_t> size;
  if (json.is_object() && json.contains("size")) {
    const auto& s = json["size"];
    // The service's JSON writes 64-bit numbers as strings; a plain unsigned number is accepted as
    // well.
    if (s.is_string()) size = parse_u64(s.get<std::string>());
    if (s.is_number_unsigned()) size = s.get<uint64_t>();
  }
  if (!size) co_return failed("the object's metadata has no size");
  co_return size;
}

asio::awaitable<Result<CdnRead>> GcsStore::get(std::string key,
                                               std::optional<ByteRange> range) const {
  // The last 0 bytes can never be satisfied, so no download is tried; only the size is fetched,
  // for the Unsatisfiable answer.
  if (range && std::holds_alternative<Suffix>(*range) && std::get<Suffix>(*range).length == 0) {
    NOLT_CO_LET(size, object_size(key));
    if (!size) co_return NotFound{};
    co_return Unsatisfiable{*size};
  }

  Headers headers;
  if (range) headers.emplace_back("Range", range_header(*range));
  std::string url =
      fmt::format("{}/download/storage/v1/b/{}/o/{}?alt=media", settings_.base_url, bucket_, key);
  auto answer = co_await read_request(std::move(url), std::move(headers));

  std::string error;
  if (!answer) {
    error = answer.error().to_string();
  } else if (answer->status() == 404) {
    co_return NotFound{};
  } else if (answer->status() == 200 || answer->status() == 206) {
    // Where the body lies in the object. A 206 tells it in Content-Range: "bytes 100-199/1000"
    // gives start 100, length 100 and size 1000. A 200 is the whole object even if a range was
    // asked for, so a Content-Length of 1000 gives 0, 999 and 1000.
    std::optional<ContentRange> served;
    if (answer->status() == 206) {
      served = parse_content_range(answer->header("content-range").value_or(""));
    } else if (auto length = answer->content_length()) {
      served = *length == 0 ? std::nullopt : std::optional(ContentRange{0, *length - 1, *length});
      // An empty object has no last byte, and 0 - 1 would wrap around, so it is answered
      // separately.
      if (*length == 0) co_return Found{std::make_unique<EmptyObject>(), 0, 0, 0};
    }
    if (served) {
      uint64_t length = served->last - served->first + 1;
      co_return Found{std::make_unique<GcsReadStream>(std::move(*answer), length), served->first,
                      length, served->size};
    }
    error = fmt::format("the service answered {} without a usable length", answer->status());
  } else {
    error = co_await unexpected_answer(*answer);
  }

  if (!range) {
    record_gcs_error(GcsErrorClass::read);
    co_return nolt::fail("Failed to read object: {}", error);
  }
  // A failed range read may just mean that the range lies outside the object, so the size is
  // looked up to find out. If that lookup fails too, the caller gets the first error, which says
  // more about the read it asked for.
  auto size = co_await object_size(key);
  if (!size) co_return nolt::fail("Failed to read object: {}", error);
  if (!*size) co_return NotFound{};
  uint64_t s = **size;
  auto failed_read = [&] {
    record_gcs_error(GcsErrorClass::read);
    return nolt::fail("Failed to read object: {}", error);
  };
  if (const auto* b = std::get_if<Bounded>(&*range)) {
    if (b->start >= b->end) co_return nolt::fail(format_range_error(*b));
    if (b->start >= s) co_return Unsatisfiable{s};
    co_return failed_read();
  }
  if (const auto* f = std::get_if<From>(&*range)) {
    if (f->start >= s) co_return Unsatisfiable{s};
    co_return failed_read();
  }
  // A suffix of an empty object is the empty object, not an error. For any other size a suffix can
  // be satisfied, so the failure was a real one.
  if (s == 0) co_return Found{std::make_unique<EmptyObject>(), 0, 0, 0};
  co_return failed_read();
}

// Reads one page of object sizes; without a token it is the first. The caller passes
// next_page_token back to get the next page, and its absence marks the last one.
asio::awaitable<Result<ListingPage>> GcsStore::list_page(std::optional<std::string> token) const {
  std::string url = fmt::format("{}/storage/v1/b/{}/o", settings_.base_url, bucket_);
  if (token) {
    url += "?pageToken=";
    // The token is percent-encoded because characters such as "=" or "+" have their own meaning in
    // a query: "=" becomes "%3D". The unsigned type keeps bytes above 127 valid for isalnum.
    for (unsigned char c : *token) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        url += static_cast<char>(c);
      } else {
        url += fmt::format("%{:02X}", c);
      }
    }
  }
  Headers none;
  NOLT_CO_LET(answer, read_request(std::move(url), std::move(none)));
  if (answer.status() != 200)
    co_return std::unexpected(error_text(co_await unexpected_answer(answer)));
  NOLT_CO_LET(body, answer.read_all(kMaxListingAnswer));
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) co_return nolt::fail("the listing answer is not a JSON object");
  ListingPage page;
  // A page without items is valid and simply empty.
  if (auto items = json.find("items"); items != json.end()) {
    if (!items->is_array()) co_return nolt::fail("the listing's items are not an array");
    for (const auto& item : *items) {
      std::optional<uint64_t> size;
      if (item.is_object() && item.contains("size") && item["size"].is_string()) {
        size = parse_u64(item["size"].get<std::string>());
      }
      // One entry without a readable size fails the whole page, so a total built from the sizes
      // cannot silently come out too low.
      if (!size) co_return nolt::fail("a listed object has no size");
      page.sizes.push_back(*size);
    }
  }
  if (auto next = json.find("nextPageToken"); next != json.end() && next->is_string()) {
    page.next_page_token = next->get<std::string>();
  }
  co_return page;
}

}  // namespace nolt_server::cdn_store
