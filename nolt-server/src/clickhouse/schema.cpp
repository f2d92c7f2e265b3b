/*
 * Brings the ClickHouse database to the layout the server expects, and refuses to go on if it
 * cannot. It creates what is absent, adds columns and an index to older tables, rebuilds a metrics
 * table that has the legacy sorting key, and then compares the stored definitions with the
 * expected ones. Each step relies on the ones before it, and the first error ends the run, except
 * that a failure to materialize the index is only logged. The comparison is separate from the
 * queries, so it can be called on definitions already read. A last check looks for data under a
 * reserved project id.
 */
#include "nolt-server/src/clickhouse/schema.h"

#include <span>

#include "common/core/env.h"
#include "common/core/log.h"
#include "common/core/utf8.h"
#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::clickhouse {

using nolt::Error;
using nolt::Result;

namespace {

constexpr std::string_view kTarget = "nolt_server::clickhouse";
// Both keys are written as normalize_key_expression leaves them, without spaces, backticks or
// outer parentheses, because they are compared with its result.
constexpr std::string_view kCurrentKey = "project_id,run_id,metric_name,tag,step";
// The one other key that is accepted, as the starting point of the migration. It lacks `tag`.
constexpr std::string_view kLegacyKey = "project_id,run_id,metric_name,step";

// The name is a parameter because the migration builds its copy from the same definition. An
// existing table is left as it is by IF NOT EXISTS, so a change here also needs an upgrade step
// for tables already stored. Rows with an equal sorting key are versions of one point and merging
// keeps the one with the greatest inserted_at; with `tag` in the key, two tags at the same step
// remain two points.
std::string metrics_table_ddl(std::string_view name) {
  return fmt::format(R"(CREATE TABLE IF NOT EXISTS {} (
    project_id LowCardinality(String),
    run_id LowCardinality(String),
    metric_name LowCardinality(String),
    tag LowCardinality(String) DEFAULT '',
    step Int64 CODEC(DoubleDelta, ZSTD(1)),
    timestamp_ms Int64 DEFAULT 0 CODEC(DoubleDelta, ZSTD(1)),
    value Nullable(Float32) CODEC(Gorilla, ZSTD(1)),
    cdn_key Nullable(String) CODEC(ZSTD(3)),
    text_data Nullable(String) CODEC(ZSTD(3)),
    inserted_at DateTime64(3) DEFAULT now64(3) CODEC(DoubleDelta, ZSTD(1)),
    INDEX idx_inserted_at inserted_at TYPE minmax GRANULARITY 1
)
ENGINE = ReplacingMergeTree(inserted_at)
ORDER BY (project_id, run_id, metric_name, tag, step)
PARTITION BY project_id
SETTINGS index_granularity = 8192)",
                     name);
}

// The version column is mutation_version, so the highest mutation wins whatever the order in which
// rows arrive.
constexpr std::string_view kRichMetricsDdl = R"(CREATE TABLE IF NOT EXISTS vadr2.rich_metrics (
    project_id LowCardinality(String),
    run_id LowCardinality(String),
    metric_name LowCardinality(String),
    tag LowCardinality(String) DEFAULT '',
    step Int64 CODEC(DoubleDelta, ZSTD(1)),
    timestamp_ms Int64 DEFAULT 0 CODEC(DoubleDelta, ZSTD(1)),
    cdn_key String CODEC(ZSTD(3)),
    mutation_version UInt64,
    inserted_at DateTime64(3) DEFAULT now64(3) CODEC(DoubleDelta, ZSTD(1))
)
ENGINE = ReplacingMergeTree(mutation_version)
ORDER BY (project_id, run_id, metric_name, tag, step)
PARTITION BY project_id
SETTINGS index_granularity = 8192)";

// One row per metric remains after merging, the one with the highest metric_type. Until then
// several rows for a metric can be present.
constexpr std::string_view kOutboxDdl = R"(CREATE TABLE IF NOT EXISTS vadr2.metric_registry_outbox (
    project_id LowCardinality(String),
    run_id LowCardinality(String),
    metric_name LowCardinality(String),
    metric_type UInt8
)
ENGINE = ReplacingMergeTree(metric_type)
ORDER BY (project_id, run_id, metric_name))";

