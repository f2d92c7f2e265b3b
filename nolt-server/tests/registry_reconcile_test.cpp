// The metric-registry outbox reconcile and the store readiness sequence, against the ClickHouse
// stand-in and a fresh PostgreSQL database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/log.h"
#include "common/core/metrics.h"
#include "common/testing/pg_fixture.h"
#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/src/registry/registry_reconcile.h"
#include "nolt-server/src/registry/run_metrics_registry.h"
#include "nolt-server/src/startup/store_readiness.h"
#include "nolt-server/tests/standin_client.h"

namespace nolt_server {

namespace asio = boost::asio;
namespace {

using clickhouse::MetricRow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fills the metric-registry outbox, mostly through ordinary point inserts, runs the reconcile and
// checks what reached the run_metrics and runs tables in PostgreSQL. The rule behind most checks
// is that the outbox is emptied last: a pass that fails at an earlier step leaves its rows there,
// and the next pass reads them again. Repeating a pass must therefore change nothing that is
// already registered or up to date. The later fixture runs the whole start sequence, in which
// ClickHouse is checked before PostgreSQL is opened.
MetricRow point(std::string run_id, std::string metric, bool is_text = false) {
  MetricRow row{.project_id = "p",
                .run_id = std::move(run_id),
                .metric_name = std::move(metric),
                .tag = "",
                .step = 1,
                .timestamp_ms = 1};
  // The choice decides the registered type: text gives code 3, TEXT_STREAM, and a number gives
  // code 2, NUMERIC.
  if (is_text) {
    row.text_data = "line\n";
  } else {
    row.value = 1.0f;
  }
  return row;
}

class RegistryReconcileTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A failed ASSERT in the base ends only the base's SetUp, so this one must look before it uses
    // what the base set up.
    if (HasFatalFailure()) return;
    pg_.open();
    if (HasFatalFailure()) return;
    auto pool = run(pg::connect_postgres_pool(pg_.url(), pg::PoolOptions{}));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = std::move(*pool);
    auto pg_schema = run(pg::ensure_postgres_schema(*pool_));
    ASSERT_TRUE(pg_schema) << pg_schema.error();
    create_schema();
    if (HasFatalFailure()) return;
    pg_.psql("INSERT INTO projects (project_id) VALUES ('p')");
    // The runs must exist first, since metrics of a run PostgreSQL does not hold are not
    // registered.
    pg_.psql(
        "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('p', 'r', 'r', 1), "
        "('p', 'r2', 'r2', 2)");
  }
  // Also runs when SetUp stopped early, in which case there may be no pool yet.
  void TearDown() override {
    if (pool_) pool_->close();
  }

  void insert(const std::vector<MetricRow>& rows) {
    auto done =
        run(clickhouse::insert_metric_points(client(), rows, std::chrono::seconds(30), false));
    ASSERT_TRUE(done) << done.error();
  }
  // Reads without FINAL, so duplicate identities that are not merged yet count too.
  uint64_t outbox_rows() {
    return select<clickhouse::SingleU64>("SELECT count() AS val FROM vadr2.metric_registry_outbox")
        .at(0)
        .val;
  }
  nolt::Result<void> reconcile() {
    return run(registry::reconcile_metric_registry_outbox(client(), *pool_));
  }
  // Runs the reconcile, which must succeed, and returns what it logged.
  std::vector<nolt::log::Event> reconcile_logged() {
    // The events are copied out before the capture ends with this scope.
    nolt::log::ScopedCapture capture;
    auto done = reconcile();
    EXPECT_TRUE(done) << done.error();
    return capture.events();
  }

  // find() returns a pointer into the vector. Deleting the overload for temporaries makes
  // find(reconcile_logged(), ...) a compile error instead of a dangling pointer.
  static const nolt::log::Event* find(std::vector<nolt::log::Event>&& events,
                                      std::string_view message) = delete;
  static const nolt::log::Event* find(const std::vector<nolt::log::Event>& events,
                                      std::string_view message) {
    for (const auto& e : events) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }

  nolt::testing::PgDatabase pg_;
  std::shared_ptr<pg::Pool> pool_;
};

