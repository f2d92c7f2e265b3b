/*
 * Turns a service-account key file into bearer tokens. The key is read and checked first, then a
 * TokenSource signs an assertion with it, posts that to the key's token_uri and caches the access
 * token from the answer. Its mutex covers the cache and the exchange alike, so the cached token
 * and its expiry change together. A failed exchange leaves the cache as it was, and the next call
 * tries again.
 */
#include "nolt-server/src/cdn_store/gcs_token.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/grpc/base64.h"

namespace nolt_server::cdn_store {

using nolt::Result;

namespace {

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr int64_t kAssertionSeconds = 3600;
constexpr int64_t kRenewBeforeMs = 60'000;
constexpr size_t kMaxTokenAnswer = 64 * 1024;

std::string b64url(std::string_view s) {
  return nolt::grpc::base64url_encode(
      std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Used twice: when the key file is parsed, only to check the key, and again for each signature.
// The PEM text is what is kept, not the parsed key.
Result<Pkey> load_private_key(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nolt::fail("out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return nolt::fail("private_key is not a PEM private key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return nolt::fail("private_key is not an RSA key");
  return key;
}

// Percent-encodes every byte outside the unreserved set, so ":" becomes "%3A". The loop variable
// is unsigned because std::isalnum is undefined for negative values.
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<ServiceAccountKey> parse_service_account_key(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check catches.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return nolt::fail("the key file is not a JSON object");
  ServiceAccountKey key;
  for (auto [name, field] :
       {std::pair{"client_email", &key.client_email},
        std::pair{"private_key", &key.private_key_pem},
        std::pair{"private_key_id", &key.private_key_id}, std::pair{"token_uri", &key.token_uri}}) {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return nolt::fail("the key file has no {} string", name);
    }
    *field = it->get<std::string>();
  }
  // The result is dropped; loading it here makes an unusable key fail at start rather than at the
  // first token.
  NOLT_TRY(load_private_key(key.private_key_pem));
  return key;
}

Result<ServiceAccountKey> read_service_account_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
  // reported as unreadable too.
  if (!in || !(text << in.rdbuf())) {
    return nolt::fail("reading the service-account key file {}: cannot read it", path);
  }
  auto key = parse_service_account_key(text.str());
  if (!key)
    return std::unexpected(
        std::move(key).error().context("reading the service-account key file {}", path));
  return key;
}

Result<std::string> service_account_jwt(const ServiceAccountKey& key, int64_t now) {
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key.private_key_id}};
  nlohmann::json claims = {{"iss", key.client_email},
                           {"scope", kScope},
                           {"aud", key.token_uri},
                           {"iat", now},
                           {"exp", now + kAssertionSeconds}};
  std::string signing_input = b64url(header.dump()) + "." + b64url(claims.dump());
  auto pkey = NOLT_TRY(load_private_key(key.private_key_pem));

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  size_t length = 0;
  // The first EVP_DigestSign call has no output buffer and only reports the largest signature
  // size; the second signs and sets the real length, to which the string is then cut.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(signing_input.data()),
                           signing_input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(signing_input.data()),
                        signing_input.size()) == 1;
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return nolt::fail("signing the token assertion failed");
  return signing_input + "." + b64url(signature);
}

TokenSource::TokenSource(ServiceAccountKey key, std::shared_ptr<const nolt::async::Clock> clock,
                         std::chrono::milliseconds limit)
    : key_(std::move(key)), clock_(std::move(clock)), limit_(limit) {}

asio::awaitable<Result<std::string>> TokenSource::token() {
  // Held across the whole exchange, so callers that waited find the new token in the cache instead
  // of fetching their own.
  auto guard = co_await mutex_.lock();
  int64_t now_ms = clock_->epoch_ms();
  // A token fetched at 0 with a lifetime of 3600 s is reused while the clock is below 3,540,000
  // ms. A lifetime of 60 s or less is never reused.
  if (cached_ && now_ms < expires_ms_ - kRenewBeforeMs) co_return *cached_;

  auto assertion = NOLT_CO_TRY(service_account_jwt(key_, now_ms / 1000));
  nolt::http::Request req{
      .method = "POST",
      .url = key_.token_uri,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = "grant_type=" + form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
              "&assertion=" + form_encode(assertion),
      .source = {},
      .content_length = {},
      .limits = {.connect = {}, .read = {}, .total = limit_}};
  auto answer = co_await http_.send(req);
  if (!answer) {
    if (answer.error().kind() == nolt::ErrorKind::timeout)
      co_return nolt::fail("token fetch timed out");
    co_return std::unexpected(std::move(answer).error().context("token exchange"));
  }
  // Read before the status is looked at, because a refusal's body goes into the error message.
  auto body = co_await answer->read_all(kMaxTokenAnswer);
  if (!body) {
    if (body.error().kind() == nolt::ErrorKind::timeout)
      co_return nolt::fail("token fetch timed out");
    co_return std::unexpected(std::move(body).error().context("token exchange"));
  }
  if (answer->status() != 200) {
    co_return nolt::fail("token exchange answered {}: {}", answer->status(), *body);
  }
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("access_token") ||
      !json["access_token"].is_string()) {
    co_return nolt::fail("token exchange answered without an access_token");
  }
  // Stands when the answer has no expires_in or one that is not an integer.
  int64_t expires_in = 3600;
  if (auto it = json.find("expires_in"); it != json.end() && it->is_number_integer()) {
    expires_in = it->get<int64_t>();
  }
  cached_ = json["access_token"].get<std::string>();
  // Counted from the time taken before the request, so a slow exchange shortens the cached life
  // instead of overstating it.
  expires_ms_ = now_ms + expires_in * 1000;
  co_return *cached_;
}

}  // namespace nolt_server::cdn_store
