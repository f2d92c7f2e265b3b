#include "lib.h"

#include <variant>

#include "clickhouse/store.h"
#include "common/core/env.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "listener_settings.h"
#include "local_auth.h"

namespace nolt_server {
namespace {

constexpr const char* kDefaultDatabaseUrl = "postgres://vadr2@localhost:5432/vadr2";
constexpr const char* kDefaultClickHouseUrl = "http://localhost:8123";

// What the prelude (steps 1 to 6) hands to the rest of start-up.
struct Prelude {
  std::string database_url;
  ListenerSettings listeners;
  std::optional<BearerPair> bearers;  // local mode only
  std::shared_ptr<clickhouse::ClickHouseStore> clickhouse;
};

nolt::Result<Prelude> prelude(nolt::asio::any_io_executor executor) {
  NOLT_TRY(nolt::env::reject_legacy_env());
  nolt::log::install_from_env();
  nolt::metrics::registry().gauge("vadr2_build_info").set(1);

  Prelude p;
  p.database_url = nolt::env::env_string_lenient("DATABASE_URL", kDefaultDatabaseUrl);
  p.listeners = NOLT_TRY(read_listener_settings());
  if (const auto* local = std::get_if<LocalListenerSettings>(&p.listeners)) {
    auto server = NOLT_TRY(read_server_bearer(local->auth_secret_path));
    auto lifecycle = NOLT_TRY(read_lifecycle_bearer(local->lifecycle_secret_path));
    p.bearers = NOLT_TRY(bearers_distinct(std::move(server), std::move(lifecycle)));
    p.clickhouse = NOLT_TRY(clickhouse::configure_local_clickhouse_tls(
        executor, local->clickhouse_url, local->clickhouse_cert_path, local->clickhouse_user,
        local->clickhouse_password));
  } else {
    std::string url = nolt::env::env_string_lenient("CLICKHOUSE_URL", kDefaultClickHouseUrl);
    p.clickhouse = NOLT_TRY(clickhouse::read_clickhouse_credentials(executor, std::move(url)));
  }
  return p;
}

}  // namespace

nolt::asio::awaitable<nolt::Error> run_server(nolt::Runtime& runtime) {
  auto p = prelude(runtime.executor());
  if (!p) co_return std::move(p).error();
  co_return nolt::Error("store readiness is not wired into start-up yet");
}

}  // namespace nolt_server