// An empty outbox is still a completed pass: it logs its line with zeros and sets the gauges.
TEST_F(RegistryReconcileTest, EmptyOutboxRegistersNothingAndSetsTheGauges) {
  auto events = reconcile_logged();
  const auto* line = find(events, "Reconciled metric-registry outbox");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("rows"), "0");
  EXPECT_EQ(line->field("skipped_rows"), "0");
  EXPECT_EQ(line->field("batches"), "0");
  EXPECT_NE(line->field("duration_seconds"), std::nullopt);
  EXPECT_EQ(
      find(events,
           "Excluded unregistrable historical metric identities before checkpointing the outbox"),
      nullptr);
  std::string page = nolt::metrics::registry().render();
  EXPECT_THAT(page, HasSubstr("vadr2_registry_reconcile_rows 0"));
  EXPECT_THAT(page, HasSubstr("vadr2_registry_reconcile_skipped_rows 0"));
  EXPECT_THAT(page, HasSubstr("vadr2_registry_reconcile_duration_seconds"));
}

TEST_F(RegistryReconcileTest, TwentyFiveThousandIdentitiesInThreeBatches) {
  std::vector<MetricRow> rows;
  for (int i = 0; i < 25000; ++i) rows.push_back(point("r", "m" + std::to_string(i)));
  rows.push_back(point("ghost", "m0"));  // a run PostgreSQL does not hold
  insert(rows);
  ASSERT_EQ(outbox_rows(), 25001u);
  auto events = reconcile_logged();
  const auto* line = find(events, "Reconciled metric-registry outbox");
  ASSERT_NE(line, nullptr);
  // The ghost identity counts as read although it is not registered, and it does not keep the
  // outbox from being emptied.
  EXPECT_EQ(line->field("rows"), "25001");
  // Batches hold 10000 identities, so 25001 makes 10000, 10000 and 5001.
  EXPECT_EQ(line->field("batches"), "3");
  EXPECT_EQ(
      pg_.value("SELECT count(*) FROM run_metrics WHERE run_id = 'r' AND metric_type = 'NUMERIC'"),
      "25000");
  EXPECT_EQ(pg_.value("SELECT count(*) FROM run_metrics WHERE run_id = 'ghost'"), "0");
  EXPECT_EQ(outbox_rows(), 0u);
}

TEST_F(RegistryReconcileTest, UnregistrableIdentitiesAreSkippedWithTenSamples) {
  std::vector<MetricRow> rows;
  // Eleven different ids of more than 300 characters, so that more identities are skipped than the
  // warning gives samples.
  for (int i = 0; i < 11; ++i)
    rows.push_back(point(std::string(300, 'x') + std::to_string(i), "m"));
  // The length is needed because the literal holds a zero byte: r, NUL, n, u and l make 5.
  // PostgreSQL text cannot store that byte.
  rows.push_back(point(std::string("r\0nul", 5), "m"));
  rows.push_back(point("r", std::string(2049, 'n')));
  rows.push_back(point("r", "kept"));
  insert(rows);
  auto events = reconcile_logged();
  const auto* warn =
      find(events,
           "Excluded unregistrable historical metric identities before checkpointing the outbox");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, nolt::log::Level::warn);
  // 11 long run ids, 1 id with a zero byte and 1 long metric name.
  EXPECT_EQ(warn->field("skipped_rows"), "13");
  std::string samples = warn->field("samples").value_or("");
  // Ten samples have nine separators between them, so the count starts at 1.
  size_t count = 1;
  for (size_t at = samples.find("; "); at != std::string::npos; at = samples.find("; ", at + 2))
    ++count;
  EXPECT_EQ(count, 10u);
  EXPECT_THAT(samples, HasSubstr("metric_type=NUMERIC"));
  // Skipped identities are part of rows: 13 skipped and 1 kept.
  EXPECT_EQ(find(events, "Reconciled metric-registry outbox")->field("rows"), "14");
  EXPECT_EQ(pg_.value("SELECT string_agg(metric_name, ',') FROM run_metrics"), "kept");
  // Skipping does not hold the outbox back, so a later pass does not meet these identities again.
  EXPECT_EQ(outbox_rows(), 0u);
}

