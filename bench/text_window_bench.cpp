// QueryTextWindow against its own statements run bare, on 20,000 text points in the stand-in and
// a run row in a private PostgreSQL cluster: a 2,000-line window with a fresh index (the chunk
// statement) and with a cold one (the index statement, then the chunk statement), a search
// against streaming its rows; the read gate's run lookup counts on both sides. Also the text
// index cache's byte estimate against the heap it really takes after ten caps' worth of indexes.
#include <malloc.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "bench/metric_rows.h"
#include "bench/pg_store.h"
#include "common/testing/pg_fixture.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/reads.h"
#include "nolt-server/src/lifecycle/lifecycle.h"
#include "nolt-server/src/pg/run_rows.h"
#include "nolt-server/src/query/text_window.h"

namespace {

namespace asio = boost::asio;
using namespace nolt_server;

constexpr int kTextPoints = 20'000;
constexpr uint32_t kWindowLines = 2'000;
constexpr int64_t kNowMs = 1'700'000'000'000;

// Point i holds (i % 3) + 1 lines, so the window spans about a thousand points.
std::string text_of(int i) {
  std::string text;
  for (int line = 0; line <= i % 3; ++line) {
    text += fmt::format("step {} line {}: loss {:.4f}, lr 3e-4, throughput {} tokens/s\r\n", i,
                        line, 1.0 / (1 + i), 1000 + i);
  }
  return text;
}

// The stores, seeded once for the whole process.
struct Fixture {
  nolt_bench::PgStore postgres;
  asio::io_context& io = postgres.io;
  std::optional<nolt_bench::StandinStore> ch;
  query::QueryStores stores;

  bool open(benchmark::State& state) {
    if (!postgres.open(state)) return false;
    auto fail = [&](const nolt::Error& e) {
      state.SkipWithError(e.to_string().c_str());
      return false;
    };
    auto seeded = nolt::testing::exec(postgres.db->url(),
                                      "INSERT INTO projects (project_id) VALUES ('p');"
                                      "INSERT INTO runs (project_id, run_id, run_name, ordinal) "
                                      "VALUES ('p', 'r', 'r', 1)");
    if (!seeded) return fail(seeded.error());
    auto store = nolt_bench::standin_with_schema(io);
    if (!store) return fail(store.error());
    ch.emplace(std::move(*store));
    std::vector<clickhouse::MetricRow> rows;
    for (int i = 0; i < kTextPoints; ++i) {
      rows.push_back({.project_id = "p",
                      .run_id = "r",
                      .metric_name = i % 2 ? "log/stderr" : "log/stdout",
                      .tag = "",
                      .step = i,
                      .timestamp_ms = kNowMs + i,
                      .text_data = text_of(i)});
    }
    auto inserted = nolt::testing::run_io(
        io,
        clickhouse::insert_metric_points(ch->store->client, rows, std::chrono::seconds(120), true));
    if (!inserted) return fail(inserted.error());
    stores = query::QueryStores{lifecycle::new_lifecycle_locks(), postgres.pool, ch->store};
    return true;
  }

  const std::vector<std::string>& names() const {
    static const std::vector<std::string> n{"log/stderr", "log/stdout"};
    return n;
  }
  caches::TextIndexKey key() const { return {"p", "r", names()}; }
  nolt::QueryTextWindowRequest request(std::string search = {}) const {
    nolt::QueryTextWindowRequest r;
    r.set_project_id("p");
    r.set_run_id("r");
    for (const auto& n : names()) r.add_metric_names(n);
    r.set_line_offset(search.empty() ? 15'000 : 0);
    r.set_line_limit(kWindowLines);
    r.set_search(std::move(search));
    return r;
  }
  // The read gate's statement, as the window runs it.
  bool lookup_run() {
    std::vector<RunKey> keys{{"p", "r"}};
    auto states = nolt::testing::run_io(io, pg::lookup_run_states(*postgres.pool, keys));
    return states && states->size() == 1;
  }
  void drop_index() { ch->store->text_index_cache->invalidate_text_index_runs(RunKey{"p", "r"}); }
};

// Time stands still: a stored index stays fresh.
class FrozenClock final : public nolt::async::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::hours(1)); }
  std::int64_t epoch_ms() const override { return kNowMs; }
  asio::awaitable<void> sleep_until(time_point) const override { co_return; }
};

// The fixture, opened by the first benchmark that needs it; nullptr (the benchmark skipped) when
// it could not be.
Fixture* ready(benchmark::State& state) {
  static Fixture* fixture = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto* f = new Fixture;  // lives to the process's end, as its cluster does
    if (f->open(state)) fixture = f;
    return fixture;
  }
  if (!fixture) state.SkipWithError("the stores did not open");
  return fixture;
}
bool window(Fixture& f, benchmark::State& state, const nolt::QueryTextWindowRequest& request) {
  auto answer = nolt::testing::run_io(f.io, query::read_text_window(f.stores, request));
  if (!answer || answer->lines_size() == 0) {
    state.SkipWithError(answer ? "empty window" : answer.error().message.c_str());
    return false;
  }
  benchmark::DoNotOptimize(answer);
  return true;
}

// The index every bare form starts from, and the chunk statement of the window in it.
struct WindowStatement {
  caches::TextIndexPtr index;
  std::string sql;
};
std::optional<WindowStatement> window_statement(Fixture& f) {
  auto index = nolt::testing::run_io(f.io, query::load_text_index(*f.ch->store, f.key()));
  if (!index) return std::nullopt;
  auto records = text_index_window(**index, f.request().line_offset(), kWindowLines);
  if (records.empty()) return std::nullopt;
  auto sql = query::text_chunk_statement(f.key(), records.front(), records.back());
  if (!sql) return std::nullopt;
  return WindowStatement{*index, *sql};
}

