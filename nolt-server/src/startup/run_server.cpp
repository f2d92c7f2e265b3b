/*
 * Brings the server up in dependency order and then waits on its listeners; the result is an Error
 * in every case, as there is no value for a normal end. Prelude carries what the settings yield,
 * and Shared carries the objects that background tasks and request handlers use together, such as
 * the run locks, the version channel and the activity tracker. Both modes take the same path
 * through start_and_serve and part only where their settings, routers and listeners differ. Once
 * the PostgreSQL pool is ready, later error returns go through a step that closes it.
 */
#include "nolt-server/src/startup/run_server.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/strand.hpp>

#include "common/async/await_on.h"
#include "common/async/blocking.h"
#include "common/core/env.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "common/core/os_error.h"
#include "nolt-server/src/alerts/alert_proxy.h"
#include "nolt-server/src/bulk_import/import_config.h"
#include "nolt-server/src/cdn/routes.h"
#include "nolt-server/src/cdn_store/inventory.h"
#include "nolt-server/src/cdn_store/store.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/deletion/reaper.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/http_transport/routers.h"
#include "nolt-server/src/http_transport/server.h"
#include "nolt-server/src/http_transport/transport.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/local/local_auth.h"
#include "nolt-server/src/local/local_control.h"
#include "nolt-server/src/notifier/notifier.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/query/chart_admission.h"
#include "nolt-server/src/query/status_watcher.h"
#include "nolt-server/src/rpc/native_grpc.h"
#include "nolt-server/src/rpc/service_state.h"
#include "nolt-server/src/startup/idle_memory.h"
#include "nolt-server/src/startup/listener_settings.h"
#include "nolt-server/src/startup/store_readiness.h"
#include "nolt-server/src/startup/supervision.h"
#include "nolt-server/src/sys_stats/sampler.h"
#include "nolt-server/src/websocket/ws_proxy.h"
#include "nolt-server/src/websocket/ws_proxy_dispatch.h"
#include "nolt-server/src/websocket/ws_push.h"

