// The schema routine: an empty database to the final shape, a second run that changes nothing,
// the legacy migrations with their refusals, the reserved project id and the foreign key.
#include <gtest/gtest.h>

#include "common/core/error.h"
#include "common/core/log.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using nolt::Result;
using nolt::testing::TextRows;
using testing::PgPoolTest;

// Runs each start-up routine to its end on the fixture's pool. The foreign key and the trash check
// are separate calls because they are not part of ensure_postgres_schema, so a test that needs
// them must call them after it.
class SchemaTest : public PgPoolTest {
 protected:
  Result<void> ensure_schema() { return block_on(ensure_postgres_schema(pool())); }
  Result<void> ensure_trash_absent() { return block_on(ensure_trash_project_absent(pool())); }
  Result<void> ensure_foreign_key() { return block_on(ensure_run_metrics_foreign_key(pool())); }
  TextRows names(const std::string& sql) { return rows(sql); }
};

// A database as an older server left it: no next_run_ordinal, no later run columns, tombstones
// without terminal_version, no run-id registry, the two retired indexes.
constexpr const char* kOlderSchema = R"(
CREATE TABLE global_seq (id SMALLINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
                         version BIGINT NOT NULL DEFAULT 0);
INSERT INTO global_seq VALUES (1, 41);
CREATE TABLE projects (project_id TEXT PRIMARY KEY, version BIGINT NOT NULL DEFAULT 0,
                       created_at TIMESTAMPTZ NOT NULL DEFAULT NOW());
CREATE TABLE runs (project_id TEXT NOT NULL REFERENCES projects(project_id),
                   run_id TEXT NOT NULL, run_name TEXT NOT NULL, ordinal BIGINT NOT NULL,
                   version BIGINT NOT NULL DEFAULT 0, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
                   deleted_at TIMESTAMPTZ, purging_at TIMESTAMPTZ, purge_attempt_at TIMESTAMPTZ,
                   PRIMARY KEY (project_id, run_id), UNIQUE (project_id, ordinal));
CREATE TABLE purged_runs (project_id TEXT NOT NULL, run_id TEXT NOT NULL,
                          purged_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
                          PRIMARY KEY (project_id, run_id));
CREATE INDEX idx_runs_trash_page ON runs (deleted_at);
CREATE INDEX idx_runs_liveness ON runs (created_at);
)";