bool bare_chunks(Fixture& f, const std::string& sql) {
  auto rows = nolt::testing::run_io(f.io, clickhouse::fetch_all<query::TextChunkDataRow>(
                                              query::text_reader(f.ch->store->client), sql));
  benchmark::DoNotOptimize(rows);
  return rows && !rows->empty();
}

void BM_TextWindowFreshIndex(benchmark::State& state) {
  Fixture* f = ready(state);
  if (!f) return;
  auto frozen =
      std::make_shared<caches::TextIndexCache>(64ULL << 20, std::make_shared<FrozenClock>());
  auto kept = std::exchange(f->ch->store->text_index_cache, frozen);
  auto request = f->request();
  for (auto _ : state) {
    if (!window(*f, state, request)) break;
  }
  f->ch->store->text_index_cache = std::move(kept);
}
BENCHMARK(BM_TextWindowFreshIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextWindowFreshIndexBare(benchmark::State& state) {
  Fixture* f = ready(state);
  if (!f) return;
  auto statement = window_statement(*f);
  if (!statement) return state.SkipWithError("no window statement");
  for (auto _ : state) {
    if (!f->lookup_run() || !bare_chunks(*f, statement->sql)) {
      return state.SkipWithError("bare statements failed");
    }
  }
}
BENCHMARK(BM_TextWindowFreshIndexBare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextWindowColdIndex(benchmark::State& state) {
  Fixture* f = ready(state);
  if (!f) return;
  auto request = f->request();
  for (auto _ : state) {
    state.PauseTiming();
    f->drop_index();
    state.ResumeTiming();
    if (!window(*f, state, request)) break;
  }
}
BENCHMARK(BM_TextWindowColdIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextWindowColdIndexBare(benchmark::State& state) {
  Fixture* f = ready(state);
  if (!f) return;
  auto statement = window_statement(*f);
  if (!statement) return state.SkipWithError("no window statement");
  auto reader = query::text_reader(f->ch->store->client);
  auto names = f->names();
  for (auto _ : state) {
    auto rows =
        nolt::testing::run_io(f->io, clickhouse::query_text_index(reader, "p", "r", names, {}));
    if (!f->lookup_run() || !rows || !bare_chunks(*f, statement->sql)) {
      return state.SkipWithError("bare statements failed");
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TextWindowColdIndexBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// "line 1:" matches the second and third line of two points in three.
void BM_TextSearch(benchmark::State& state) {
  Fixture* f = ready(state);
  if (!f) return;
  auto request = f->request("LINE 1:");
  for (auto _ : state) {
    if (!window(*f, state, request)) break;
  }
}
BENCHMARK(BM_TextSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextSearchStreamBare(benchmark::State& state) {
  Fixture* f = ready(state);
  if (!f) return;
  auto sql = query::text_search_statement("p", "r", f->names());
  if (!sql) return state.SkipWithError("no search statement");
  auto reader = query::text_reader(f->ch->store->client);
  for (auto _ : state) {
    if (!f->lookup_run()) return state.SkipWithError("run lookup failed");
    auto streamed = nolt::testing::run_io(f->io, [&]() -> asio::awaitable<nolt::Result<uint64_t>> {
      NOLT_CO_LET(cursor, clickhouse::open_cursor<query::TextSearchChunkRow>(reader, *sql));
      uint64_t bytes = 0;
      for (;;) {
        NOLT_CO_LET(row, cursor.next());
        if (!row) co_return bytes;
        bytes += (*row).text.size();
      }
    }());
    if (!streamed || *streamed == 0) return state.SkipWithError("search stream failed");
  }
}
BENCHMARK(BM_TextSearchStreamBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten caps' worth of indexes (10,000 points each, short names) through a 64 MiB cache: the
// estimate it keeps (`bytes_over_cap`, at most 1) and the heap growth (`heap_over_cap`, at most
// 1.1).
void BM_TextIndexMemoryAtCap(benchmark::State& state) {
  constexpr uint64_t kCap = 64ULL << 20;
  constexpr int kPerIndex = 10'000;
  auto rows_of = [](int n) {
    std::vector<clickhouse::TextIndexRow> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
      rows.push_back({.step = i,
                      .metric_name = "log/stdout",
                      .tag = "",
                      .is_text = 1,
                      .separator_count = 2,
                      .non_empty = 1,
                      .ends_with_newline = 1,
                      .normalized_bytes = 120,
                      .inserted_ms = kNowMs - 60'000});
    }
    return rows;
  };
  for (auto _ : state) {
    nolt::metrics::Registry registry;
    auto clock = std::make_shared<FrozenClock>();
    size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<caches::TextIndexCache>(kCap, clock, registry);
    uint64_t offered = 0;
    for (int i = 0; offered < 10 * kCap; ++i) {
      caches::TextIndexKey key{"project", "run-" + std::to_string(i), {"log/stdout"}};
      auto index = cache->store_text_index(key, rows_of(kPerIndex), kNowMs - 60'000, clock->now());
      offered += index->records.size() * sizeof(caches::TextIndexRecord);
    }
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_over_cap"] = static_cast<double>(cache->total_bytes()) / kCap;
    state.counters["heap_over_cap"] =
        static_cast<double>(after - before) / static_cast<double>(kCap);
  }
}
BENCHMARK(BM_TextIndexMemoryAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
