// The ingest path on real stores for the pg_ingest_* tests: a fresh PostgreSQL database with the
// schema, the ClickHouse stand-in with the schema, the flush admission on a worker runtime and,
// on demand, the native gRPC listener serving ServiceState, reached with grpc++.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/core/metrics.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "nolt-server/src/lifecycle.h"
#include "nolt-server/src/origin_policy.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/rpc/native_grpc.h"
#include "nolt-server/src/service_state.h"
#include "proto/nolt.grpc.pb.h"
#include "tests/fixtures/clickhouse_standin.h"
#include "tests/fixtures/pg_fixture.h"

namespace nolt_server::testing {

namespace asio = boost::asio;

inline nolt::MetricsBatch batch(std::string project, std::string run, int points, int first_step = 0,
                         std::string name = "loss") {
  nolt::MetricsBatch b;
  b.set_project_id(std::move(project));
  b.set_run_id(std::move(run));
  for (int i = 0; i < points; ++i) {
    auto* p = b.add_points();
    p->set_metric_name(name);
    p->set_step(first_step + i);
    p->set_timestamp_ms(1000 + i);
    p->set_value(static_cast<float>(first_step + i));
  }
  return b;
}

class IngestStack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = nolt::Runtime::start({.worker_threads = 4});
    ASSERT_TRUE(rt) << rt.error().to_string();
    runtime_ = std::move(*rt);
    auto db = nolt::test::fresh_database();
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
    auto standin = nolt::test::ClickHouseStandin::start();
    ASSERT_TRUE(standin) << standin.error().to_string();
    standin_.emplace(std::move(*standin));

    auto pool = run(pg::connect_postgres_pool(db_->url(), pg::PoolOptions{}));
    ASSERT_TRUE(pool) << pool.error().to_string();
    pool_ = *pool;
    auto pg_schema = run(pg::ensure_postgres_schema(*pool_));
    ASSERT_TRUE(pg_schema) << pg_schema.error().to_string();
    auto store = clickhouse::build_clickhouse_client(executor(), clickhouse::Transport{},
                                                     standin_->url(), standin_->user(),
                                                     standin_->password());
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = *store;
    auto ch_schema = run(clickhouse::ensure_clickhouse_schema(store_->client));
    ASSERT_TRUE(ch_schema) << ch_schema.error().to_string();

