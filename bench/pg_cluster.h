// One private PostgreSQL cluster for the whole benchmark process (the test fixture's script),
// stopped at exit; NOLT_TEST_PG_STATE points the database fixture at it. fresh_stores: a fresh
// database of it and a ClickHouse stand-in.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/core/error.h"
#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"

namespace nolt_bench {

// One cluster for the whole benchmark process, stopped at exit.
class Cluster {
 public:
  static Cluster& get() {
    static Cluster cluster;
    return cluster;
  }
  bool ok() const { return ok_; }

 private:
  Cluster() {
    state_ = std::filesystem::temp_directory_path() / ("nolt-bench-pg." + std::to_string(getpid()));
    script_ = std::string(NOLT_SOURCE_DIR) + "/tests/fixtures/pg_cluster";
    ok_ = std::system((script_ + " start " + state_.string() + " >/dev/null").c_str()) == 0;
    setenv("NOLT_TEST_PG_STATE", state_.c_str(), 1);
  }
  ~Cluster() {
    std::system((script_ + " stop " + state_.string()).c_str());
    std::filesystem::remove_all(state_);
  }
  std::filesystem::path state_;
  std::string script_;
  bool ok_ = false;
};

// The stores a benchmark's server runs on.
struct FreshStores {
  nolt::testing::TestDatabase db;
  nolt::testing::ClickHouseStandin standin;
};
inline nolt::Result<FreshStores> fresh_stores() {
  if (!Cluster::get().ok()) return nolt::fail("the PostgreSQL cluster did not start");
  auto db = NOLT_TRY(nolt::testing::fresh_database());
  auto standin = NOLT_TRY(nolt::testing::ClickHouseStandin::start());
  return FreshStores{std::move(db), std::move(standin)};
}

}  // namespace nolt_bench
