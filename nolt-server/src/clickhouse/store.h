// The one handle through which the server reaches ClickHouse, built once at start-up: the client
// with its default settings, the read caches and their refresh locks, and the series-cache switch.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/core/error.h"
#include "nolt-server/src/caches/series_refresh_slot.h"
#include "nolt-server/src/caches/text_index_cache.h"
#include "nolt-server/src/clickhouse/client.h"

namespace nolt_server::clickhouse {

struct ClickHouseStore {
  Client client;
  std::shared_ptr<caches::SeriesCache> series_cache;
  std::shared_ptr<caches::SeriesRefreshLocks> series_refresh_locks;
  std::shared_ptr<caches::TextIndexCache> text_index_cache;
  std::shared_ptr<caches::TextRefreshLocks> text_refresh_locks;
  bool series_cache_enabled = true;
};

// Adds the default settings, reads NOLT_SERIES_CACHE and creates the caches.
nolt::Result<std::shared_ptr<ClickHouseStore>> build_clickhouse_client(
    asio::any_io_executor executor, Transport transport, std::string url, std::string user,
    std::string password);

// Hosted mode: plain HTTP, CLICKHOUSE_USER (default "default") and CLICKHOUSE_PASSWORD.
nolt::Result<std::shared_ptr<ClickHouseStore>> read_clickhouse_credentials(
    asio::any_io_executor executor, std::string url);

// Local mode: HTTPS to localhost with the server certificate pinned from a private file.
nolt::Result<std::shared_ptr<ClickHouseStore>> configure_local_clickhouse_tls(
    asio::any_io_executor executor, std::string url, const std::string& cert_path,
    std::string user, std::string password);

// Checks of the local URL, in order; the first failure is returned.
nolt::Result<void> check_local_clickhouse_url(const std::string& url);
// Builds the TLS client context whose only root is the single certificate in `pem`.
nolt::Result<std::shared_ptr<asio::ssl::context>> pinned_tls_context(std::string_view pem);

// True when the failure is a network failure or a time-out of the ClickHouse client.
bool is_transient_clickhouse_error(const nolt::Error& error);

}  // namespace nolt_server::clickhouse
