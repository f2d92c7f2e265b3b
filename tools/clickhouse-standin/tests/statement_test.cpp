// The front's reading of statements, without an engine: what the engine is handed for each shape
// of statement and URL settings, where an INSERT's data begins (also before the whole request is
// in), what is refused before anything runs, and how the engine's errors are worded.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/clickhouse-standin/sql/error.h"
#include "tools/clickhouse-standin/sql/statement.h"

namespace clickhouse_standin {
namespace {

constexpr std::string_view kFile = "/proc/self/fd/9";

std::string engine_text(std::string_view sql, const Settings& settings,
                        const QueryParameters& params = {}) {
  auto plan = plan_statement(sql, true, "");
  if (!plan) return "<no plan>";
  return engine_statement(*plan, settings, params, kFile);
}

TEST(Statement, UrlSettingsGoWhereTheGrammarTakesThem) {
  const Settings s = {{"max_threads", "3"}, {"log_comment", "it's"}};
  const std::string list = "SETTINGS max_threads = '3', log_comment = 'it\\'s'";
  struct Case {
    std::string sql;
    std::string expected;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1\nFORMAT TabSeparated\n" + list},
      {"SELECT 1 -- note", "SELECT 1 -- note\nFORMAT TabSeparated\n" + list},
      {"SELECT 1;", "SELECT 1\nFORMAT TabSeparated\n" + list},
      {"SELECT 1 FORMAT RowBinary", "SELECT 1 FORMAT RowBinary\n" + list},
      // The statement's own settings come last, so they win.
      {"SELECT 1 FORMAT JSON SETTINGS max_threads = 5",
       "SELECT 1 FORMAT JSON\n" + list + ", max_threads = 5"},
      {"SELECT 1 SETTINGS max_threads = 5",
       "SELECT 1 SETTINGS max_threads = 5\nFORMAT TabSeparated\n" + list},
      // A column called format is no FORMAT clause.
      {"SELECT format FROM t", "SELECT format FROM t\nFORMAT TabSeparated\n" + list},
      // A table's own SETTINGS stay the table's.
      {"CREATE TABLE t (a Int64) ENGINE = MergeTree ORDER BY a SETTINGS index_granularity = 64",
       "CREATE TABLE t (a Int64) ENGINE = MergeTree ORDER BY a SETTINGS index_granularity = "
       "64\nFORMAT TabSeparated\n" +
           list},
      {"DELETE FROM t WHERE a = 1", "DELETE FROM t WHERE a = 1\n" + list},
      {"DELETE FROM t WHERE a = 1 SETTINGS mutations_sync = 2",
       "DELETE FROM t WHERE a = 1\n" + list + ", mutations_sync = 2"},
      {"ALTER TABLE t DELETE WHERE a = 1\nSETTINGS mutations_sync = 2",
       "ALTER TABLE t DELETE WHERE a = 1\n" + list + ", mutations_sync = 2"},
      {"INSERT INTO t SELECT 1", "INSERT INTO t\n" + list + "\nSELECT 1"},
      {"INSERT INTO t (a) SETTINGS max_threads = 5 SELECT 1",
       "INSERT INTO t (a)\n" + list + ", max_threads = 5\nSELECT 1"},
      {"INSERT INTO t (a, b) FORMAT RowBinary\n",
       "INSERT INTO t (a, b)\nFROM INFILE '/proc/self/fd/9'\n" + list + "\nFORMAT RowBinary"},
      {"INSERT INTO t SETTINGS async_insert = 1 VALUES (1)",
       "INSERT INTO t\nFROM INFILE '/proc/self/fd/9'\n" + list +
           ", async_insert = 1\nFORMAT Values"},
      // No place for settings: SYSTEM statements, and a statement that cannot end where it does
      // (a FORMAT clause would change the engine's complaint about it).
      {"SYSTEM FLUSH LOGS", "SYSTEM FLUSH LOGS"},
      {"SELECT 1 +", "SELECT 1 +"},
      {"SELECT a AS", "SELECT a AS"},
      // SET lasts for its own request: the engine only checks its settings.
      {"SET max_threads = 4", "SELECT 0\nFORMAT Null\n" + list + ", max_threads = 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_text(c.sql, s), c.expected) << c.sql;
  // Without URL settings nothing is added.
  EXPECT_EQ(engine_text("SELECT 1", {}), "SELECT 1");
  EXPECT_EQ(engine_text("SELECT 1 FORMAT JSON SETTINGS a = 1", {}),
            "SELECT 1 FORMAT JSON\nSETTINGS a = 1");
}

TEST(Statement, AnInsertsDataBeginsAfterItsFormatNameAndOneLineEnd) {
  struct Case {
    std::string text;
    size_t offset;
    std::string format;
  };
  const Case cases[] = {
      {"INSERT INTO t FORMAT RowBinary\n\n\nxy", 31, "RowBinary"},
      {"INSERT INTO t FORMAT RowBinary \t\r\n\r\nxy", 34, "RowBinary"},
      {"INSERT INTO t FORMAT RowBinary xy", 31, "RowBinary"},
      {"insert into t format `RowBinary`\nxy", 33, "RowBinary"},
      {"INSERT INTO t VALUES (1), (2)", 20, "Values"},
      {"INSERT INTO t (a, `values`) VALUES (1, 2)", 34, "Values"},
  };
  for (const auto& c : cases) {
    auto plan = plan_statement(c.text, true, "");
    ASSERT_TRUE(plan) << c.text;
    ASSERT_TRUE(plan->data_offset) << c.text;
    EXPECT_EQ(*plan->data_offset, c.offset) << c.text;
    EXPECT_EQ(plan->input_format, c.format) << c.text;
    EXPECT_EQ(plan->kind, "Insert");
  }
}

// Before the whole request is in, only an INSERT whose data has begun is known; anything else
// could still go on in the part not read yet.
TEST(Statement, ThePartReadSoFarNamesOnlyAnInsertWhoseDataBegan) {
  EXPECT_FALSE(plan_statement("SELECT 1", false, ""));
  EXPECT_FALSE(plan_statement("INSERT INTO t FORMAT RowBin", false, ""));
  EXPECT_FALSE(plan_statement("INSERT INTO 't", false, ""));
  EXPECT_FALSE(plan_statement("INSERT INTO t SELECT 1", false, ""));
  // Where the data starts is open while blanks or a carriage return end the part read.
  EXPECT_FALSE(plan_statement("INSERT INTO t FORMAT RowBinary ", false, ""));
  EXPECT_FALSE(plan_statement("INSERT INTO t FORMAT RowBinary \r", false, ""));
  EXPECT_FALSE(plan_statement("INSERT INTO t VALUES", false, ""));
  EXPECT_EQ(plan_statement("INSERT INTO t FORMAT RowBinary \r\n", false, "")->data_offset, 33u);
  EXPECT_EQ(plan_statement("INSERT INTO t FORMAT RowBinary  x", false, "")->data_offset, 32u);
  auto known = plan_statement("INSERT INTO t FORMAT RowBinary\n\x0a\x0a", false, "");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->data_offset, 31u);
  EXPECT_EQ(known->text, "INSERT INTO t FORMAT RowBinary");
}

TEST(Statement, WhatTheInterfaceRefusesBeforeRunningAnything) {
  struct Case {
    std::string sql;
    int code;
  };
  const Case cases[] = {
      {"", code::SYNTAX_ERROR},
      {" -- only a comment", code::SYNTAX_ERROR},
      {";", code::SYNTAX_ERROR},
      {"SELECT 1; SELECT 2", code::SYNTAX_ERROR},
      {"INSERT INTO t SELECT 1; DROP TABLE t", code::SYNTAX_ERROR},
      {"SELECT 1 INTO OUTFILE '/tmp/x'", code::INTO_OUTFILE_NOT_ALLOWED},
      {"INSERT INTO t FROM INFILE '/etc/passwd' FORMAT TSV", code::UNKNOWN_TYPE_OF_QUERY},
  };
  for (const auto& c : cases) {
    try {
      plan_statement(c.sql, true, "");
      ADD_FAILURE() << c.sql << " was not refused";
    } catch (const SqlError& e) {
      EXPECT_EQ(e.code(), c.code) << c.sql << ": " << e.message();
    }
  }
  // A setting name is an identifier: anything else could change the statement.
  try {
    engine_text("SELECT 1", {{"max_threads = 1 FORMAT JSON --", "1"}});
    ADD_FAILURE() << "a setting name with SQL in it was accepted";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.code(), code::UNKNOWN_SETTING);
  }
}

TEST(Statement, RoutesAndWhatGetMayRun) {
  struct Case {
    std::string sql;
    Plan::Route route;
    std::string kind;
    bool read_only;
  };
  const Case cases[] = {
      {"SELECT 1", Plan::Route::engine, "Select", true},
      {"WITH 1 AS x SELECT x", Plan::Route::engine, "Select", true},
      {"(SELECT 1)", Plan::Route::engine, "Select", true},
      {"SHOW TABLES", Plan::Route::engine, "Show", true},
      {"CREATE DATABASE x", Plan::Route::engine, "Create", false},
      {"TRUNCATE TABLE x", Plan::Route::engine, "Drop", false},
      {"ALTER TABLE x DELETE WHERE 1", Plan::Route::engine, "Alter", false},
      {"INSERT INTO t VALUES (1)", Plan::Route::engine, "Insert", false},
      {"USE x", Plan::Route::empty, "Use", true},
      {"system flush async insert queue", Plan::Route::flush_async, "System", false},
      {"SYSTEM SHUTDOWN", Plan::Route::shutdown, "System", false},
      {"SYSTEM FLUSH LOGS", Plan::Route::engine, "System", false},
  };
  for (const auto& c : cases) {
    auto plan = plan_statement(c.sql, true, "");
    ASSERT_TRUE(plan) << c.sql;
    EXPECT_EQ(plan->route, c.route) << c.sql;
    EXPECT_EQ(plan->kind, c.kind) << c.sql;
    EXPECT_EQ(plan->read_only, c.read_only) << c.sql;
  }
}

TEST(Statement, PlaceholdersBecomeCastValues) {
  QueryParameters params = {{"name", "a\\tb"}, {"n", "7"}};
  EXPECT_EQ(engine_text("SELECT {name:String}, {n: UInt8} + 1", {}, params),
            "SELECT _CAST('a\\tb', 'String'), _CAST('7', 'UInt8') + 1");
  EXPECT_EQ(engine_text("SELECT '{name:String}'", {}, params), "SELECT '{name:String}'");
  try {
    engine_text("SELECT {missing:String}", {}, params);
    ADD_FAILURE() << "a placeholder without a value was accepted";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.code(), code::UNKNOWN_QUERY_PARAMETER);
  }
}

TEST(Statement, EngineErrorsAreWordedAsTheInterfaceWordsThem) {
  struct Case {
    std::string raw;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"Code: 81. DB::Exception: Database nope does not exist. (UNKNOWN_DATABASE)", 81,
       "Code: 81. DB::Exception: Database nope does not exist. (UNKNOWN_DATABASE) (version 9.9)\n"},
      {"Code: 115. DB::Exception: Code: 115. DB::Exception: Unknown setting 'x'. "
       "(UNKNOWN_SETTING) (version 26.5.1.1). (UNKNOWN_SETTING)\n",
       115, "Code: 115. DB::Exception: Unknown setting 'x'. (UNKNOWN_SETTING) (version 9.9)\n"},
      {"Code: 33. DB::Exception: Code: 33. DB::Exception: Cannot read all data. Bytes read: 3. "
       "Bytes expected: 8: (at row 1)\n: (in file/uri /proc/self/fd/9): While executing "
       "BinaryRowInputFormat: While executing File: data for INSERT was parsed from file. "
       "(CANNOT_READ_ALL_DATA) (version 26.5.1.1). (CANNOT_READ_ALL_DATA)",
       33,
       "Code: 33. DB::Exception: Cannot read all data. Bytes read: 3. Bytes expected: 8: (at row "
       "1)\n: While executing BinaryRowInputFormat. (CANNOT_READ_ALL_DATA) (version 9.9)\n"},
      {"Code: 73. DB::Exception: Code: 73. DB::Exception: Unknown format Nope. Maybe you meant: "
       "['One','Npy']. (UNKNOWN_FORMAT) (version 26.5.1.1). (UNKNOWN_FORMAT) (version 26.5.1.1)",
       73,
       "Code: 73. DB::Exception: Unknown format Nope. Maybe you meant: ['One','Npy']. "
       "(UNKNOWN_FORMAT) (version 9.9)\n"},
      {"something went wrong", 1001,
       "Code: 1001. DB::Exception: something went wrong. (UNKNOWN_EXCEPTION) (version 9.9)\n"},
  };
  for (const auto& c : cases) {
    EngineError e = engine_error(c.raw, std::vector<std::string>{std::string(kFile)}, "9.9");
    EXPECT_EQ(e.code, c.code) << c.raw;
    EXPECT_EQ(e.body, c.body) << c.raw;
  }
  EXPECT_EQ(http_status_for(62), 400u);
  EXPECT_EQ(http_status_for(60), 404u);
  EXPECT_EQ(http_status_for(516), 403u);
  EXPECT_EQ(http_status_for(229), 413u);
  EXPECT_EQ(http_status_for(48), 501u);
  EXPECT_EQ(http_status_for(241), 500u);
}

}  // namespace
}  // namespace clickhouse_standin
