/*
 * Builds the shared ClickHouseStore by one of two routes, both ending in build_clickhouse_client,
 * which fixes the default query settings and creates the caches. The hosted route takes its
 * credentials from the environment and uses a default Transport. The local route first validates
 * the URL and credentials, then turns a PEM file into a TLS context that trusts that one
 * certificate. Each step returns a Result, and the first failure ends the build, so a caller gets
 * either a complete store or an error.
 */
#include "nolt-server/src/clickhouse/store.h"

#include <cstdlib>

#include <boost/asio/ssl.hpp>
#include <boost/url.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/core/env.h"
#include "common/core/log.h"
#include "common/core/private_file.h"

namespace nolt_server::clickhouse {

using nolt::Error;
using nolt::Result;

namespace {

constexpr size_t kCertLimit = 16384;

// Counts occurrences that do not overlap. The needle must not be empty, because the search moves
// on by its length.
size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Returns the oldest queued error and drops the rest. The queue belongs to the thread, so
// leftovers would otherwise show up in the report of a later, unrelated failure.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Result<std::shared_ptr<ClickHouseStore>> build_clickhouse_client(asio::any_io_executor executor,
                                                                 Transport transport,
                                                                 std::string url, std::string user,
                                                                 std::string password) {
  Client client(std::move(executor), std::move(url), std::move(user), std::move(password),
                std::move(transport));
  // Together these two settings let the server batch inserts while still answering only after the
  // batch is flushed, so a failed write reaches the caller that sent it.
  client.set("async_insert", "1");
  client.set("wait_for_async_insert", "1");
  // A failure in a materialized view fails the insert too, so points are not accepted while the
  // views that feed the registry outbox silently fall behind.
  client.set("materialized_views_ignore_errors", "0");
  // 32 MiB (32 * 1024 * 1024) of buffered insert data triggers a flush.
  client.set("async_insert_max_data_size", "33554432");

  // The switch is only carried in the store. The caches and lock sets below are created even when
  // it is off, so their pointers are set in both cases.
  bool enabled = NOLT_TRY(nolt::env::env_bool("NOLT_SERIES_CACHE", true));
  NOLT_LOG(info, "nolt_server::clickhouse", "series cache configured",
           {"series_cache_enabled", enabled});
  auto series_cache = NOLT_TRY(caches::new_series_cache());
  auto series_locks = caches::SeriesRefreshLocks::create();
  auto text_cache = NOLT_TRY(caches::new_text_index_cache());
  auto text_locks = caches::TextRefreshLocks::create();
  return std::make_shared<ClickHouseStore>(ClickHouseStore{std::move(client), std::move(series_cache),
                                                           std::move(series_locks),
                                                           std::move(text_cache),
                                                           std::move(text_locks), enabled});
}

Result<std::shared_ptr<ClickHouseStore>> read_clickhouse_credentials(asio::any_io_executor executor,
                                                                     std::string url) {
  std::string user = nolt::env::env_string_lenient("CLICKHOUSE_USER", "default");
  std::string password;
  // An unset variable or one that is not valid UTF-8 leaves the password empty and is not reported
  // as an error here.
  if (const char* p = std::getenv("CLICKHOUSE_PASSWORD"); p && nolt::env::is_valid_utf8(p)) {
    password = p;
  }
  return build_clickhouse_client(std::move(executor), Transport{}, std::move(url), std::move(user),
                                 std::move(password));
}

// The order matters: the port is read only once an authority and a non-empty port are known to
// exist, and the authority is compared only once the port is a number in range.
Result<void> check_local_clickhouse_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::unexpected(Error(parsed.error().message())
                               .context("invalid local CLICKHOUSE_URL {}", nolt::env::quoted(url)));
  }
  if (parsed->scheme_id() != boost::urls::scheme::https && parsed->scheme() != "https") {
    return nolt::fail("local CLICKHOUSE_URL must use HTTPS");
  }
  if (!parsed->has_authority() || parsed->encoded_authority().empty()) {
    return nolt::fail("local CLICKHOUSE_URL must include an authority");
  }
  if (!parsed->has_port() || parsed->port().empty()) {
    return nolt::fail("local CLICKHOUSE_URL must include an explicit port");
  }
  std::string_view port_text = parsed->port();
  uint64_t port = 0;
  // Capping at 1048576 keeps a long run of digits from overflowing, and the cap is still above
  // 65535, so such a port is refused. For example, 99999999999 reaches the cap at its seventh
  // digit and stays there. The URL parser admits only digits in a port, so the subtraction gives 0
  // to 9.
  for (char c : port_text) port = std::min<uint64_t>(port * 10 + static_cast<uint64_t>(c - '0'), 1u << 20);
  if (port < 1024 || port > 65535) return nolt::fail("local CLICKHOUSE_URL must use a non-system port");
  // Rebuilding the authority from the parsed number makes this an exact match. It also refuses
  // user info, an upper-case host and leading zeros: "localhost:08443" is compared with
  // "localhost:8443" and fails.
  if (parsed->encoded_authority() != fmt::format("localhost:{}", port)) {
    return nolt::fail("local CLICKHOUSE_URL must use the exact host localhost");
  }
  std::string_view path = parsed->encoded_path();
  if ((!path.empty() && path != "/") || parsed->has_query() || parsed->has_fragment()) {
    return nolt::fail("local CLICKHOUSE_URL must not include a path or query");
  }
  return {};
}