// A materialized view sees only the block being inserted, so max works per block and the target
// table's merging settles the rest. multiIf takes the first true condition: text gives 3, a number
// 2, anything else 1. A block with a number and a media key for one metric yields max(2, 1) = 2.
constexpr std::string_view kOutboxView =
    R"(CREATE MATERIALIZED VIEW IF NOT EXISTS vadr2.metric_registry_outbox_mv
TO vadr2.metric_registry_outbox
AS SELECT project_id, run_id, metric_name,
    max(toUInt8(multiIf(text_data IS NOT NULL, 3,
    value IS NOT NULL, 2, 1))) AS metric_type
FROM vadr2.metrics
GROUP BY project_id, run_id, metric_name)";

// Writes to the same table as the view above. Its constant 1 gives way to a 2 or 3 recorded for
// the same metric.
constexpr std::string_view kRichOutboxView =
    R"(CREATE MATERIALIZED VIEW IF NOT EXISTS vadr2.rich_metric_registry_outbox_mv
TO vadr2.metric_registry_outbox
AS SELECT project_id, run_id, metric_name, toUInt8(1) AS metric_type
FROM vadr2.rich_metrics
GROUP BY project_id, run_id, metric_name)";

// A statement and the words put before its error if it fails.
struct ColumnUpgrade {
  std::string_view statement;
  std::string_view context;
};
// These run on every call of ensure_clickhouse_schema, so each has to do nothing harmful when the
// column is already in place. Order matters: text_data is placed AFTER cdn_key, which must exist
// by then.
constexpr ColumnUpgrade kColumnUpgrades[] = {
    {"ALTER TABLE vadr2.metrics MODIFY COLUMN IF EXISTS value Nullable(Float32)",
     "making vadr2.metrics.value nullable"},
    {"ALTER TABLE vadr2.metrics ADD COLUMN IF NOT EXISTS cdn_key Nullable(String) AFTER value",
     "adding vadr2.metrics.cdn_key"},
    {"ALTER TABLE vadr2.metrics ADD COLUMN IF NOT EXISTS timestamp_ms Int64 DEFAULT 0 AFTER step",
     "adding vadr2.metrics.timestamp_ms"},
    {"ALTER TABLE vadr2.metrics ADD COLUMN IF NOT EXISTS text_data Nullable(String) AFTER cdn_key",
     "adding vadr2.metrics.text_data"},
};

// The type is compared as text with what system.columns reports, so it has to be spelled the way
// ClickHouse prints it.
struct ExpectedColumn {
  std::string_view name;
  std::string_view type;
};
// Must agree with metrics_table_ddl, or a freshly created table would fail validation. Columns of
// the table that are not listed here are not checked.
constexpr ExpectedColumn kMetricsColumns[] = {
    {"project_id", "LowCardinality(String)"},
    {"run_id", "LowCardinality(String)"},
    {"metric_name", "LowCardinality(String)"},
    {"tag", "LowCardinality(String)"},
    {"step", "Int64"},
    {"timestamp_ms", "Int64"},
    {"value", "Nullable(Float32)"},
    {"cdn_key", "Nullable(String)"},
    {"text_data", "Nullable(String)"},
    {"inserted_at", "DateTime64(3)"},
};
// The counterpart for kRichMetricsDdl, to be changed together with it.
constexpr ExpectedColumn kRichMetricsColumns[] = {
    {"project_id", "LowCardinality(String)"},
    {"run_id", "LowCardinality(String)"},
    {"metric_name", "LowCardinality(String)"},
    {"tag", "LowCardinality(String)"},
    {"step", "Int64"},
    {"timestamp_ms", "Int64"},
    {"cdn_key", "String"},
    {"mutation_version", "UInt64"},
    {"inserted_at", "DateTime64(3)"},
};