// An identity with an unfit name is skipped, but an unknown type code fails the pass before the
// outbox is emptied.
TEST_F(RegistryReconcileTest, UnknownTypeCodeLeavesTheOutboxWhole) {
  insert({point("r", "a"), point("r", "b")});
  for (int code : {0, 7}) {
    exec(
        fmt::format("INSERT INTO vadr2.metric_registry_outbox (project_id, run_id, metric_name, "
                    "metric_type) VALUES ('p', 'r', 'odd', {})",
                    code));
    uint64_t before = outbox_rows();
    auto done = reconcile();
    ASSERT_FALSE(done);
    // The single entry shows that the error carries no context from an outer step.
    EXPECT_EQ(
        done.error().chain(),
        std::vector<std::string>{fmt::format(
            "unsupported metric-registry type code {}; refusing to checkpoint the outbox", code)});
    EXPECT_EQ(outbox_rows(), before);
    // Takes out the odd row, and a and b with it, so the second round meets only its own code.
    exec("TRUNCATE TABLE vadr2.metric_registry_outbox");
  }
}

TEST_F(RegistryReconcileTest, TypesOnlyRise) {
  pg_.psql(
      "INSERT INTO run_metrics (project_id, run_id, metric_name, metric_type) VALUES "
      "('p', 'r', 'was_numeric', 'NUMERIC'), ('p', 'r', 'was_text', 'TEXT_STREAM')");
  // was_numeric has to go from NUMERIC to TEXT_STREAM, and both reaches the outbox once as a
  // number and once as text, where the higher type wins.
  insert({point("r", "was_numeric", true), point("r", "both")});
  insert({point("r", "both", true)});
  // Written straight to the outbox: code 1 is accepted but ranks below the stored TEXT_STREAM and
  // leaves it as it is.
  exec(
      "INSERT INTO vadr2.metric_registry_outbox (project_id, run_id, metric_name, metric_type) "
      "VALUES ('p', 'r', 'was_text', 1)");
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(
      pg_.value("SELECT string_agg(metric_name || '=' || metric_type, ',' ORDER BY metric_name) "
                "FROM run_metrics"),
      "both=TEXT_STREAM,was_numeric=TEXT_STREAM,was_text=TEXT_STREAM");
}