TEST_F(SchemaTest, EmptyDatabaseEndsInTheFinalShape) {
  // Must exist before the routine runs, or the ready message looked for at the end of the test
  // would not be captured.
  nolt::log::ScopedCapture capture;
  auto done = ensure_schema();
  ASSERT_TRUE(done) << done.error();

  // Names the complete set of tables in the public schema, so a table added to the routine has to
  // be added here as well.
  EXPECT_EQ(names("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"),
            (TextRows{{"global_seq"},
                      {"projects"},
                      {"purged_runs"},
                      {"rich_mutation_heads"},
                      {"run_ids"},
                      {"run_metrics"},
                      {"runs"},
                      {"schema_migrations"}}));
  // The name pattern leaves out the indexes that PostgreSQL creates for the primary key and the
  // unique constraint, and keeps those the routine names itself.
  EXPECT_EQ(names("SELECT indexname FROM pg_indexes WHERE tablename = 'runs'"
                  " AND indexname LIKE 'idx_%' ORDER BY 1"),
            (TextRows{{"idx_runs_active_liveness"},
                      {"idx_runs_active_project_ordinal_desc"},
                      {"idx_runs_project_ordinal_desc"},
                      {"idx_runs_purge_attempt_queue"},
                      {"idx_runs_purge_deadline_queue"},
                      {"idx_runs_purging"},
                      {"idx_runs_trash_expiry"},
                      {"idx_runs_trash_page_newest"}}));
  // The sequence starts as a single row with id 1 and version 0.
  EXPECT_EQ(rows("SELECT id, version FROM global_seq"), (TextRows{{"1", "0"}}));
  // Both one-time migrations are recorded even though an empty database gives them no data to
  // move.
  EXPECT_EQ(rows("SELECT name FROM schema_migrations ORDER BY 1"),
            (TextRows{{"backfill_existing_runs_finished"}, {"seed_run_metrics_from_clickhouse"}}));
  // PostgreSQL prints the definition in its own normal form, so this comparison covers the column
  // order, the sort directions and the WHERE clause of the partial index, where a check of the
  // name alone would miss a changed one.
  EXPECT_EQ(value("SELECT pg_get_indexdef('idx_runs_trash_page_newest'::regclass)"),
            "CREATE INDEX idx_runs_trash_page_newest ON public.runs USING btree (deleted_at DESC,"
            " project_id, ordinal DESC, run_id) WHERE (deleted_at IS NOT NULL)");
  EXPECT_EQ(value("SELECT pg_get_indexdef('idx_runs_active_liveness'::regclass)"),
            "CREATE INDEX idx_runs_active_liveness ON public.runs USING btree (COALESCE("
            "last_system_metric_at, last_main_metric_at, created_at)) WHERE ((exit_code IS NULL)"
            " AND (deleted_at IS NULL))");
  // The constraint is added without checking existing rows, so PostgreSQL reports it as not
  // validated while still applying it to new writes. The legacy case with epoch 5000000000 depends
  // on this.
  EXPECT_EQ(value("SELECT convalidated FROM pg_constraint"
                  " WHERE conname = 'runs_rich_writer_epoch_range'"),
            "f");
  // The default is the largest BIGINT, the same value that tombstones of an older schema receive.
  EXPECT_EQ(value("SELECT column_default FROM information_schema.columns"
                  " WHERE table_name = 'purged_runs' AND column_name = 'terminal_version'"),
            "'9223372036854775807'::bigint");

  auto events = capture.events();
  // Searches for the event instead of comparing the list, since other messages may be logged
  // around it.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const nolt::log::Event& e) {
    return e.level == nolt::log::Level::info && e.target == "nolt_server::pg" &&
           e.message == "Postgres schema ready";
  }));
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  ASSERT_TRUE(ensure_schema());
  // Moves the sequence off its seed value; otherwise a second run that reset it to 0 could not be
  // noticed.
  run("UPDATE global_seq SET version = 5");
  // Takes a fingerprint of the schema in one row. The applied_at times would change if a migration
  // were recorded again, relfilenode changes when a table is rewritten or an index is rebuilt, and
  // the constraint count grows if one is added twice.
  auto before = rows(
      "SELECT (SELECT string_agg(name || applied_at::TEXT, ',' ORDER BY name)"
      " FROM schema_migrations),"
      " (SELECT string_agg(c.relname || ':' || c.relfilenode, ',' ORDER BY c.relname)"
      " FROM pg_class c WHERE c.relkind IN ('r', 'i') AND c.relnamespace = 'public'::regnamespace),"
      " (SELECT COUNT(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace)");
  auto again = ensure_schema();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rows("SELECT version FROM global_seq"), (TextRows{{"5"}}));
  // The same query as before the second run; the two texts must stay identical in meaning or the
  // comparison loses its sense.
  EXPECT_EQ(
      rows("SELECT (SELECT string_agg(name || applied_at::TEXT, ',' ORDER BY name)"
           " FROM schema_migrations),"
           " (SELECT string_agg(c.relname || ':' || c.relfilenode, ',' ORDER BY c.relname)"
           " FROM pg_class c WHERE c.relkind IN ('r', 'i')"
           " AND c.relnamespace = 'public'::regnamespace),"
           " (SELECT COUNT(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace)"),
      before);
}

// Each legacy case: the older database, its data, and what the routine leaves (or refuses).
struct LegacyCase {
  // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which case it belongs
  // to.
  const char* name;
  // SQL run directly after kOlderSchema. It may also alter that schema, as the cases do that need
  // a column or a table which the older shape lacks.
  const char* data;
  const char* check;         // a query over the migrated database
  // Values are in PostgreSQL's text form and NULL is std::nullopt. In the purge case r1 has no
  // attempt time and takes 2020-01-02 from purging_at, r2 keeps its own 2020-01-05, and r3 is not
  // being purged and stays NULL.
  TextRows expected;         // its rows; unused when `refusal` is set
  // Compared as a whole. The run id in the duplicate case contains a quote, which the message
  // prints escaped inside Some("...").
  const char* refusal;       // the error message, or nullptr
  // Shows how far the routine may get before it stops: a cross-project duplicate leaves no
  // run_ids, and a conflicting registry, whose run_ids table was there beforehand, leaves no
  // run_metrics.
  const char* absent_table;  // a table the refusal must not leave behind
};

