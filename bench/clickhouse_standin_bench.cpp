// The ClickHouse stand-in against bare SQLite, side by side in one run:
//   - inserting MetricRows: SQLite's own prepared INSERT of the same rows in one transaction,
//     against the stand-in's RowBinary insert path (parse, decode, sort check, parts, the
//     outbox materialized view) into the real vadr2.metrics schema;
//   - reading one series of 100000 points: a plain SQLite scan of the same rows, against the
//     stand-in's FINAL full read in RowBinary, with the series written as one part, as 100
//     parts, and twice over (two versions of every point to merge).
// Rates are rows per second (items_per_second).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/clock.h"
#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/engine/processes.h"

namespace {

using namespace clickhouse_standin;

constexpr int kRows = 100000;

std::string scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("standin-bench-{}-{}", name, getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

void put_string(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size()));
  out.append(s);
}

void put_i64(std::string& out, int64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// Numeric MetricRows of one series in RowBinary.
std::string metric_rows(std::string_view run, int rows = kRows, int first_step = 0) {
  std::string out;
  out.reserve(static_cast<size_t>(rows) * 60);
  for (int i = first_step; i < first_step + rows; ++i) {
    put_string(out, "project-benchmark");
    put_string(out, run);
    put_string(out, "train/loss");
    put_string(out, "");
    put_i64(out, i);
    put_i64(out, 1700000000000 + i);
    out.push_back(0);
    float v = 1.0f / static_cast<float>(i + 1);
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
    out.push_back(1);
    out.push_back(1);
  }
  return out;
}

constexpr std::string_view kInsert =
    "INSERT INTO vadr2.metrics(`project_id`,`run_id`,`metric_name`,`tag`,`step`,`timestamp_ms`,"
    "`value`,`cdn_key`,`text_data`) FORMAT RowBinary\n";

struct Standin {
  explicit Standin(const std::string& name) : dir(scratch_dir(name)), engine(dir, clock, processes) {
    engine.open();
    for (std::string_view sql : {
             "CREATE DATABASE vadr2",
             "CREATE TABLE vadr2.metrics (project_id LowCardinality(String), run_id "
             "LowCardinality(String), metric_name LowCardinality(String), tag LowCardinality(String) "
             "DEFAULT '', step Int64 CODEC(DoubleDelta, ZSTD(1)), timestamp_ms Int64 DEFAULT 0 "
             "CODEC(DoubleDelta, ZSTD(1)), value Nullable(Float32) CODEC(Gorilla, ZSTD(1)), cdn_key "
             "Nullable(String) CODEC(ZSTD(3)), text_data Nullable(String) CODEC(ZSTD(3)), "
             "inserted_at DateTime64(3) DEFAULT now64(3) CODEC(DoubleDelta, ZSTD(1)), INDEX "
             "idx_inserted_at inserted_at TYPE minmax GRANULARITY 1) ENGINE = "
             "ReplacingMergeTree(inserted_at) PARTITION BY project_id ORDER BY (project_id, run_id, "
             "metric_name, tag, step) SETTINGS index_granularity = 8192",
             "CREATE TABLE vadr2.metric_registry_outbox (project_id LowCardinality(String), run_id "
             "LowCardinality(String), metric_name LowCardinality(String), metric_type UInt8) ENGINE "
             "= ReplacingMergeTree(metric_type) ORDER BY (project_id, run_id, metric_name)",
             "CREATE MATERIALIZED VIEW vadr2.metric_registry_outbox_mv TO "
             "vadr2.metric_registry_outbox AS SELECT project_id, run_id, metric_name, "
             "max(toUInt8(multiIf(text_data IS NOT NULL, 3, value IS NOT NULL, 2, 1))) AS "
             "metric_type FROM vadr2.metrics GROUP BY project_id, run_id, metric_name"})
      run(sql);
  }
  ~Standin() { std::filesystem::remove_all(dir); }
  QueryAnswer run(std::string_view text) {
    QueryRequest r;
    r.text = text;
    QueryAnswer a = engine.execute(r);
    if (a.code) throw std::runtime_error(a.message);
    return a;
  }
  std::string dir;
  Clock clock;
  ProcessList processes;
  Engine engine;
};

struct BareSqlite {
  explicit BareSqlite(const std::string& name) : dir(scratch_dir(name)) {
    sqlite3_open((dir + "/bare.sqlite3").c_str(), &db);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536");
    exec("CREATE TABLE metrics(project_id, run_id, metric_name, tag, step, timestamp_ms, value, "
         "cdn_key, text_data, inserted_at)");
  }
  ~BareSqlite() {
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  void insert_rows(std::string_view run, int rows = kRows, int first_step = 0) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO metrics VALUES(?,?,?,?,?,?,?,?,?,?)", -1, &s, nullptr);
    exec("BEGIN");
    for (int i = first_step; i < first_step + rows; ++i) {
      sqlite3_bind_text(s, 1, "project-benchmark", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, run.data(), static_cast<int>(run.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 3, "train/loss", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 4, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(s, 5, i);
      sqlite3_bind_int64(s, 6, 1700000000000 + i);
      sqlite3_bind_double(s, 7, 1.0 / (i + 1));
      sqlite3_bind_null(s, 8);
      sqlite3_bind_null(s, 9);
      sqlite3_bind_int64(s, 10, 1700000000000);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    exec("COMMIT");
    sqlite3_finalize(s);
  }
  std::string dir;
  sqlite3* db = nullptr;
};

void BM_SqliteBareInsert(benchmark::State& state) {
  BareSqlite bare("bare-insert");
  int run = 0;
  for (auto _ : state) bare.insert_rows(fmt::format("run-{}", run++));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteBareInsert)->Unit(benchmark::kMillisecond);

void BM_StandinRowBinaryInsert(benchmark::State& state) {
  Standin ch("insert");
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = std::string(kInsert) + metric_rows(fmt::format("run-{}", run++));
    state.ResumeTiming();
    ch.run(body);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StandinRowBinaryInsert)->Unit(benchmark::kMillisecond);

// Small inserts, as ingest flushes them: 100 rows per statement (and per transaction).
constexpr int kSmall = 100;

void BM_SqliteBareSmallInserts(benchmark::State& state) {
  BareSqlite bare("bare-small");
  int step = 0;
  for (auto _ : state) {
    bare.insert_rows("run-1", kSmall, step);
    step += kSmall;
  }
  state.SetItemsProcessed(state.iterations() * kSmall);
}
BENCHMARK(BM_SqliteBareSmallInserts)->Unit(benchmark::kMicrosecond);

void BM_StandinSmallInserts(benchmark::State& state) {
  Standin ch("small");
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = std::string(kInsert) + metric_rows("run-1", kSmall, step);
    step += kSmall;
    state.ResumeTiming();
    ch.run(body);
  }
  state.SetItemsProcessed(state.iterations() * kSmall);
}
BENCHMARK(BM_StandinSmallInserts)->Unit(benchmark::kMicrosecond);

void BM_SqlitePlainScan(benchmark::State& state) {
  BareSqlite bare("bare-scan");
  bare.insert_rows("run-1");
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(bare.db, "SELECT tag, step, timestamp_ms, value, inserted_at FROM metrics", -1, &s, nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      sum += sqlite3_column_bytes(s, 0) + sqlite3_column_int64(s, 1) + sqlite3_column_int64(s, 2) +
             static_cast<int64_t>(sqlite3_column_double(s, 3)) + sqlite3_column_int64(s, 4);
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqlitePlainScan)->Unit(benchmark::kMillisecond);

// The full read of a series as the server sends it (with the column named, as the alias rule
// requires for the NULL filter to work).
constexpr std::string_view kFullRead =
    "SELECT tag, step, timestamp_ms, assumeNotNull(value) AS value, toUInt8(1) AS is_value, "
    "toUnixTimestamp64Milli(inserted_at) AS inserted_ms FROM vadr2.metrics FINAL "
    "WHERE project_id = 'project-benchmark' AND run_id = 'run-1' AND metric_name = 'train/loss' "
    "AND metrics.value IS NOT NULL ORDER BY tag, step FORMAT RowBinary";

void BM_StandinFinalRead(benchmark::State& state) {
  Standin ch(fmt::format("final-{}", state.range(0)));
  ch.run(std::string(kInsert) + metric_rows("run-0"));  // a neighbour series
  std::string rows = metric_rows("run-1");
  size_t parts = static_cast<size_t>(state.range(0));
  size_t per_part = rows.size() / parts;  // rows are of equal size, kRows divides evenly
  for (size_t p = 0; p < parts; ++p)
    ch.run(std::string(kInsert) + rows.substr(p * per_part, per_part));
  size_t bytes = 0;
  for (auto _ : state) bytes = ch.run(kFullRead).body.size();
  if (bytes == 0) state.SkipWithError("the read returned nothing");
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_StandinFinalRead)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// The same series written twice over: every point has two versions in two parts, so FINAL
// has to merge them.
void BM_StandinFinalReadRewritten(benchmark::State& state) {
  Standin ch("final-rewritten");
  std::string rows = metric_rows("run-1");
  ch.run(std::string(kInsert) + rows);
  ch.run(std::string(kInsert) + rows);
  size_t bytes = 0;
  for (auto _ : state) bytes = ch.run(kFullRead).body.size();
  if (bytes == 0) state.SkipWithError("the read returned nothing");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StandinFinalReadRewritten)->Unit(benchmark::kMillisecond);

}  // namespace
