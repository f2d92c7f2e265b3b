// The ingest path on real stores for the ingest tests: a fresh PostgreSQL database with the
// schema, the ClickHouse stand-in with the schema, the flush admission on a worker runtime and,
// on demand, the native gRPC listener serving ServiceState, reached with grpc++.
// The bodies live in ingest_stack.cpp (library nolt_ingest_stack), so the units that include this
// header do not compile the server's gRPC listener and service headers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/runtime.h"
#include "common/core/metrics.h"
#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/pool.h"
#include "proto/nolt.grpc.pb.h"

namespace nolt_server::bulk_import {
struct ImportLaneConfig;
}

namespace nolt_server::testing {

namespace asio = boost::asio;

nolt::MetricsBatch batch(std::string project, std::string run, int points, int first_step = 0,
                         std::string name = "loss");

// What a bidirectional ingest call answered: each acknowledgement's accepted points, then the
// status.
struct StreamOutcome {
  std::vector<uint64_t> acks;
  grpc::Status status;
};
// Ends the call's writes and reads every answer.
StreamOutcome finish_stream(grpc::ClientReaderWriter<nolt::MetricsBatch, nolt::IngestAck>& call);

class IngestStack : public ::testing::Test {
 protected:
  IngestStack();
  ~IngestStack() override;
  void SetUp() override;
  void TearDown() override;

  asio::any_io_executor executor() { return runtime_->executor(); }

  // Runs on a worker (a strand of its own) and waits for the value.
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto joined = runtime_->block_on(runtime_->spawn(std::move(work)).join());
    if (!joined) throw std::runtime_error("task lost: " + joined.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
  }

  // The flush admission, built on first use from `settings_` and `timings_`.
  ingest::FlushAdmission& admission();

  // The grpc++ stub of a listener serving ServiceState with the admission.
  nolt::Nolt::Stub& stub();

  uint64_t ch_count(const std::string& sql);
  void fault(nlohmann::json f);
  void clear_faults();

  uint64_t stored();
  size_t inserts_logged();
  double metric(const char* name, nolt::metrics::Label label = {"", ""});
  // Tasks, permits and charges are back where they started once the tasks ended.
  void expect_idle();

  std::unique_ptr<nolt::async::Runtime> runtime_;
  nolt::testing::PgDatabase pg_;
  std::optional<nolt::testing::ClickHouseStandin> standin_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<clickhouse::ClickHouseStore> store_;
  std::shared_ptr<lifecycle::LifecycleLocks> locks_;
  local::ActivityTrackerRef tracker_;
  std::shared_ptr<ingest::IngestBookkeeping> bookkeeping_;
  std::shared_ptr<const nolt::async::Clock> clock_ = nolt::async::system_clock();
  ingest::IngestTimings timings_;
  ingest::FlushSettings settings_;
  std::shared_ptr<ingest::FlushAdmission> admission_;
  std::shared_ptr<const bulk_import::ImportLaneConfig> import_lane_;  // set before stub()
  std::optional<nolt::async::JoinHandle<nolt::Result<void>>> listener_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<nolt::Nolt::Stub> stub_;
};

}  // namespace nolt_server::testing
