/*
 * Checks the text rules behind the ClickHouse schema without a server: how key expressions are
 * normalized, which table descriptions pass validation, and how metric registry rows are named,
 * limited and escaped. The validation tests start from one valid description, built by
 * metrics_columns() and metrics_table(), change it in memory and compare the exact message that
 * comes back. Success is std::nullopt there, so one comparison covers both outcomes. The registry
 * tests call their functions directly on hand-made rows.
 */
#include <functional>

#include <gtest/gtest.h>

#include "nolt-server/src/clickhouse/outbox.h"
#include "nolt-server/src/clickhouse/schema.h"

namespace nolt_server::clickhouse {
namespace {

TEST(NormalizeKeyExpression, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A lone "(" has no closing partner and stays, while "()" becomes empty. Whitespace includes
  // line breaks, tabs and multi-byte Unicode spaces, which have to go as whole UTF-8 sequences.
  const Case cases[] = {
      {"project_id, run_id, metric_name, step", "project_id,run_id,metric_name,step"},
      {"(`project_id`, `run_id`, metric_name, tag, step)",
       "project_id,run_id,metric_name,tag,step"},
      {" ( project_id,\n\trun_id ) ", "project_id,run_id"},
      {"project_id,\xe2\x80\x83run_id\xc2\xa0", "project_id,run_id"},  // em space, no-break space
      {"()", ""},
      {"(", "("},
      {"(a),(b)", "a),(b"},  // only one outer pair, as found
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_key_expression(c.in), c.out) << c.in;
  // Called directly, this function leaves the parentheses in, which sets it apart from
  // normalize_key_expression.
  EXPECT_EQ(strip_whitespace_and_backticks(" (`a` , b) "), "(a,b)");
}

// Each call builds a new vector, so a test can edit its copy without touching another case.
std::vector<SchemaColumn> metrics_columns() {
  return {
      {"project_id", "LowCardinality(String)", "", ""},
      {"run_id", "LowCardinality(String)", "", ""},
      {"metric_name", "LowCardinality(String)", "", ""},
      {"tag", "LowCardinality(String)", "DEFAULT", "''"},
      {"step", "Int64", "", ""},
      {"timestamp_ms", "Int64", "DEFAULT", "0"},
      {"value", "Nullable(Float32)", "", ""},
      {"cdn_key", "Nullable(String)", "", ""},
      {"text_data", "Nullable(String)", "", ""},
      {"inserted_at", "DateTime64(3)", "DEFAULT", "now64(3)"},
  };
}
SchemaTable metrics_table() {
  return {"ReplacingMergeTree",
          "ReplacingMergeTree(inserted_at) PARTITION BY project_id ORDER BY "
          "(project_id, run_id, metric_name, tag, step) SETTINGS "
          "index_granularity = 8192",
          "project_id, run_id, metric_name, tag, step", "project_id"};
}

// Throws on an unknown name, so a misspelt column stops the test instead of leaving the
// description unchanged. The reference points into the vector: look the column up again after a
// push_back or an erase.
SchemaColumn& column(std::vector<SchemaColumn>& cols, std::string_view name) {
  for (auto& c : cols) {
    if (c.name == name) return c;
  }
  throw std::logic_error("no column");
}

struct Mismatch {
  const char* what;
  std::function<void(std::vector<SchemaColumn>&, SchemaTable&)> change;
  // std::nullopt means the description must pass. The expected texts need the x delimiter because
  // a type such as "Nullable(String)" contains )" and would end a plain raw string early.
  std::optional<std::string> message;
};

TEST(ValidateMetricsTable, FirstMismatchInOrder) {
  const Mismatch cases[] = {
      {"as created", [](auto&, auto&) {}, std::nullopt},
      {"extra column and spelled-out default",
       [](auto& c, auto&) {
         // Additional columns are tolerated, and the default is compared by meaning rather than
         // spelling: " ( '' ) " counts as ''.
         c.push_back({"extra", "UInt8", "", ""});
         column(c, "tag").default_expression = " ( '' ) ";
       },
       std::nullopt},
      {"step Int32", [](auto& c, auto&) { column(c, "step").column_type = "Int32"; },
       R"x(vadr2.metrics column "step" must have type Int64, found Some("Int32"))x"},
      {"text_data missing",
       [](auto& c, auto&) { std::erase_if(c, [](auto& x) { return x.name == "text_data"; }); },
       R"x(vadr2.metrics column "text_data" must have type Nullable(String), found None)x"},
      {"two faults, the first column wins",
       [](auto& c, auto&) {
         // inserted_at is changed first but stands last in the column list. run_id stands second
         // and is the one reported, so the order of the edits has no influence.
         column(c, "inserted_at").column_type = "DateTime";
         column(c, "run_id").column_type = "String";
       },
       R"x(vadr2.metrics column "run_id" must have type LowCardinality(String), found Some("String"))x"},
      {"tag default 'x'", [](auto& c, auto&) { column(c, "tag").default_expression = "'x'"; },
       R"x(vadr2.metrics column "tag" must default to '', found "DEFAULT" "'x'")x"},
      {"tag materialized", [](auto& c, auto&) { column(c, "tag").default_kind = "MATERIALIZED"; },
       R"x(vadr2.metrics column "tag" must default to '', found "MATERIALIZED" "''")x"},
      {"timestamp_ms without default",
       [](auto& c, auto&) {
         // Kind and expression are separate fields and the message quotes both, hence the two
         // empty strings in found "" "".
         column(c, "timestamp_ms").default_kind = "";
         column(c, "timestamp_ms").default_expression = "";
       },
       R"x(vadr2.metrics column "timestamp_ms" must default to 0, found "" "")x"},
      {"inserted_at now()",
       [](auto& c, auto&) { column(c, "inserted_at").default_expression = "now()"; },
       R"x(vadr2.metrics.inserted_at must default to now64(3), found "DEFAULT" "now()")x"},
      {"plain MergeTree",
       [](auto&, auto& t) {
         // The message quotes engine_full, so it is changed together with the short name to
         // describe one consistent table.
         t.engine = "MergeTree";
         t.engine_full = "MergeTree ORDER BY x";
       },
       R"x(vadr2.metrics must use ReplacingMergeTree(inserted_at), found "MergeTree ORDER BY x")x"},
      {"version column differs",
       [](auto&, auto& t) { t.engine_full = "ReplacingMergeTree(step) ORDER BY x"; },
       R"x(vadr2.metrics must use ReplacingMergeTree(inserted_at), found "ReplacingMergeTree(step) ORDER BY x")x"},
      {"legacy key",
       [](auto&, auto& t) { t.sorting_key = "project_id, run_id, metric_name, step"; },
       R"x(vadr2.metrics has unexpected sorting key "project_id, run_id, metric_name, step")x"},
      {"partition by run", [](auto&, auto& t) { t.partition_key = "run_id"; },
       R"x(vadr2.metrics has unexpected partition key "run_id")x"},
  };
  for (const auto& c : cases) {
    // Both halves are rebuilt for each case; otherwise the changes would add up and an earlier
    // mismatch would hide a later one.
    auto cols = metrics_columns();
    auto table = metrics_table();
    c.change(cols, table);
    EXPECT_EQ(validate_metrics_table(cols, table), c.message) << c.what;
  }
}

TEST(ValidateRichMetricsTable, OwnColumnsAndMessages) {
  std::vector<SchemaColumn> cols = metrics_columns();
  std::erase_if(cols, [](auto& x) { return x.name == "value" || x.name == "text_data"; });
  column(cols, "cdn_key").column_type = "String";
  // end() - 1 puts the new column just before inserted_at, which stays last.
  cols.insert(cols.end() - 1, {"mutation_version", "UInt64", "", ""});
  SchemaTable table = metrics_table();
  // The ORDER BY text here differs from table.sorting_key and the table still passes, so the key
  // is judged by its own field.
  table.engine_full = "ReplacingMergeTree(mutation_version) ORDER BY (project_id)";
  EXPECT_EQ(validate_rich_metrics_table(cols, table), std::nullopt);

  column(cols, "cdn_key").column_type = "Nullable(String)";
  EXPECT_EQ(
      validate_rich_metrics_table(cols, table),
      R"x(vadr2.rich_metrics column "cdn_key" must have type String, found Some("Nullable(String)"))x");
  // Putting String back leaves the engine as the single fault for the next check.
  column(cols, "cdn_key").column_type = "String";
  table.engine_full = "ReplacingMergeTree(inserted_at)";
  EXPECT_EQ(
      validate_rich_metrics_table(cols, table),
      R"x(vadr2.rich_metrics must use ReplacingMergeTree(mutation_version), found "ReplacingMergeTree(inserted_at)")x");
  // The metrics table passes its own validation but not this one.
  EXPECT_NE(validate_rich_metrics_table(metrics_columns(), metrics_table()), std::nullopt);
}

TEST(MetricRegistryRows, TypeNames) {
  EXPECT_EQ(metric_type_name(1).value(), "CDN");
  EXPECT_EQ(metric_type_name(2).value(), "NUMERIC");
  EXPECT_EQ(metric_type_name(3).value(), "TEXT_STREAM");
  // 0 and 4 lie just outside the known codes 1 to 3, and 255 is the largest value a uint8_t holds.
  for (uint8_t code : {0, 4, 7, 255}) {
    auto name = metric_type_name(code);
    ASSERT_FALSE(name);
    EXPECT_EQ(
        name.error().to_string(),
        fmt::format("unsupported metric-registry type code {}; refusing to checkpoint the outbox",
                    code));
  }
}

TEST(MetricRegistryRows, RegistrableIdentities) {
  struct Case {
    RegistryRow row;
    bool registrable;
  };
  // The limits are inclusive: 256 bytes for project and run, 2048 for the metric name. Empty texts
  // are allowed, a NUL byte in any of the three is not. Those strings get an explicit length
  // because a plain literal would be cut at the first NUL.
  const Case cases[] = {
      {{"", "", "", 2}, true},
      {{std::string(256, 'p'), std::string(256, 'r'), std::string(2048, 'm'), 2}, true},
      {{std::string(257, 'p'), "r", "m", 2}, false},
      {{"p", std::string(300, 'r'), "m", 2}, false},
      {{"p", "r", std::string(2049, 'm'), 2}, false},
      {{"p", std::string("r\0x", 3), "m", 2}, false},
      {{std::string("\0", 1), "r", "m", 2}, false},
      {{"p", "r", std::string("m\0", 2), 2}, false},
  };
  for (const auto& c : cases) {
    // Prints lengths instead of the texts, which can be thousands of characters long or hold NUL
    // bytes.
    EXPECT_EQ(is_registrable_metric_identity(c.row), c.registrable)
        << c.row.project_id.size() << "/" << c.row.run_id.size() << "/" << c.row.metric_name.size();
  }
}

TEST(MetricRegistryRows, DescriptionEscapesEveryIdentityText) {
  RegistryRow row{"p'\"\\", std::string("r\t\n\r\0", 5), "caf\xc3\xa9 \x7f\xe2\x80\xa8", 3};
  EXPECT_EQ(
      describe_metric_identity(row, "TEXT_STREAM"),
      R"x(project_id=p\'\"\\, run_id=r\t\n\r\u{0}, metric_name=caf\u{e9} \u{7f}\u{2028}, metric_type=TEXT_STREAM)x");
}

}  // namespace
}  // namespace nolt_server::clickhouse
