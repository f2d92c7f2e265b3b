// A fresh database with the schema on the benchmark's private cluster, a pool on it, and the
// io_context that runs the pool's statements to completion.
#pragma once

#include <memory>
#include <optional>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/pg_cluster.h"
#include "common/testing/pg_fixture.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/pg/pool.h"
#include "nolt-server/src/pg/schema.h"

namespace nolt_bench {

struct PgStore {
  boost::asio::io_context io;
  std::optional<nolt::testing::TestDatabase> db;
  std::shared_ptr<nolt_server::pg::Pool> pool;

  // False, with the benchmark skipped, when the cluster or the schema is not there.
  bool open(benchmark::State& state) {
    namespace pg = nolt_server::pg;
    if (!Cluster::get().ok()) {
      state.SkipWithError("the PostgreSQL cluster did not start");
      return false;
    }
    auto fresh = nolt::testing::fresh_database();
    if (!fresh) {
      state.SkipWithError(fresh.error().to_string().c_str());
      return false;
    }
    db.emplace(std::move(*fresh));
    auto connect = pg::parse_connect_options(db->url());
    pool = pg::Pool::create(io.get_executor(), *connect);
    if (auto schema = nolt::testing::run_io(io, pg::ensure_postgres_schema(*pool)); !schema) {
      state.SkipWithError(schema.error().to_string().c_str());
      return false;
    }
    return true;
  }
  ~PgStore() {
    if (pool) pool->close();
    pool.reset();
  }
};

}  // namespace nolt_bench