Result<std::shared_ptr<asio::ssl::context>> pinned_tls_context(std::string_view pem) {
  // Counting the markers in the raw text refuses a bundle, such as a certificate followed by its
  // key, before anything is parsed. The loop below would skip the key without complaint.
  if (count_of(pem, "-----BEGIN ") != 1 || count_of(pem, "-----END ") != 1) {
    return nolt::fail("ClickHouse certificate file must contain exactly one PEM object");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(nullptr, &X509_free);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Running out of PEM blocks is reported as a missing start line, which is the normal end of
    // this loop. That error is cleared so it does not linger in the queue; any other error means a
    // damaged block.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(Error(openssl_error()).context("parse ClickHouse server certificate"));
    }
    bool is_cert = std::string_view(name) == "CERTIFICATE";
    std::unique_ptr<X509, decltype(&X509_free)> parsed(nullptr, &X509_free);
    if (is_cert) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and `data` can still be
      // freed.
      const unsigned char* p = data;
      parsed.reset(d2i_X509(nullptr, &p, len));
    }
    // Freed before any of the exits below, so every path through the loop releases the three
    // buffers. The name was already compared above.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A PEM object of another type is skipped, so a file holding only a key ends in the "contains
    // no certificate" error.
    if (!is_cert) continue;
    if (!parsed) {
      return std::unexpected(Error(openssl_error()).context("parse ClickHouse server certificate"));
    }
    if (cert) return nolt::fail("ClickHouse certificate file must contain exactly one certificate");
    cert = std::move(parsed);
  }
  if (!cert) return nolt::fail("ClickHouse certificate file contains no certificate");

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  X509_STORE* roots = X509_STORE_new();
  // The store takes its own reference to the certificate, so `cert` still releases its own on
  // return. Until the store is handed to the context it belongs to this function and must be freed
  // on failure.
  if (!roots || X509_STORE_add_cert(roots, cert.get()) != 1) {
    if (roots) X509_STORE_free(roots);
    return std::unexpected(Error(openssl_error()).context("add pinned ClickHouse server certificate"));
  }
  SSL_CTX_set_cert_store(native, roots);  // takes ownership; no system roots are ever loaded
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // With verification on, the handshake fails unless the server's certificate checks out against
  // the single root above.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

Result<std::shared_ptr<ClickHouseStore>> configure_local_clickhouse_tls(
    asio::any_io_executor executor, std::string url, const std::string& cert_path,
    std::string user, std::string password) {
  // The cheap checks of URL and credentials come first, so the certificate file is not read for a
  // configuration that would be refused anyway.
  NOLT_TRY(check_local_clickhouse_url(url));
  if (user.empty()) return nolt::fail("CLICKHOUSE_USER must not be empty");
  if (password.empty()) return nolt::fail("CLICKHOUSE_PASSWORD must not be empty in local mode");
  std::string bytes = NOLT_TRY(nolt::read_private_file(cert_path, "ClickHouse server certificate", kCertLimit));
  if (!nolt::env::is_valid_utf8(bytes)) {
    return std::unexpected(
        Error("invalid UTF-8 sequence").context("ClickHouse certificate is not UTF-8 PEM"));
  }
  Transport transport;
  transport.tls = NOLT_TRY(pinned_tls_context(bytes));
  // The same name that check_local_clickhouse_url requires as the host, so the two must change
  // together.
  transport.verify_host = "localhost";
  return build_clickhouse_client(std::move(executor), std::move(transport), std::move(url),
                                 std::move(user), std::move(password));
}

bool is_transient_clickhouse_error(const Error& error) {
  return error.kind() == nolt::ErrorKind::network || error.kind() == nolt::ErrorKind::timeout;
}

}  // namespace nolt_server::clickhouse
