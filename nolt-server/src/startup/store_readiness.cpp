#include "nolt-server/src/startup/store_readiness.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/log.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/registry/registry_reconcile.h"

namespace nolt_server::startup {

using nolt::Result;

namespace {
constexpr std::string_view kReadinessTarget = "nolt_server::clickhouse";
constexpr std::chrono::seconds kFirstDelay{1};
constexpr std::chrono::seconds kMaxDelay{30};
}  // namespace

asio::awaitable<void> sleep_for(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Result<void>> ensure_clickhouse_schema_retrying(const clickhouse::Client& client,
                                                                RetrySleep sleep) {
  std::chrono::seconds delay = kFirstDelay;
  for (;;) {
    auto done = co_await clickhouse::ensure_clickhouse_schema(client);
    if (done) {
      NOLT_LOG(info, kReadinessTarget, "ClickHouse schema ready");
      co_return Result<void>{};
    }
    if (!clickhouse::is_transient_clickhouse_error(done.error())) {
      co_return std::unexpected(std::move(done).error().context(
          "ClickHouse schema setup failed permanently; refusing to start"));
    }
    NOLT_LOG(warn, kReadinessTarget,
             fmt::format("ClickHouse not ready, retrying in {}s: {}", delay.count(),
                         done.error().message()));
    co_await sleep(delay);
    delay = std::min(delay * 2, kMaxDelay);
  }
}

asio::awaitable<Result<std::shared_ptr<pg::Pool>>> ready_stores(const clickhouse::Client& client,
                                                                std::string_view database_url,
                                                                RetrySleep sleep) {
  NOLT_CO_CHECK(ensure_clickhouse_schema_retrying(client, std::move(sleep)));
  NOLT_CO_CHECK(clickhouse::check_reserved_project_points(client));
  pg::PoolOptions options;  // passed, not defaulted: see ready_stores in the header
  NOLT_CO_LET(pool, pg::connect_postgres_pool(database_url, options));
  for (auto step : {pg::ensure_postgres_schema, pg::ensure_trash_project_absent,
                    pg::ensure_run_metrics_foreign_key}) {
    NOLT_CO_CHECK(step(*pool));
  }
  NOLT_CO_CHECK(registry::reconcile_metric_registry_outbox(client, *pool));
  co_return std::move(pool);
}

}  // namespace nolt_server::startup
