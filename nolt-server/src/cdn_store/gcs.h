// The cloud bucket media backend: one Google Cloud Storage bucket through its JSON API, on the
// shared HTTP client. Object names are the media keys.
//
// Uploads are one multipart conditional create (ifGenerationMatch=0) with their own retry loop
// (5 attempts, sleeps of base, 2×, 4×, 8× base); a 412 is settled by an existence check. Reads,
// size lookups and listing pages retry 408, 429, 5xx and failures before the answer head under
// the standard policy (100 ms doubling to 15 s, at most 10 retries, none after 180 s). Every
// failure counts one of the ten error classes (gcs_errors.h). Built once, then shared read-only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/clock.h"
#include "common/http_client/client.h"
#include "nolt-server/src/cdn_store/gcs_endpoint.h"
#include "nolt-server/src/cdn_store/gcs_token.h"
#include "nolt-server/src/cdn_store/object.h"

namespace nolt_server::cdn_store {

struct RetryPolicy {
  std::chrono::milliseconds initial{100};
  std::chrono::milliseconds cap{15'000};
  int max_retries = 10;
  std::chrono::milliseconds give_up_after{180'000};
};

// Durations that tests shorten; the defaults are the service's.
struct GcsSettings {
  std::string base_url = std::string(kGcsBaseUrl);  // scheme and host, no trailing "/"
  std::chrono::milliseconds upload_total{60'000};   // each upload and existence-check request
  std::chrono::milliseconds upload_backoff{2'000};  // before attempt n: base × 2^(n-1)
  std::chrono::milliseconds connect{10'000};        // reads, size lookups and listings
  std::chrono::milliseconds read{60'000};
  RetryPolicy retry;
  std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock();
};

struct ListingPage {
  std::vector<uint64_t> sizes;  // one per object
  std::optional<std::string> next_page_token;
};

class GcsStore {
 public:
  // Fails when the key file cannot be read or parsed, or /dev/urandom yields no boundary.
  static nolt::Result<std::shared_ptr<GcsStore>> create(std::string bucket, std::string key_file,
                                                        GcsSettings settings = {});

  const std::string& boundary() const { return boundary_; }

  asio::awaitable<nolt::Result<void>> upload(std::string key,
                                             std::shared_ptr<const std::string> bytes) const;
  asio::awaitable<nolt::Result<CdnRead>> get(std::string key, std::optional<ByteRange> range) const;
  // None when there is no such object.
  asio::awaitable<nolt::Result<std::optional<uint64_t>>> object_size(std::string key) const;
  // One page of the whole bucket's listing; the first page without a token.
  asio::awaitable<nolt::Result<ListingPage>> list_page(std::optional<std::string> token) const;

 private:
  GcsStore(std::string bucket, std::shared_ptr<TokenSource> tokens, std::string boundary,
           GcsSettings settings);

  asio::awaitable<nolt::Result<std::string>> fetch_token() const;
  asio::awaitable<nolt::Result<void>> existence_check(const std::string& key,
                                                      const std::string& rejection) const;
  // A read-path request under the retry policy; answers as they came once the head arrived.
  asio::awaitable<nolt::Result<nolt::http::Response>> read_request(
      std::string url, nolt::http::Headers headers) const;

  std::string bucket_;
  std::shared_ptr<TokenSource> tokens_;
  std::string boundary_;
  GcsSettings settings_;
  nolt::http::Client http_;
};

// The upload's JSON metadata: members in byte order of their names, no whitespace.
std::string gcs_upload_metadata(std::string_view key, std::string_view content_type,
                                std::string_view body);
// CRC-32C of the bytes, big-endian, standard base64 with padding.
std::string crc32c_base64(std::string_view bytes);
// `text` cut to its longest prefix of at most `max` bytes that ends on a character boundary,
// followed by "…", when it is longer than `max`.
std::string cut_text(std::string_view text, size_t max);

}  // namespace nolt_server::cdn_store