// The state a server leaves when it is killed between acknowledging points and its next
// bookkeeping flush: the points are stored and in the outbox, their runs' rows never heard of
// them. The reconcile writes what that flush would have: one version more, the latest main and
// system metric times of the points and the time of their last insert; the project's version
// only for a run with an exit code, as the flush does. Rows that already cover their points,
// runs in the Trash and runs PostgreSQL does not hold stay as they were.
TEST_F(RegistryReconcileTest, StoredPointsAheadOfTheirRunsAreBookkept) {
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, exit_code) VALUES "
      "('p', 'done', 'done', 3, 0)");
  // The stored time of 2 s equals the point's 2000 ms and the ingest time lies an hour ahead, so
  // nothing in this row is behind its points.
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, last_main_metric_at, "
      "last_ingested_at) VALUES ('p', 'covered', 'covered', 4, to_timestamp(2), "
      "now() + interval '1 hour')");
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at) VALUES "
      "('p', 'binned', 'binned', 5, now())");
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('p', 'media', 'm', 6)");
  auto at = [](std::string run_id, std::string metric, int64_t step, int64_t ms) {
    MetricRow row = point(std::move(run_id), std::move(metric));
    row.step = step;
    row.timestamp_ms = ms;
    return row;
  };
  // For r the later main point wins, 6000 over 5000, and the name prefix system/ sends 7000 to the
  // system time instead.
  insert({at("r", "loss", 1, 5000), at("r", "loss", 2, 6000), at("r", "system/cpu", 1, 7000),
          at("r2", "system/gpu", 1, 3000), at("done", "loss", 1, 4000),
          at("covered", "loss", 1, 2000), at("binned", "loss", 1, 9000),
          at("ghost", "loss", 1, 9000)});
  // This run has no point in metrics; its only one is in rich_metrics and counts towards the main
  // metric time.
  exec(
      "INSERT INTO vadr2.rich_metrics (project_id, run_id, metric_name, tag, step, timestamp_ms, "
      "cdn_key, mutation_version) VALUES ('p', 'media', 'frames', '', 1, 8000, 'k', 1)");
  std::string project_before = pg_.value("SELECT version FROM projects WHERE project_id = 'p'");

  auto row_of = [&](const std::string& run_id) {
    // concat_ws leaves out nulls, which would shift the later fields, so an absent time becomes a
    // dash: r2 ends as version 1, a dash, 3000 and its ingest time.
    std::string ms = "coalesce(((EXTRACT(EPOCH FROM {}) * 1000)::BIGINT)::TEXT, '-')";
    // The format string is put together at run time, so it needs fmt::runtime; its four
    // placeholders take the three column names and the run id.
    return pg_.value(fmt::format(fmt::runtime("SELECT concat_ws(' ', version, " + ms + ", " + ms +
                                              ", " + ms + ") FROM runs WHERE run_id = '{}'"),
                                 "last_main_metric_at", "last_system_metric_at", "last_ingested_at",
                                 run_id));
  };
  // ClickHouse's own insert time in milliseconds, the value the catch-up has to write as
  // last_ingested_at.
  auto last_insert_ms = [&](std::string_view table, const std::string& run_id) {
    return std::to_string(
        select<clickhouse::SingleU64>(fmt::format("SELECT toUInt64(toUnixTimestamp64Milli("
                                                  "max(inserted_at))) AS val FROM {} "
                                                  "WHERE run_id = '{}'",
                                                  table, run_id))
            .at(0)
            .val);
  };
  // Read before the first pass, since these two rows must come through unchanged.
  std::string covered = row_of("covered");
  std::string binned = row_of("binned");
  struct Case {
    std::string run_id;
    std::string row;  // version, main, system and ingest times, "-" where absent
  };
  const Case cases[] = {
      {"r", "1 6000 7000 " + last_insert_ms("vadr2.metrics", "r")},
      {"r2", "1 - 3000 " + last_insert_ms("vadr2.metrics", "r2")},
      {"done", "1 4000 - " + last_insert_ms("vadr2.metrics", "done")},
      {"media", "1 8000 - " + last_insert_ms("vadr2.rich_metrics", "media")},
      {"covered", covered},
      {"binned", binned},
  };
  // Checks the starting rows. For covered only the first seven characters, version and main time,
  // are compared because its ingest time depends on now().
  ASSERT_EQ(covered.substr(0, 7), "0 2000 ");
  ASSERT_EQ(binned, "0 - - -");

  // The second pass reads a refilled outbox but finds the runs up to date, so it must neither
  // raise a version again nor log a catch-up.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto events = reconcile_logged();
    const auto* caught_up =
        find(events, "Caught up run bookkeeping with stored points that outlived it");
    for (const Case& tc : cases) EXPECT_EQ(row_of(tc.run_id), tc.row) << tc.run_id;
    if (pass == 1) {
      ASSERT_NE(caught_up, nullptr);
      EXPECT_EQ(caught_up->level, nolt::log::Level::warn);
      // The four are r, r2, done and media.
      EXPECT_EQ(caught_up->field("runs"), "4");
    } else {
      EXPECT_EQ(caught_up, nullptr);
    }
    // One more in both rounds: of the runs caught up only done has an exit code, and the second
    // pass adds nothing.
    EXPECT_EQ(pg_.value("SELECT version FROM projects WHERE project_id = 'p'"),
              std::to_string(std::stoll(project_before) + 1));
    EXPECT_EQ(pg_.value("SELECT count(*) FROM runs WHERE run_id = 'ghost'"), "0");
    // A pass that ended before the outbox was emptied: the next start reads it again.
    exec(
        "INSERT INTO vadr2.metric_registry_outbox (project_id, run_id, metric_name, metric_type) "
        "SELECT DISTINCT project_id, run_id, metric_name, 2 FROM vadr2.metrics");
  }
}