// What validate_table needs to know about one table. The span refers to one of the constant arrays
// above and owns nothing.
struct TableSpec {
  std::string_view table;
  std::span<const ExpectedColumn> columns;
  // Compared after whitespace is removed, so it must contain none. A prefix is enough because
  // engine_full goes on with the partition, order and settings clauses.
  std::string_view engine;  // what engine_full must begin with
};
constexpr TableSpec kMetricsSpec{"vadr2.metrics", kMetricsColumns,
                                 "ReplacingMergeTree(inserted_at)"};
constexpr TableSpec kRichMetricsSpec{"vadr2.rich_metrics", kRichMetricsColumns,
                                     "ReplacingMergeTree(mutation_version)"};

// The result points into `columns` and is null when the name is absent.
const SchemaColumn* find_column(const std::vector<SchemaColumn>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Returns nothing when the default matches, otherwise the message. `expected` must already be in
// normalized form.
std::optional<std::string> check_default(const TableSpec& spec, const SchemaColumn& column,
                                         std::string_view expected) {
  if (column.default_kind == "DEFAULT" &&
      normalize_key_expression(column.default_expression) == expected) {
    return std::nullopt;
  }
  return fmt::format("{} column {} must default to {}, found {} {}", spec.table,
                     nolt::env::quoted(column.name), expected,
                     nolt::env::quoted(column.default_kind),
                     nolt::env::quoted(column.default_expression));
}

// Reports the first mismatch only. The column loop has to come first: both specs list tag,
// timestamp_ms and inserted_at, so once it has passed, the find_column results dereferenced below
// cannot be null.
std::optional<std::string> validate_table(const TableSpec& spec,
                                          const std::vector<SchemaColumn>& columns,
                                          const SchemaTable& table) {
  for (const auto& expected : spec.columns) {
    const SchemaColumn* found = find_column(columns, expected.name);
    if (found && found->column_type == expected.type) continue;
    // The message distinguishes a column of the wrong type, shown as Some("..."), from an absent
    // one, shown as None.
    return fmt::format(
        "{} column {} must have type {}, found {}", spec.table, nolt::env::quoted(expected.name),
        expected.type,
        found ? fmt::format("Some({})", nolt::env::quoted(found->column_type)) : "None");
  }
  if (auto bad = check_default(spec, *find_column(columns, "tag"), "''")) return bad;
  if (auto bad = check_default(spec, *find_column(columns, "timestamp_ms"), "0")) return bad;
  const SchemaColumn& inserted_at = *find_column(columns, "inserted_at");
  // normalize_key_expression removes parentheses only when the text also starts with one, so
  // "now64(3)" keeps its own.
  if (inserted_at.default_kind != "DEFAULT" ||
      normalize_key_expression(inserted_at.default_expression) != "now64(3)") {
    return fmt::format("{}.inserted_at must default to now64(3), found {} {}", spec.table,
                       nolt::env::quoted(inserted_at.default_kind),
                       nolt::env::quoted(inserted_at.default_expression));
  }
  // The engine name alone would not show which version column is used, and that column decides
  // which row survives a merge. "ReplacingMergeTree(inserted_at) PARTITION BY ..." passes once its
  // spaces are gone.
  if (table.engine != "ReplacingMergeTree" ||
      !strip_whitespace_and_backticks(table.engine_full).starts_with(spec.engine)) {
    return fmt::format("{} must use {}, found {}", spec.table, spec.engine,
                       nolt::env::quoted(table.engine_full));
  }
  // A different key would change which rows count as versions of the same point.
  if (normalize_key_expression(table.sorting_key) != kCurrentKey) {
    return fmt::format("{} has unexpected sorting key {}", spec.table,
                       nolt::env::quoted(table.sorting_key));
  }
  if (normalize_key_expression(table.partition_key) != "project_id") {
    return fmt::format("{} has unexpected partition key {}", spec.table,
                       nolt::env::quoted(table.partition_key));
  }
  return std::nullopt;
}

// Runs a statement whose answer is of no interest. The error gets the context in front if there is
// one, and otherwise comes back unchanged.
asio::awaitable<Result<void>> exec(const Client& client, std::string_view sql,
                                   std::string_view context = {}) {
  auto done = co_await client.query(std::string(sql));
  if (done) co_return Result<void>{};
  if (context.empty()) co_return std::unexpected(std::move(done).error());
  co_return std::unexpected(std::move(done).error().context(std::string(context)));
}

// The lookup is there for the sake of MATERIALIZE: ADD INDEX could be repeated freely, but without
// the early return every start would ask ClickHouse to build the index for the old parts again.
asio::awaitable<Result<void>> ensure_skip_index(const Client& client) {
  NOLT_CO_LET(found,
              fetch_all<SingleString>(
                  client,
                  "SELECT name AS val FROM system.data_skipping_indices\n"
                  "WHERE database = 'vadr2' AND table = 'metrics' AND name = 'idx_inserted_at'"));
  if (!found.empty()) co_return Result<void>{};
  auto added = co_await exec(client,
                             "ALTER TABLE vadr2.metrics ADD INDEX IF NOT EXISTS\n"
                             "idx_inserted_at inserted_at TYPE minmax GRANULARITY 1");
  if (!added) co_return added;
  auto materialized =
      co_await exec(client, "ALTER TABLE vadr2.metrics MATERIALIZE INDEX idx_inserted_at");
  // The index only speeds up reads by inserted_at, and parts written from now on have it, so the
  // failure does not stop the start.
  if (!materialized) {
    NOLT_LOG(warn, kTarget,
             fmt::format("materializing idx_inserted_at failed (old parts stay unpruned until "
                         "merges rewrite them): {}",
                         materialized.error().to_string()));
  }
  co_return Result<void>{};
}

// Rebuilds the legacy untagged table under the current sorting key, keeping every inserted_at.
asio::awaitable<Result<void>> migrate_legacy_metrics(const Client& client) {
  // A table can have the legacy key and a tag column at once, and the copy below treats the two
  // cases differently.
  auto tags = co_await fetch_one<SingleU64>(
      client,
      "SELECT count() AS val FROM system.columns\n"
      "WHERE database = 'vadr2' AND table = 'metrics' AND name = 'tag'");
  if (!tags) {
    co_return std::unexpected(std::move(tags).error().context(
        "checking whether legacy vadr2.metrics already has a tag column"));
  }
  bool has_tag = tags->val != 0;
  NOLT_LOG(info, kTarget, "Migrating vadr2.metrics to tagged schema (adding tag to ORDER BY)");
  // If an earlier attempt stopped after this point, its table is reused. Rows copied a second time
  // have the same key and inserted_at, so merging collapses them.
  auto created = co_await exec(client, metrics_table_ddl("vadr2.metrics_v2"));
  if (!created) co_return created;
  // FINAL works by the old key, which ignores tags: tags "a" and "b" at step 5 would count as one
  // point and one of them would be lost. It is therefore used only when there is no tag column,
  // where it copies just the newest version of each point. inserted_at is copied explicitly, since
  // its default would stamp every row with the time of the migration.
  auto copied = co_await exec(
      client, fmt::format("INSERT INTO vadr2.metrics_v2\n"
                          "SELECT project_id, run_id, metric_name, {}, step, timestamp_ms, value,\n"
                          "cdn_key, text_data, inserted_at\n"
                          "FROM vadr2.metrics{}",
                          has_tag ? "tag" : "'' AS tag", has_tag ? "" : " FINAL"));
  if (!copied) co_return copied;
  // Reached only once the copy has succeeded. The old table stays available as metrics_old until
  // the drop.
  auto renamed = co_await exec(
      client, "RENAME TABLE vadr2.metrics TO vadr2.metrics_old, vadr2.metrics_v2 TO vadr2.metrics");
  if (!renamed) co_return renamed;
  auto dropped = co_await exec(client, "DROP TABLE IF EXISTS vadr2.metrics_old");
  if (!dropped) co_return dropped;
  NOLT_LOG(info, kTarget, "Migration complete: vadr2.metrics now has tag in ORDER BY");
  co_return Result<void>{};
}

// The current key means nothing to do, the legacy key starts the migration, and any other key is
// an error that leaves the table untouched.
asio::awaitable<Result<void>> ensure_sorting_key(const Client& client) {
  auto key = co_await fetch_one<SingleString>(client,
                                              "SELECT sorting_key AS val FROM system.tables\n"
                                              "WHERE database = 'vadr2' AND name = 'metrics'");
  if (!key) {
    co_return std::unexpected(std::move(key).error().context("reading vadr2.metrics sorting key"));
  }
  // ClickHouse separates key columns with ", " and the constants have no spaces, so the raw text
  // would not match.
  std::string normalized = normalize_key_expression(key->val);
  if (normalized == kCurrentKey) co_return Result<void>{};
  if (normalized == kLegacyKey) co_return co_await migrate_legacy_metrics(client);
  co_return nolt::fail(
      "vadr2.metrics has unsupported sorting key {}; refusing the legacy migration because it "
      "cannot preserve an already-tagged or otherwise noncanonical table",
      nolt::env::quoted(normalized));
}

// Reads the table's columns and definition and validates them; the error of a failed read
// carries the given context, a mismatch is returned as its message alone.
asio::awaitable<Result<void>> validate_stored_table(const Client& client, const TableSpec& spec,
                                                    std::string_view name,
                                                    std::string_view columns_context,
                                                    std::string_view table_context) {
  // `name` is placed in the SQL without escaping; the callers below pass literals. The selected
  // columns follow the field order of SchemaColumn::decode.
  auto columns = co_await fetch_all<SchemaColumn>(
      client, fmt::format("SELECT name, type AS column_type, default_kind, default_expression\n"
                          "FROM system.columns WHERE database = 'vadr2' AND table = '{}'",
                          name));
  if (!columns)
    co_return std::unexpected(std::move(columns).error().context(std::string(columns_context)));
  auto table = co_await fetch_one<SchemaTable>(
      client, fmt::format("SELECT engine, engine_full, sorting_key, partition_key\n"
                          "FROM system.tables WHERE database = 'vadr2' AND name = '{}'",
                          name));
  if (!table)
    co_return std::unexpected(std::move(table).error().context(std::string(table_context)));
  // validate_table returns a message and not an Error, so it is wrapped here.
  if (auto mismatch = validate_table(spec, *columns, *table)) co_return nolt::fail(*mismatch);
  co_return Result<void>{};
}

}  // namespace