// In the counter case project a has ordinals 1 and 7 with its counter at 3, so the counter rises
// to 7 + 1 = 8. Project b has ordinal 2 with its counter at 9, which is already past 3 and stays.
// Lowering it could hand out an ordinal again that was used by a run since removed. A project
// without the column and without runs gets 1.
const LegacyCase kLegacyCases[] = {
    {"lagging ordinal counters are raised, never lowered",
     "INSERT INTO projects VALUES ('a', 0, NOW()), ('b', 0, NOW());"
     "ALTER TABLE projects ADD COLUMN next_run_ordinal BIGINT NOT NULL DEFAULT 1;"
     "UPDATE projects SET next_run_ordinal = 3 WHERE project_id = 'a';"
     "UPDATE projects SET next_run_ordinal = 9 WHERE project_id = 'b';"
     "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES"
     " ('a', 'r1', 'n', 1), ('a', 'r7', 'n', 7), ('b', 'r2', 'n', 2);",
     "SELECT project_id, next_run_ordinal FROM projects ORDER BY 1",
     {{"a", "8"}, {"b", "9"}},
     nullptr,
     nullptr},
    {"the column is added with 1 for projects of an older schema",
     "INSERT INTO projects VALUES ('a', 4, NOW());",
     "SELECT project_id, version, next_run_ordinal FROM projects",
     {{"a", "4", "1"}},
     nullptr,
     nullptr},
    {"the purge retry queue is backfilled from purging_at only where it is empty",
     "INSERT INTO projects VALUES ('a', 0, NOW());"
     "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at, purging_at,"
     " purge_attempt_at) VALUES"
     " ('a', 'r1', 'n', 1, '2020-01-01Z', '2020-01-02Z', NULL),"
     " ('a', 'r2', 'n', 2, '2020-01-01Z', '2020-01-02Z', '2020-01-05Z'),"
     " ('a', 'r3', 'n', 3, '2020-01-01Z', NULL, NULL);",
     "SELECT run_id, (purge_attempt_at AT TIME ZONE 'UTC')::DATE::TEXT FROM runs ORDER BY 1",
     {{"r1", "2020-01-02"}, {"r2", "2020-01-05"}, {"r3", std::nullopt}},
     nullptr,
     nullptr},
    {"old tombstones get the largest terminal version, and the column becomes NOT NULL",
     "INSERT INTO purged_runs (project_id, run_id) VALUES ('a', 'gone');",
     "SELECT run_id, terminal_version, (SELECT is_nullable FROM information_schema.columns"
     " WHERE table_name = 'purged_runs' AND column_name = 'terminal_version')"
     " FROM purged_runs",
     {{"gone", "9223372036854775807", "NO"}},
     nullptr,
     nullptr},
    {"every known run id is registered with its project",
     "INSERT INTO projects VALUES ('a', 0, NOW());"
     "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('a', 'r1', 'n', 1);"
     "INSERT INTO purged_runs (project_id, run_id) VALUES ('b', 'r9');",
     "SELECT run_id, project_id FROM run_ids ORDER BY 1",
     {{"r1", "a"}, {"r9", "b"}},
     nullptr,
     nullptr},
    {"an epoch written before the range check existed does not stop the start",
     "INSERT INTO projects VALUES ('a', 0, NOW());"
     "ALTER TABLE runs ADD COLUMN rich_writer_epoch BIGINT NOT NULL DEFAULT 0;"
     "INSERT INTO runs (project_id, run_id, run_name, ordinal, rich_writer_epoch)"
     " VALUES ('a', 'r1', 'n', 1, 5000000000);",
     "SELECT rich_writer_epoch FROM runs",
     {{"5000000000"}},
     nullptr,
     nullptr},
    {"the retired indexes are dropped",
     "",
     "SELECT COUNT(*) FROM pg_indexes WHERE indexname IN ('idx_runs_trash_page',"
     " 'idx_runs_liveness')",
     {{"0"}},
     nullptr,
     nullptr},
    {"a run id live in one project and purged in another stops the start",
     "INSERT INTO projects VALUES ('a', 0, NOW());"
     "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('a', 'r\"1', 'n', 1);"
     "INSERT INTO purged_runs (project_id, run_id) VALUES ('b', 'r\"1');",
     nullptr,
     {},
     "run-ID ownership migration found cross-project duplicate Some(\"r\\\"1\"); resolve it "
     "before restarting",
     "run_ids"},
    {"a registry that gives a run id to another project stops the start",
     "INSERT INTO projects VALUES ('a', 0, NOW());"
     "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('a', 'r2', 'n', 1);"
     "CREATE TABLE run_ids (run_id TEXT PRIMARY KEY, project_id TEXT NOT NULL);"
     "INSERT INTO run_ids VALUES ('r2', 'b');",
     nullptr,
     {},
     "run-ID ownership registry conflicts with existing data: 1 run(s), first r2",
     "run_metrics"},
};