TEST_F(RegistryReconcileTest, AnActiveInsertRefusesTheStart) {
  // ClickHouse reports one metrics insert still running (the stand-in's engine runs one statement
  // at a time, so the barrier's answer is scripted).
  insert({point("r", "a")});
  nlohmann::json fault = {{"match", "FROM system.processes"},
                          {"action", "answer"},
                          {"body_hex", "01 00 00 00 00 00 00 00"},
                          {"format", "RowBinary"},
                          {"times", 1}};
  ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
  uint64_t before = outbox_rows();
  auto done = reconcile();
  ASSERT_FALSE(done);
  // The chain runs from the outer context to the cause.
  EXPECT_THAT(done.error().chain(),
              ElementsAre("establishing ClickHouse metric-registry reconciliation barrier",
                          "ClickHouse insert barrier left 1 active metrics inserts"));
  EXPECT_EQ(outbox_rows(), before);
}

// Each ClickHouse step's failure comes under its own context and leaves the outbox whole.
TEST_F(RegistryReconcileTest, EachFailingStepNamesItselfAndKeepsTheOutbox) {
  constexpr std::string_view kBarrier =
      "establishing ClickHouse metric-registry reconciliation barrier";
  struct Case {
    std::string match;
    std::string action;  // "error", or "cut": the answer breaks off inside its rows
    std::vector<std::string> contexts;
  };
  const Case cases[] = {
      {"SYSTEM FLUSH ASYNC INSERT QUEUE",
       "error",
       {std::string(kBarrier), "flushing ClickHouse async-insert queue"}},
      {"FROM system.processes",
       "error",
       {std::string(kBarrier), "checking for active ClickHouse metrics inserts"}},
      {"metric_registry_outbox FINAL",
       "error",
       {"opening ClickHouse metric-registry outbox cursor"}},
      {"metric_registry_outbox FINAL", "cut", {"streaming ClickHouse metric-registry outbox"}},
      {"maxIfOrNull", "error", {"catching up run bookkeeping with the stored points"}},
      {"TRUNCATE TABLE vadr2.metric_registry_outbox",
       "error",
       {"clearing reconciled ClickHouse metric-registry outbox"}},
  };
  // One set of rows serves all cases, because each failed pass must leave them in place.
  insert({point("r", "a"), point("r", "b")});
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.match + " " + tc.action);
    nlohmann::json fault = {
        {"match", tc.match}, {"action", tc.action}, {"code", 241}, {"body_bytes", 5}, {"times", 1}};
    ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
    uint64_t before = outbox_rows();
    auto done = reconcile();
    ASSERT_FALSE(done);
    auto chain = done.error().chain();
    // Requires at least one more entry, the cause itself, below the expected contexts; this also
    // keeps the range copied next inside the chain.
    ASSERT_GT(chain.size(), tc.contexts.size()) << done.error();
    EXPECT_EQ(std::vector(chain.begin(), chain.begin() + tc.contexts.size()), tc.contexts);
    EXPECT_EQ(outbox_rows(), before);
  }
}

// PostgreSQL refusing the second batch: the first stays registered, the outbox stays whole.
TEST_F(RegistryReconcileTest, AFailedBatchIsNamedByItsNumber) {
  pg_.psql(
      "CREATE FUNCTION refuse_metric() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refusing %', NEW.metric_name; END$$");
  // Fires for zz alone, so the other rows register normally.
  pg_.psql(
      "CREATE TRIGGER refuse_metric BEFORE INSERT ON run_metrics FOR EACH ROW "
      "WHEN (NEW.metric_name = 'zz') EXECUTE FUNCTION refuse_metric()");
  std::vector<MetricRow> rows;
  // Exactly one full batch; zz then comes as identity 10001 and is alone in batch 2.
  for (int i = 0; i < 10000; ++i) rows.push_back(point("r", fmt::format("m{:05}", i)));
  rows.push_back(point("r", "zz"));
  insert(rows);
  auto done = reconcile();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain().front(), "registering metric-registry batch 2");
  EXPECT_THAT(done.error().to_string(), HasSubstr("refusing zz"));
  // The first batch outlives the failure of the second, while the outbox still holds all 10001
  // identities for the next try.
  EXPECT_EQ(pg_.value("SELECT count(*) FROM run_metrics"), "10000");
  EXPECT_EQ(outbox_rows(), 10001u);
}

