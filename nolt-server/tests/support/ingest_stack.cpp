#include "nolt-server/tests/support/ingest_stack.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/schema.h"
#include "nolt-server/src/http_transport/origin_policy.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/rpc/native_grpc.h"
#include "nolt-server/src/rpc/service_state.h"

namespace nolt_server::testing {

// Steps and values count up from first_step, while timestamps start at 1000 in every batch: 3
// points from step 10 give steps 10, 11, 12 and timestamps 1000, 1001, 1002.
nolt::MetricsBatch batch(std::string project, std::string run, int points, int first_step,
                         std::string name) {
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

// Ends the stream, so it can be called once per call. Closing the write side tells the server that
// no more batches come; reading until Read() returns false collects the remaining acks, and only
// then does Finish() yield the status.
StreamOutcome finish_stream(grpc::ClientReaderWriter<nolt::MetricsBatch, nolt::IngestAck>& call) {
  call.WritesDone();
  StreamOutcome out;
  nolt::IngestAck ack;
  while (call.Read(&ack)) out.acks.push_back(ack.accepted_points());
  out.status = call.Finish();
  return out;
}

IngestStack::IngestStack() = default;
IngestStack::~IngestStack() = default;

void IngestStack::SetUp() {
  auto rt = nolt::async::Runtime::start({.worker_threads = 4});
  ASSERT_TRUE(rt) << rt.error().to_string();
  runtime_ = std::move(*rt);
  pg_.open();
  // A fatal assertion inside open() leaves only that function, so SetUp has to check for it and
  // stop by itself.
  if (HasFatalFailure()) return;
  auto standin = nolt::testing::ClickHouseStandin::start();
  ASSERT_TRUE(standin) << standin.error().to_string();
  standin_.emplace(std::move(*standin));

  auto pool = run(pg::connect_postgres_pool(pg_.url(), pg::PoolOptions{}));
  ASSERT_TRUE(pool) << pool.error().to_string();
  pool_ = *pool;
  auto pg_schema = run(pg::ensure_postgres_schema(*pool_));
  ASSERT_TRUE(pg_schema) << pg_schema.error().to_string();
  auto store = clickhouse::build_clickhouse_client(
      executor(), clickhouse::Transport{}, standin_->url(), standin_->user(), standin_->password());
  ASSERT_TRUE(store) << store.error().to_string();
  store_ = *store;
  auto ch_schema = run(clickhouse::ensure_clickhouse_schema(store_->client));
  ASSERT_TRUE(ch_schema) << ch_schema.error().to_string();

  locks_ = lifecycle::new_lifecycle_locks();
  tracker_ = local::new_activity_tracker(true);
  bookkeeping_ = std::make_shared<ingest::IngestBookkeeping>(store_->series_cache, tracker_);
  // Added last because the tables must exist. Batches for project p and run r then refer to a
  // known run.
  pg_.psql("INSERT INTO projects (project_id) VALUES ('p')");
  pg_.psql("INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('p', 'r', 'r', 1)");
}

// The checks allow for a SetUp that stopped early and for tests that never started the listener.
// The runtime stops last, since the listener runs on it.
void IngestStack::TearDown() {
  channel_.reset();
  if (listener_) listener_->abort();
  if (pool_) pool_->close();
  if (runtime_) runtime_->stop();
}

// The first call fixes the configuration; later calls return the same object, and changes made to
// the fixture's settings in between do not rebuild it.
ingest::FlushAdmission& IngestStack::admission() {
  if (!admission_) {
    admission_ =
        ingest::configure_flush_admission(executor(),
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

nolt::Nolt::Stub& IngestStack::stub() {
  if (!stub_) {
    // The service gets a shared pointer with an empty deleter: the fixture keeps ownership of the
    // admission, which must therefore outlive the service. Asking for it here also builds it if no
    // test has done so.
    auto service = std::make_shared<rpc::ServiceState>(
        std::make_shared<lifecycle::LifecycleBarrier>(), tracker_, websocket::new_ws_push_channel(),
        rpc::RpcInstruments{}, query::QueryStores{},
        std::shared_ptr<ingest::FlushAdmission>(&admission(), [](auto*) {}));
    // Must be set before the first call to stub(), as the service is built only once.
    if (import_lane_) service->set_import_lane(import_lane_);
    // Binding to port 0 lets the system choose a free port. The acceptor is closed again so that
    // the gRPC server can bind the number it got.
    asio::io_context probe;
    asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    auto policy = http_transport::parse_origin_policy(http_transport::kHostedDefaultOrigins);
    rpc::HostedGrpcSetup setup{
        startup::SocketAddress(asio::ip::make_address("127.0.0.1"), port),
        std::make_shared<const http_transport::BrowserOriginPolicy>(std::move(*policy))};
    listener_.emplace(runtime_->spawn(serve_native_grpc(std::move(setup), service, executor())));
    channel_ =
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
    // The listener starts in the background, so the first call waits up to 30 s for it. EXPECT is
    // used because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(
        channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
    stub_ = nolt::Nolt::NewStub(channel_);
  }
  return *stub_;
}

// Returns 0 both for a failed query, which also fails the test, and for a result without rows.
uint64_t IngestStack::ch_count(const std::string& sql) {
  auto got = run(clickhouse::fetch_all<clickhouse::SingleU64>(store_->client, sql));
  EXPECT_TRUE(got) << got.error().to_string();
  return got && !got->empty() ? (*got)[0].val : 0;
}

void IngestStack::fault(nlohmann::json f) {
  auto done = standin_->control("POST", "faults", f.dump());
  ASSERT_TRUE(done) << done.error().to_string();
}

void IngestStack::clear_faults() {
  (void)standin_->control("DELETE", "faults");
}

uint64_t IngestStack::stored() {
  return ch_count("SELECT count() AS val FROM vadr2.metrics");
}

size_t IngestStack::inserts_logged() {
  auto log = standin_->control("GET", "log");
  EXPECT_TRUE(log);
  size_t n = 0;
  for (const auto& e : nlohmann::json::parse(*log)) {
    // Matches the start of the statement, so a query that merely reads the table, such as the one
    // in stored(), is not counted.
    if (e["query"].get<std::string>().starts_with("INSERT INTO vadr2.metrics")) ++n;
  }
  return n;
}

// A label with an empty name selects the counter without labels.
double IngestStack::metric(const char* name, nolt::metrics::Label label) {
  auto& reg = nolt::metrics::registry();
  if (label.name.empty()) return static_cast<double>(reg.counter(name).value());
  return static_cast<double>(reg.counter(name, {label}).value());
}

void IngestStack::expect_idle() {
  auto& a = admission();
  auto tasks = nolt::metrics::registry().gauge("vadr2_ch_insert_tasks_active");
  // A stream's status can reach the client before its pump has let go of its cut's work guard.
  auto idle = [&] {
    // Idle means that no insert task runs, every flush permit is back, no bytes are held in the
    // budget and no work is registered as in flight.
    return tasks.value() == 0 && a.flush_semaphore->available() == a.flush_concurrency &&
           a.byte_budget->buffered() == 0 && tracker_->activity_snapshot().in_flight_work == 0;
  };
  // Waits at most 300 times 10 ms, about 3 s, and leaves as soon as all four conditions hold
  // together.
  for (int i = 0; i < 300 && !idle(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked one by one after the wait, so a timeout shows which quantity was not released.
  EXPECT_EQ(tasks.value(), 0);
  EXPECT_EQ(a.flush_semaphore->available(), a.flush_concurrency);
  EXPECT_EQ(a.byte_budget->buffered(), 0u);
  EXPECT_EQ(tracker_->activity_snapshot().in_flight_work, 0u);
}

}  // namespace nolt_server::testing