TEST_F(SchemaTest, LegacyDatabasesAreMigratedOrRefused) {
  for (const LegacyCase& c : kLegacyCases) {
    SCOPED_TRACE(c.name);
    // Gives each case a database of its own, because the older schema is created from nothing and
    // a refused migration may leave the database half prepared.
    auto db = nolt::testing::fresh_database();
    ASSERT_TRUE(db) << db.error();
    // The schema and the case's data go in together, before the routine under test sees the
    // database.
    auto prepared = nolt::testing::exec(db->url(), std::string(kOlderSchema) + c.data);
    ASSERT_TRUE(prepared) << prepared.error();

    auto connect = parse_connect_options(db->url());
    ASSERT_TRUE(connect);
    // The fixture's pool points at the fixture's database, so the legacy one needs its own. It
    // runs on the same io_ context, which block_on drives.
    auto legacy_pool = Pool::create(io_.get_executor(), *connect);
    auto done = block_on(ensure_postgres_schema(*legacy_pool));
    // Closed as soon as the routine is done; the checks below use the URL and do not need the
    // pool.
    legacy_pool->close();

    if (c.refusal) {
      // A failed ASSERT leaves the whole test, so the cases after it are not run.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), c.refusal);
      // to_regclass gives NULL for a missing table where a plain cast to regclass would raise an
      // error, so absence can be read as an ordinary "t".
      auto left = nolt::testing::query(
          db->url(), fmt::format("SELECT to_regclass('{}') IS NULL", c.absent_table));
      ASSERT_TRUE(left) << left.error();
      EXPECT_EQ(*left, (TextRows{{"t"}}));
      // A refused case has a null check query, so it must not reach the query below.
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    auto got = nolt::testing::query(db->url(), c.check);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
    auto seq = nolt::testing::query(db->url(), "SELECT version FROM global_seq");
    EXPECT_EQ(*seq, (TextRows{{"41"}}));  // the seed never overwrites
  }
}

TEST_F(SchemaTest, TheTrashProjectIdMustHoldNoMetadata) {
  ASSERT_TRUE(ensure_schema());
  // The foreign key has to be in place first, because the second case drops it by name and that
  // statement fails if it does not exist.
  ASSERT_TRUE(ensure_foreign_key());
  const std::string refusal =
      "project id \"trash\" is reserved for the Trash route but already exists in Postgres; "
      "move that project to another id in both Postgres and ClickHouse before starting this "
      "server";
  // The cases share one database and build on each other, so their order matters. The second drops
  // the foreign key so that a metric can exist under trash without a project row. The third
  // deletes that metric before adding the project row, which makes the row alone the reason for
  // the refusal. The first shows that the check looks at the project id and not at deleted runs.
  struct Case {
    const char* name;
    const char* sql;
    bool refused;
  } cases[] = {
      {"a trashed run of another project is fine",
       "INSERT INTO projects (project_id) VALUES ('a');"
       "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at)"
       " VALUES ('a', 'r', 'n', 1, NOW())",
       false},
      {"metrics under trash without a project row",
       "ALTER TABLE run_metrics DROP CONSTRAINT run_metrics_run_fk;"
       "INSERT INTO run_metrics VALUES ('trash', 'r', 'm', 'NUMERIC')",
       true},
      {"a project row named trash",
       "DELETE FROM run_metrics; INSERT INTO projects (project_id) VALUES ('trash')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.sql);
    auto r = ensure_trash_absent();
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), refusal);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST_F(SchemaTest, RunMetricsForeignKeyIsAddedOnceAndNotValidated) {
  ASSERT_TRUE(ensure_schema());
  // Works because the schema routine does not add the foreign key; once the key exists, such a row
  // is refused. It stands for metrics left from before the key.
  run("INSERT INTO run_metrics VALUES ('a', 'orphan', 'm', 'NUMERIC')");
  // The second pass finds the constraint already present and must succeed without adding it again.
  for (int i = 0; i < 2; ++i) {
    auto r = ensure_foreign_key();
    ASSERT_TRUE(r) << r.error();
  }
  // "f" means that the existing rows were not checked, which is why the orphan did not make the
  // call fail. "c" is PostgreSQL's code for ON DELETE CASCADE.
  EXPECT_EQ(rows("SELECT convalidated, confdeltype FROM pg_constraint"
                 " WHERE conname = 'run_metrics_run_fk'"),
            (TextRows{{"f", "c"}}));
  // Calls exec directly because the statement is expected to fail and its result has to be
  // inspected.
  auto orphan =
      nolt::testing::exec(url(), "INSERT INTO run_metrics VALUES ('a', 'x', 'm', 'TEXT')");
  EXPECT_FALSE(orphan);  // new rows must name a run
  // Builds a complete project, run and metric and then deletes the run, so that the cascade has a
  // row to remove.
  run("INSERT INTO projects (project_id) VALUES ('a');"
      "INSERT INTO runs (project_id, run_id, run_name, ordinal) VALUES ('a', 'r', 'n', 1);"
      "INSERT INTO run_metrics VALUES ('a', 'r', 'm', 'NUMERIC');"
      "DELETE FROM runs WHERE run_id = 'r'");
  EXPECT_EQ(value("SELECT COUNT(*) FROM run_metrics"), "1");  // the orphan stays, r's row went
}

}  // namespace
}  // namespace nolt_server::pg