namespace nolt_server::startup {
namespace {

namespace asio = boost::asio;

constexpr const char* kServerTarget = "nolt_server";
// Applies to hosted mode only, since local mode requires CLICKHOUSE_URL to be set.
constexpr const char* kDefaultClickHouseUrl = "http://localhost:8123";
constexpr const char* kDefaultCdnRoot = "/data/cdn";

// What the prelude hands to the rest of start-up.
struct Prelude {
  std::string database_url;
  ListenerSettings listeners;
  std::optional<local::BearerPair> bearers;  // local mode only
  std::shared_ptr<clickhouse::ClickHouseStore> clickhouse;
  cdn_store::CdnBackend cdn_backend;  // local mode: always the disk
};

// Gathers the settings and clients that need no database pool. The first failing step ends the
// start, and the caller then has nothing to close.
nolt::Result<Prelude> prelude(asio::any_io_executor executor, const ServerOptions& options) {
  // Comes ahead of the settings reads below, so an environment refused here is never interpreted.
  NOLT_TRY(nolt::env::reject_legacy_env());
  nolt::log::install_from_env();
  nolt::metrics::registry().gauge("vadr2_build_info").set(1);

  Prelude p;
  p.database_url = nolt::env::env_string_lenient("DATABASE_URL", pg::kDefaultDatabaseUrl);
  p.listeners = NOLT_TRY(read_listener_settings());
  // Local mode takes the ClickHouse URL, user, password and certificate path from the listener
  // settings, where all four are required. Hosted mode reads the URL here, with a default, and
  // leaves the credentials to the ClickHouse call.
  if (const auto* local = std::get_if<LocalListenerSettings>(&p.listeners)) {
    auto server = NOLT_TRY(local::read_server_bearer(local->auth_secret_path));
    auto lifecycle = NOLT_TRY(local::read_lifecycle_bearer(local->lifecycle_secret_path));
    // The pair exists only if this check accepts both tokens. The server token later goes to the
    // upload router, and both go to the native gRPC setup.
    p.bearers = NOLT_TRY(local::bearers_distinct(std::move(server), std::move(lifecycle)));
    p.clickhouse = NOLT_TRY(clickhouse::configure_local_clickhouse_tls(
        executor, local->clickhouse_url, local->clickhouse_cert_path, local->clickhouse_user,
        local->clickhouse_password));
  } else {
    // Only this branch assigns cdn_backend. In local mode it keeps its initial value, and
    // start_and_serve takes the disk path when it finds no BucketBackend in it.
    p.cdn_backend = NOLT_TRY(cdn_store::load_cdn_backend_config(options.gcs_base_url));
    std::string url = nolt::env::env_string_lenient("CLICKHOUSE_URL", kDefaultClickHouseUrl);
    p.clickhouse = NOLT_TRY(clickhouse::read_clickhouse_credentials(executor, std::move(url)));
  }
  return p;
}

// The shared state and background work built between store readiness and the listeners.
struct Shared {
  websocket::VersionSender versions;
  std::shared_ptr<lifecycle::LifecycleLocks> locks;
  std::shared_ptr<lifecycle::LifecycleBarrier> barrier;
  local::ActivityTrackerRef tracker;
  std::shared_ptr<ingest::IngestBookkeeping> bookkeeping;
  std::shared_ptr<ingest::FlushAdmission> flush_admission;
  std::shared_ptr<rpc::ServiceState> service;
  http_transport::OriginPolicyRef origin_policy;
};

// Builds each object before the ones that receive it, so the order of the steps follows their
// dependencies. Some steps start background tasks, and a later step can still fail while those are
// running; that is why the caller closes the pool on an error from here.
nolt::Result<Shared> shared_state(asio::any_io_executor executor, ServerMode mode,
                                  const ListenerSettings& listeners,
                                  std::shared_ptr<clickhouse::ClickHouseStore> store,
                                  std::shared_ptr<pg::Pool> pool) {
  // The watchdog notifier (when its URL is set), then the version channel.
  auto watchdog = NOLT_TRY(notifier::start_watchdog_notifier_from_env(executor));
  Shared s{.versions = websocket::new_ws_push_channel()};
  s.locks = lifecycle::new_lifecycle_locks();
  s.barrier = std::make_shared<lifecycle::LifecycleBarrier>();
  s.tracker = local::new_activity_tracker(mode == ServerMode::local);
  // The watcher gets the same version channel that the websocket state is later built with, as do
  // the ingest bookkeeping and the reaper.
  query::spawn_status_watcher(executor, pool, s.versions);
  s.bookkeeping = NOLT_TRY(ingest::start_ingest_bookkeeping(
      executor, ingest::DrainSettings{.pool = pool,
                                      .versions = s.versions,
                                      .series_cache = store->series_cache,
                                      .tracker = s.tracker}));
  // Read as a step of its own, so a bad flush setting ends the start before flush admission is
  // configured.
  auto flush_settings = NOLT_TRY(ingest::read_flush_settings());
  s.flush_admission =
      ingest::configure_flush_admission(executor,
                                        ingest::IngestHandles{.executor = executor,
                                                              .store = store,
                                                              .pool = pool,
                                                              .locks = s.locks,
                                                              .bookkeeping = s.bookkeeping},
                                        flush_settings);
  // Has to follow the flush admission, whose row storage it shares. The other members keep their
  // defaults: the chart row pool, the system clock, a pass every 10 seconds and a limit of 30 idle
  // seconds.
  start_idle_memory_release(executor, std::make_shared<const IdleMemoryRelease>(IdleMemoryRelease{
                                          .row_storage = s.flush_admission->row_storage}));
  auto chart_admission = NOLT_TRY(query::configure_chart_admission());
  query::QueryStores stores{s.locks, pool, store, std::move(chart_admission)};
  stores.versions = s.versions;
  stores.bookkeeping = s.bookkeeping;
  // Without a watchdog, notify is left as it was constructed. The lambda holds its own copy of the
  // handle, because it is called after this function has returned.
  if (watchdog) {
    stores.notify = [watchdog](nolt::NotifyRunLifecycleRequest notice) {
      notifier::notify_run_lifecycle(*watchdog, std::move(notice));
    };
  }
  s.service =
      std::make_shared<rpc::ServiceState>(s.barrier, s.tracker, s.versions, rpc::RpcInstruments{},
                                          std::move(stores), s.flush_admission);
  // Imports get the same pool, locks and tracker as the other paths. The locks have to be the very
  // ones that ingest, queries and the reaper hold, or work on the same run would not exclude each
  // other.
  s.service->set_import_lane(
      bulk_import::load_import_config(executor, store, pool, s.locks, s.tracker));

  const auto* local = std::get_if<LocalListenerSettings>(&listeners);
  // In local mode the policy follows from the dashboard port; in hosted mode it comes from a
  // setting, which can fail to load.
  auto policy = NOLT_TRY(local ? http_transport::local_origin_policy(local->dashboard_addr.port())
                               : http_transport::allowed_origins_setting());
  s.origin_policy = std::make_shared<const http_transport::BrowserOriginPolicy>(std::move(policy));
  NOLT_LOG(info, kServerTarget, "browser origin policy configured",
           {"allowed_origins", http_transport::origin_policy_text(*s.origin_policy)});

  // Last, the reaper's settings (the fixed ones in local mode), then the reaper.
  auto reaper_config =
      local ? deletion::local_reaper_config() : NOLT_TRY(deletion::load_reaper_config());
  // Nothing after this can fail, so the reaper is never started for a shared state that this
  // function then refuses.
  deletion::start_run_reaper(executor, deletion::RunReaper{.config = reaper_config,
                                                           .pool = pool,
                                                           .store = store,
                                                           .locks = s.locks,
                                                           .versions = s.versions,
                                                           .tracker = s.tracker,
                                                           .clock = nolt::async::system_clock(),
                                                           .timings = {},
                                                           .metrics = &nolt::metrics::registry()});
  return s;
}

// The media root and its missing parents, created on the blocking pool.
asio::awaitable<nolt::Result<void>> create_media_root(std::string root) {
  // The closure owns the path, so the string stays alive while the blocking thread works on it.
  auto create = [root = std::move(root)]() -> nolt::Result<void> {
    std::error_code ec;
    // The return value is false when the directory already exists, so success is judged by the
    // error code alone. A restart with an existing media root therefore passes.
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(nolt::os_error(ec.value()));
    return {};
  };
  co_return co_await nolt::async::run_blocking(std::move(create));
}

// The tracker is a separate argument, although Shared has one, because hosted mode passes null
// here and local mode passes the shared one.
std::shared_ptr<const websocket::WsProxyState> ws_state(const Shared& s,
                                                        local::ActivityTrackerRef tracker) {
  return std::make_shared<const websocket::WsProxyState>(websocket::WsProxyState{
      websocket::make_ws_dispatch(s.service), s.versions, s.origin_policy, std::move(tracker)});
}

// Opens and starts the HTTP listeners of local mode; the native gRPC listener comes last.
nolt::Result<ListenerTaskSet> start_local_listeners(asio::any_io_executor ex,
                                                    const LocalListenerSettings& settings,
                                                    const std::optional<local::BearerPair>& bearers,
                                                    const Shared& s,
                                                    const http_transport::CdnStore& cdn) {
  // prelude() fills the pair in local mode. The test keeps the dereference for the upload router
  // from meeting an empty optional, and it comes before any socket is opened.
  if (!bearers) return nolt::fail("local authentication is required");
  ListenerTaskSet tasks;

  auto dashboard = NOLT_TRY(http_transport::open_tcp_listener(
      ex, "local dashboard", settings.dashboard_addr, settings.dashboard_fd));
  auto dashboard_routes = http_transport::dashboard_router(
      ws_state(s, s.tracker), settings.dashboard_addr, settings.cdn_addr, s.tracker);
  // Each listener is started and added to the set before the next one is opened. If a later one
  // can't be opened, the earlier ones have already been started, and the set that holds them goes
  // away with the return.
  tasks.add(ex, http_transport::spawn_http_listener(ex, "local dashboard", std::move(dashboard),
                                                    std::move(dashboard_routes)));

  auto cdn_listener = NOLT_TRY(
      http_transport::open_tcp_listener(ex, "local CDN", settings.cdn_addr, settings.cdn_fd));
  tasks.add(ex, http_transport::spawn_http_listener(
                    ex, "local CDN", std::move(cdn_listener),
                    http_transport::local_cdn_router(cdn, s.origin_policy, settings.cdn_addr)));

  // Uploads come in over a Unix socket and not over the CDN port. Their router gets the server
  // token only; the lifecycle token is for the native gRPC setup.
  auto upload = NOLT_TRY(http_transport::bind_private_unix_socket(ex, settings.cdn_upload_socket));
  tasks.add(
      ex, http_transport::spawn_http_listener(ex, "local CDN upload", std::move(upload),
                                              http_transport::upload_router(cdn, bearers->server)));
  return tasks;
}

// Hosted mode: the hosted CDN listener (media, websocket channel, alerts) and the metrics one.
nolt::Result<ListenerTaskSet> start_hosted_listeners(asio::any_io_executor ex,
                                                     const HostedListenerSettings& settings,
                                                     const Shared& s,
                                                     const http_transport::CdnStore& cdn) {
  ListenerTaskSet tasks;
  // Loaded before the first bind, so a bad alert setting ends the start before this function has
  // opened a port.
  auto alert_proxy = NOLT_TRY(alerts::load_alert_proxy_config());
  auto cdn_listener = NOLT_TRY(http_transport::bind_tcp_listener(ex, settings.cdn_addr));
  tasks.add(
      ex, http_transport::spawn_http_listener(
              ex, "hosted CDN", std::move(cdn_listener),
              http_transport::hosted_cdn_router(
                  cdn, ws_state(s, nullptr), alerts::alerts_router(alert_proxy, s.origin_policy))));

  // The metrics listener exists in hosted mode only; the local settings reader refuses both
  // METRICS variables.
  auto metrics = NOLT_TRY(http_transport::bind_tcp_listener(ex, settings.metrics_addr));
  tasks.add(ex, http_transport::spawn_http_listener(
                    ex, "metrics", std::move(metrics),
                    http_transport::metrics_router(nolt::metrics::registry())));
  return tasks;
}

// Chooses the setup type by the settings variant. The local branch relies on the token pair being
// present: prelude() fills it, and start_local_listeners, which runs earlier, fails the start
// without it.
rpc::NativeGrpcSetup native_grpc_setup(const ListenerSettings& listeners,
                                       const std::optional<local::BearerPair>& bearers,
                                       const Shared& s) {
  if (const auto* local = std::get_if<LocalListenerSettings>(&listeners)) {
    return rpc::LocalGrpcSetup{
        local->grpc_socket, bearers->server, bearers->lifecycle,
        std::make_shared<const local::LocalControlService>(s.bookkeeping, s.tracker)};
  }
  // The variant has two alternatives and the local one is ruled out above, so std::get finds the
  // hosted one.
  return rpc::HostedGrpcSetup{std::get<HostedListenerSettings>(listeners).grpc_addr,
                              s.origin_policy};
}

// The options are taken by value so that the coroutine frame owns them across its suspensions. The
// runtime is only referenced and has to outlive the coroutine.
asio::awaitable<nolt::Error> start_and_serve(nolt::async::Runtime& runtime, ServerOptions options) {
  asio::any_io_executor workers = runtime.executor();
  // 1. Settings, bearer tokens, the media backend, the ClickHouse client.
  auto p = prelude(workers, options);
  // Returns the error directly, because there is no pool to close yet.
  if (!p) co_return std::move(p).error();
  ServerMode mode = mode_of(p->listeners);

  // 2. Both databases ready, the outbox reconciled.
  auto pool = co_await ready_stores(p->clickhouse->client, p->database_url);
  if (!pool) co_return std::move(pool).error();

  // 3. Shared state and background work. From here on the drain task and the
  // ingest path hold the pool; a failing start closes it, so its work on this context ends.
  auto closing = [&](nolt::Error e) {
    (*pool)->close();
    // Hands the error back unchanged, so any later error return can be wrapped in this call.
    return e;
  };
  auto shared = shared_state(workers, mode, p->listeners, p->clickhouse, *pool);
  if (!shared) co_return closing(std::move(shared).error());

  // 4. The media root on disk or the bucket inventory, then the start counts as activity.
  std::string cdn_root = nolt::env::env_string_lenient("NOLT_CDN_ROOT", kDefaultCdnRoot);
  // Null means that media live on disk. Otherwise it points into p, which stays in the coroutine
  // frame until the end, so the uses further down remain valid.
  const auto* bucket = std::get_if<cdn_store::BucketBackend>(&p->cdn_backend);
  if (bucket) {
    // The bucket work is started and not awaited, so the listeners don't wait for it. The disk
    // branch does wait, because the root directory has to exist before a router uses it.
    start_cdn_migrate(workers, bucket->store);
  } else {
    auto root = co_await create_media_root(cdn_root);
    if (!root) co_return closing(std::move(root).error());
  }
  // The sampler reports the media disk only when media live on disk.
  sys_stats::start_sys_stats_sampler(
      workers, bucket ? std::nullopt : std::optional<std::string>(cdn_root), p->clickhouse);
  shared->tracker->touch_activity();

  // 5. One media store for every media router, the listeners in order, then supervision with
  // the native gRPC listener last.
  auto media = bucket
                   ? std::make_shared<const cdn_store::CdnStore>(bucket->store)
                   : std::make_shared<const cdn_store::CdnStore>(cdn_store::LocalStore(cdn_root));
  http_transport::CdnStore cdn{std::make_shared<cdn::CdnRoutes>(media, shared->tracker),
                               shared->tracker};
  // mode was derived from this same variant, so the std::get in the chosen branch always matches.
  auto tasks = mode == ServerMode::local
                   ? start_local_listeners(workers, std::get<LocalListenerSettings>(p->listeners),
                                           p->bearers, *shared, cdn)
                   : start_hosted_listeners(workers, std::get<HostedListenerSettings>(p->listeners),
                                            *shared, cdn);
  if (!tasks) co_return closing(std::move(tasks).error());
  // Reached only when the HTTP listeners have started, so a failure among them means the native
  // gRPC server is never set up.
  auto native = rpc::serve_native_grpc(native_grpc_setup(p->listeners, p->bearers, *shared),
                                       shared->service, workers);
  // Supervision is awaited first and the pool is closed after it returns, so the pool stays open
  // for as long as the listeners are supervised. The server spends its running life suspended
  // here.
  co_return closing(co_await supervise_listeners(std::move(*tasks), std::move(native)));
}

}  // namespace

// The start runs on a worker, so what its steps open on their own executor (the PostgreSQL pool
// and its first connection, timers) lives on a context that outlives it. On the caller's context
// (block_on's) it would be destroyed when a failed start returns, under the workers still using it.
asio::awaitable<nolt::Error> run_server(nolt::async::Runtime& runtime, ServerOptions options) {
  // Optional: a task's value must be default-constructible.
  auto on_worker = [](nolt::async::Runtime& rt,
                      ServerOptions o) -> asio::awaitable<std::optional<nolt::Error>> {
    co_return co_await start_and_serve(rt, std::move(o));
  };
  // The strand keeps the steps of the start from overlapping when the runtime has several workers.
  // The parts themselves receive the plain runtime executor, so their work isn't tied to this
  // strand.
  auto worker = asio::make_strand(runtime.executor());
  // The runtime and the options go in as parameters and not as lambda captures, so the coroutine
  // frame holds the options itself.
  auto ended = co_await nolt::async::await_on(worker, on_worker(runtime, std::move(options)));
  // on_worker returns the Error from start_and_serve, so the optional is filled whenever this line
  // is reached.
  co_return std::move(*ended);
}

}  // namespace nolt_server::startup