// FinalizeImportRun's cursor: the run's identities once each with the highest type, bound values
// taken as text; and the outbox's size as the statistics sampler reads it.
TEST_F(RegistryReconcileTest, OneRunsOutboxRowsAndTheOutboxStatistics) {
  auto empty = run(clickhouse::read_outbox_table_stats(client()));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->parts, 0u);
  insert({point("r", "a"), point("r", "b", true), point("r2", "a"), point("o'r", "q")});
  // a now has codes 2 and 3 in the outbox, and the cursor must give it once, with 3.
  insert({point("r", "a", true)});
  auto identities = [&](std::string run_id) {
    std::vector<std::string> out;
    // Captures by reference, which holds because run() finishes the coroutine before identities
    // returns.
    auto read = [&]() -> asio::awaitable<nolt::Result<void>> {
      NOLT_CO_LET(cursor, clickhouse::open_run_registry_outbox_cursor(client(), "p", run_id));
      for (;;) {
        NOLT_CO_LET(next, cursor.next());
        if (!next) co_return nolt::Result<void>{};
        out.push_back(fmt::format("{}/{}={}", next->run_id, next->metric_name, next->metric_type));
      }
    };
    auto done = run(read());
    EXPECT_TRUE(done) << done.error();
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(identities("r"), ElementsAre("r/a=3", "r/b=3"));
  EXPECT_THAT(identities("o'r"), ElementsAre("o'r/q=2"));
  // Spliced into the statement, this text could match the rows of other runs; bound as a value it
  // names no run.
  EXPECT_THAT(identities("r' OR '1'='1"), ElementsAre());

  auto stats = run(clickhouse::read_outbox_table_stats(client()));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->rows, outbox_rows());
  // Merges can change the number of parts, so only a lower bound is checked.
  EXPECT_GE(stats->parts, 1u);
  EXPECT_GT(stats->bytes, 0u);
}

// The whole readiness sequence on stores that are ready for it, and its order.
class StoreReadinessTest : public testing::StandinTest {};

TEST_F(StoreReadinessTest, FreshStoresBecomeReadyTwice) {
  auto db = nolt::testing::fresh_database();
  ASSERT_TRUE(db) << db.error();
  // Each start as a process of its own: its own runtime, client and pool.
  for (int start = 0; start < 2; ++start) {
    // The second start meets the schema the first one left and must accept it.
    boost::asio::io_context io;
    clickhouse::Client client(io.get_executor(), standin_->url(), standin_->user(),
                              standin_->password(), {});
    auto pool = nolt::testing::run_io(io, startup::ready_stores(client, db->url()));
    ASSERT_TRUE(pool) << pool.error();
    (*pool)->close();
  }
  // The constraint must be there exactly once after both starts.
  auto fk = nolt::testing::query(
      db->url(), "SELECT count(*) FROM pg_constraint WHERE conname = 'run_metrics_run_fk'");
  ASSERT_TRUE(fk) << fk.error();
  EXPECT_EQ((*fk)[0][0], "1");
}

TEST_F(StoreReadinessTest, ClickHouseTrashStopsTheStartBeforePostgresIsOpened) {
  ASSERT_NO_FATAL_FAILURE(create_schema());
  exec(
      "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, step, value) VALUES "
      "('trash', 'r', 'm', 1, 1)");
  // This URL is not meant to be reachable, so opening PostgreSQL first would give a connection
  // error in place of the Trash message.
  auto pool = run(startup::ready_stores(client(), "postgresql://nobody@127.0.0.1:1/none"));
  ASSERT_FALSE(pool);
  EXPECT_THAT(pool.error().to_string(),
              HasSubstr("is reserved for the Trash route but still has ClickHouse data"));
}

}  // namespace
}  // namespace nolt_server