// The order is that of the SELECT in validate_stored_table.
Result<SchemaColumn> SchemaColumn::decode(RowBinaryReader& r) {
  SchemaColumn c;
  NOLT_TRY(read_columns(r, c.name, c.column_type, c.default_kind, c.default_expression));
  return c;
}

Result<SchemaTable> SchemaTable::decode(RowBinaryReader& r) {
  SchemaTable t;
  NOLT_TRY(read_columns(r, t.engine, t.engine_full, t.sorting_key, t.partition_key));
  return t;
}

// Puts definitions into a form that can be compared whatever their spacing and quoting:
// "`project_id`, run_id" becomes "project_id,run_id". It goes by code point, so white space
// outside ASCII is found as well. Spaces inside string literals are removed too.
std::string strip_whitespace_and_backticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // decode moves i past the character, so the text from start to i is its encoded form.
    int32_t cp = nolt::utf8::decode(text, i);
    if (cp < 0) {  // not text: keep the byte
      out += text[start];
      // Going on one byte after the start, wherever decode left i, keeps a broken sequence from
      // swallowing the text behind it.
      i = start + 1;
      continue;
    }
    if (cp == '`' || nolt::env::is_white_space(cp)) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Takes off one outer pair at most: "(a, b)" becomes "a,b", "a" stays as it is, and "()" becomes