    locks_ = new_lifecycle_locks();
    tracker_ = new_activity_tracker(true);
    bookkeeping_ = std::make_shared<IngestBookkeeping>(store_->series_cache, tracker_);
    psql("INSERT INTO projects (project_id) VALUES ('p')");
    psql("INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('p', 'r', 'r', 1)");
  }

  void TearDown() override {
    channel_.reset();
    if (listener_) listener_->abort();
    if (pool_) pool_->close();
    if (runtime_) runtime_->stop();
  }

  asio::any_io_executor executor() { return runtime_->executor(); }

  // Runs on a worker (a strand of its own) and waits for the value.
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto joined = runtime_->block_on(runtime_->spawn(std::move(work)).join());
    if (!joined) throw std::runtime_error("task lost: " + joined.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
  }

  // The flush admission, built on first use from `settings_` and `timings_`.
  ingest::FlushAdmission& admission() {
    if (!admission_) {
      admission_ = ingest::configure_flush_admission(
          executor(),
          ingest::IngestHandles{.executor = executor(),
                                .store = store_,
                                .pool = pool_,
                                .locks = locks_,
                                .bookkeeping = bookkeeping_,
                                .clock = clock_,
                                .timings = timings_},
          settings_);
    }
    return *admission_;
  }

  // The grpc++ stub of a listener serving ServiceState with the admission.
  nolt::Nolt::Stub& stub() {
    if (!stub_) {
      auto service = std::make_shared<ServiceState>(std::make_shared<LifecycleBarrier>(), tracker_,
                                                    new_ws_push_channel(), RpcInstruments{},
                                                    query::QueryStores{},
                                                    std::shared_ptr<ingest::FlushAdmission>(
                                                        &admission(), [](auto*) {}));
      if (import_lane_) service->set_import_lane(import_lane_);
      asio::io_context probe;
      asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
      auto port = a.local_endpoint().port();
      a.close();
      auto policy = parse_origin_policy(kHostedDefaultOrigins);
      HostedGrpcSetup setup{SocketAddress(asio::ip::make_address("127.0.0.1"), port),
                            std::make_shared<const BrowserOriginPolicy>(std::move(*policy))};
      listener_.emplace(runtime_->spawn(serve_native_grpc(std::move(setup), service, executor())));
      channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                     grpc::InsecureChannelCredentials());
      EXPECT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() +
                                             std::chrono::seconds(30)));
      stub_ = nolt::Nolt::NewStub(channel_);
    }
    return *stub_;
  }

  void psql(const std::string& sql) {
    auto done = nolt::test::exec(db_->url(), sql);
    ASSERT_TRUE(done) << done.error();
  }
  std::string pg_value(const std::string& sql) {
    auto rows = nolt::test::query(db_->url(), sql);
    EXPECT_TRUE(rows) << rows.error();
    return rows && !rows->empty() && (*rows)[0][0] ? *(*rows)[0][0] : "NULL";
  }
  uint64_t ch_count(const std::string& sql) {
    auto got = run(clickhouse::fetch_all<clickhouse::SingleU64>(store_->client, sql));
    EXPECT_TRUE(got) << got.error().to_string();
    return got && !got->empty() ? (*got)[0].val : 0;
  }
  void fault(nlohmann::json f) {
    auto done = standin_->control("POST", "faults", f.dump());
    ASSERT_TRUE(done) << done.error().to_string();
  }
  void clear_faults() { (void)standin_->control("DELETE", "faults"); }

  uint64_t stored() { return ch_count("SELECT count() AS val FROM vadr2.metrics"); }
  size_t inserts_logged() {
    auto log = standin_->control("GET", "log");
    EXPECT_TRUE(log);
    size_t n = 0;
    for (const auto& e : nlohmann::json::parse(*log)) {
      if (e["query"].get<std::string>().starts_with("INSERT INTO vadr2.metrics")) ++n;
    }
    return n;
  }
  double metric(const char* name, nolt::metrics::Label label = {"", ""}) {
    auto& reg = nolt::metrics::registry();
    if (label.name.empty()) return static_cast<double>(reg.counter(name).value());
    return static_cast<double>(reg.counter(name, {label}).value());
  }
  // Tasks, permits and charges are back where they started once the tasks ended.
  void expect_idle() {
    auto& a = admission();
    auto tasks = nolt::metrics::registry().gauge("vadr2_ch_insert_tasks_active");
    for (int i = 0; i < 300 && tasks.value() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(tasks.value(), 0);
    EXPECT_EQ(a.flush_semaphore->available(), a.flush_concurrency);
    EXPECT_EQ(a.byte_budget->buffered(), 0u);
    EXPECT_EQ(tracker_->activity_snapshot().in_flight_work, 0u);
  }

  std::unique_ptr<nolt::Runtime> runtime_;
  std::optional<nolt::test::TestDatabase> db_;
  std::optional<nolt::test::ClickHouseStandin> standin_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<clickhouse::ClickHouseStore> store_;
  std::shared_ptr<LifecycleLocks> locks_;
  ActivityTrackerRef tracker_;
  std::shared_ptr<IngestBookkeeping> bookkeeping_;
  std::shared_ptr<const nolt::Clock> clock_ = nolt::system_clock();
  ingest::IngestTimings timings_;
  ingest::FlushSettings settings_;
  std::shared_ptr<ingest::FlushAdmission> admission_;
  std::shared_ptr<const bulk_import::ImportLaneConfig> import_lane_;  // set before stub()
  std::optional<nolt::JoinHandle<nolt::Result<void>>> listener_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<nolt::Nolt::Stub> stub_;
};

}  // namespace nolt_server::testing
