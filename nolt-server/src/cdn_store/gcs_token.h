// Bearer tokens of a service account: an RS256-signed JWT (scope devstorage.read_write) from the
// key file, exchanged at the key file's token_uri, cached until a minute before it expires.
// Concurrent callers share one exchange.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/async/clock.h"
#include "common/async/mutex.h"
#include "common/core/error.h"
#include "common/http_client/client.h"

namespace nolt_server::cdn_store {

namespace asio = boost::asio;

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_pem;
  std::string private_key_id;
  std::string token_uri;
};

// The key file's JSON; every member a non-empty string and the private key a PEM RSA key.
nolt::Result<ServiceAccountKey> parse_service_account_key(std::string_view json);
nolt::Result<ServiceAccountKey> read_service_account_key(const std::string& path);

// The signed assertion for `now` (seconds since the epoch), valid for an hour.
nolt::Result<std::string> service_account_jwt(const ServiceAccountKey& key, int64_t now);

class TokenSource {
 public:
  TokenSource(ServiceAccountKey key, std::shared_ptr<const nolt::async::Clock> clock,
              std::chrono::milliseconds limit);

  // "token fetch timed out" when the exchange takes longer than the limit.
  asio::awaitable<nolt::Result<std::string>> token();

 private:
  ServiceAccountKey key_;
  std::shared_ptr<const nolt::async::Clock> clock_;
  std::chrono::milliseconds limit_;
  nolt::http::Client http_;
  nolt::async::Mutex mutex_;
  std::optional<std::string> cached_;
  int64_t expires_ms_ = 0;  // wall clock
};

}  // namespace nolt_server::cdn_store