// empty.
std::string normalize_key_expression(std::string_view text) {
  std::string s = strip_whitespace_and_backticks(text);
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') return s.substr(1, s.size() - 2);
  return s;
}

// Needs no client, so a definition obtained elsewhere can be checked; nothing is returned when it
// matches.
std::optional<std::string> validate_metrics_table(const std::vector<SchemaColumn>& columns,
                                                  const SchemaTable& table) {
  return validate_table(kMetricsSpec, columns, table);
}

std::optional<std::string> validate_rich_metrics_table(const std::vector<SchemaColumn>& columns,
                                                       const SchemaTable& table) {
  return validate_table(kRichMetricsSpec, columns, table);
}

// Meant to be repeated: on a database that is already current, the statements find their objects
// present and only the reads do any work.
asio::awaitable<Result<void>> ensure_clickhouse_schema(const Client& client) {
  auto step = co_await exec(client, "CREATE DATABASE IF NOT EXISTS vadr2");
  if (!step) co_return step;
  step = co_await exec(client, metrics_table_ddl("vadr2.metrics"));
  if (!step) co_return step;
  step = co_await ensure_skip_index(client);
  if (!step) co_return step;
  // Has to precede the sorting key step, because the migration selects timestamp_ms, value,
  // cdn_key and text_data by name and an old table may not have them yet.
  for (const auto& upgrade : kColumnUpgrades) {
    step = co_await exec(client, upgrade.statement, upgrade.context);
    if (!step) co_return step;
  }
  step = co_await ensure_sorting_key(client);
  if (!step) co_return step;
  // Validation follows every change to the table, so it judges the final state, whether created,
  // upgraded or migrated.
  step = co_await validate_stored_table(client, kMetricsSpec, "metrics",
                                        "reading final vadr2.metrics schema",
                                        "reading final vadr2.metrics table definition");
  if (!step) {
    co_return std::unexpected(
        std::move(step).error().context("vadr2.metrics schema validation failed after migrations"));
  }
  step = co_await exec(client, kRichMetricsDdl);
  if (!step) co_return step;
  step = co_await validate_stored_table(client, kRichMetricsSpec, "rich_metrics",
                                        "reading vadr2.rich_metrics columns",
                                        "reading vadr2.rich_metrics table definition");
  if (!step) co_return step;
  // The views come after the outbox table they write to and after both tables they read from. By
  // now the migration has also finished renaming vadr2.metrics.
  for (std::string_view sql : {kOutboxDdl, kOutboxView, kRichOutboxView}) {
    step = co_await exec(client, sql);
    if (!step) co_return step;
  }
  co_return Result<void>{};
}

// Both tables must exist, so this belongs after ensure_clickhouse_schema. The id is bound twice
// because each placeholder takes its own value. UNION ALL keeps both counts even when they are
// equal; removing duplicates would turn 3 and 3 into 3.
asio::awaitable<Result<void>> check_reserved_project_points(const Client& client) {
  constexpr std::string_view kReserved = "trash";
  // A scalar subquery's value is Nullable in ClickHouse, so the sum of two would not read as one
  // UInt64: the counts are summed as rows instead.
  auto sql = NOLT_CO_TRY(clickhouse::bind(
      "SELECT sum(n) AS val FROM (\n"
      "    SELECT count() AS n FROM vadr2.metrics WHERE project_id = ?\n"
      "    UNION ALL SELECT count() AS n FROM vadr2.rich_metrics WHERE project_id = ?)",
      {kReserved, kReserved}));
  NOLT_CO_LET(count, fetch_one<SingleU64>(client, std::move(sql)));
  // count() yields a row even when nothing matches, so an unused id gives 0 + 0 = 0.
  if (count.val == 0) co_return Result<void>{};
  co_return nolt::fail(
      "project id {} is reserved for the Trash route but still has ClickHouse data; move that "
      "project to another id in both Postgres and ClickHouse before starting this server",
      nolt::env::quoted(kReserved));
}

}  // namespace nolt_server::clickhouse
