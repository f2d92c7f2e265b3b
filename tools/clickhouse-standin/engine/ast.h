// The parsed form of the statements the stand-in understands.
//
// Operators are kept as the ClickHouse functions they stand for ("equals", "and", "in", ...),
// so that the binder treats `a = b` and `equals(a, b)` alike; `is_operator` remembers how the
// expression was written for canonical formatting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tools/clickhouse-standin/engine/types.h"

namespace clickhouse_standin {

struct SelectUnion;
struct Expr;
using ExprPtr = std::shared_ptr<Expr>;

struct Literal {
  enum class Kind { null, uint, sint, floating, string, boolean };
  Kind kind = Kind::null;
  uint64_t u = 0;    // uint
  int64_t i = 0;     // sint (negative numbers)
  double f = 0;      // floating
  std::string s;     // string
  bool b = false;    // boolean
  std::string text;  // numbers as written
};

struct Expr {
  enum class Kind { literal, identifier, function, star, subquery, param };
  Kind kind = Kind::literal;
  Literal lit;
  std::vector<std::string> parts;  // identifier: db.table.column split at dots
  std::string name;                // function
  std::vector<ExprPtr> args;
  bool is_operator = false;
  std::shared_ptr<SelectUnion> subquery;
  std::string param_name;
  Type param_type;
  std::string alias;
  size_t pos = 0;  // offset in the statement, for messages
};

struct QualifiedName {
  std::string database;  // empty: the current database
  std::string name;
};

struct TableExpr {
  enum class Kind { table, subquery };
  Kind kind = Kind::table;
  QualifiedName table;
  std::shared_ptr<SelectUnion> subquery;
  std::string alias;
  bool final = false;
  size_t pos = 0;
};

struct JoinClause {
  TableExpr right;
  ExprPtr on;
};

struct OrderItem {
  ExprPtr expr;
  bool desc = false;
  std::optional<bool> nulls_first;
};

struct SettingItem {
  std::string name;
  std::string value;  // the literal's value as text
};

struct SelectCore {
  std::vector<ExprPtr> with;
  bool distinct = false;
  std::vector<ExprPtr> items;
  std::optional<TableExpr> from;
  std::vector<JoinClause> joins;
  ExprPtr prewhere;
  ExprPtr where;
  std::vector<ExprPtr> group_by;
  ExprPtr having;
  std::vector<OrderItem> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

struct SelectUnion {
  std::vector<SelectCore> selects;  // joined by UNION ALL
};

struct ColumnDecl {
  std::string name;
  std::optional<Type> type;
  std::string default_kind;  // "" or "DEFAULT"
  ExprPtr default_expr;
  std::string codec;  // "CODEC(DoubleDelta, ZSTD(1))" or ""
  std::string comment;
};

struct IndexDecl {
  std::string name;
  ExprPtr expr;
  std::string type;  // "minmax", "bloom_filter(0.01)", ...
  uint64_t granularity = 1;
};

struct EngineDecl {
  std::string name;
  std::vector<ExprPtr> args;
  bool has_parens = false;
};

struct CreateDatabase {
  bool if_not_exists = false;
  std::string name;
  std::string engine;  // "" or "Atomic"
};

struct CreateTable {
  bool if_not_exists = false;
  QualifiedName name;
  std::vector<ColumnDecl> columns;
  std::vector<IndexDecl> indices;
  EngineDecl engine;
  ExprPtr partition_by;
  ExprPtr order_by;
  ExprPtr primary_key;
  std::vector<SettingItem> table_settings;
  std::string comment;
};

struct CreateView {
  bool if_not_exists = false;
  QualifiedName name;
  QualifiedName to;
  std::shared_ptr<SelectUnion> select;
  std::string select_text;  // the AS SELECT part as written
};

struct AlterCommand {
  enum class Kind { add_column, modify_column, add_index, materialize_index, delete_where };
  Kind kind = Kind::add_column;
  bool if_flag = false;  // IF NOT EXISTS / IF EXISTS
  ColumnDecl column;
  std::string after;  // AFTER column
  bool first = false;
  IndexDecl index;
  std::string index_name;  // MATERIALIZE INDEX
  ExprPtr where;           // DELETE WHERE
  std::string text;        // the command as written
};

struct Alter {
  QualifiedName table;
  std::vector<AlterCommand> commands;
};

struct Rename {
  std::vector<std::pair<QualifiedName, QualifiedName>> pairs;
};

struct Drop {
  enum class What { table, database, view };
  What what = What::table;
  bool if_exists = false;
  QualifiedName name;
};

struct Truncate {
  bool if_exists = false;
  QualifiedName name;
};

struct Optimize {
  QualifiedName name;
  bool final = false;
};

struct SystemCommand {
  enum class Kind { flush_async_insert_queue, shutdown, flush_logs };
  Kind kind = Kind::flush_async_insert_queue;
};

struct Insert {
  QualifiedName table;
  bool has_columns = false;
  std::vector<std::string> columns;
  std::string format;      // RowBinary, Values, ...; empty for INSERT ... SELECT
  size_t data_offset = 0;  // where the data starts in the text (formats other than Values)
  std::vector<std::vector<ExprPtr>> values;  // VALUES rows
  std::shared_ptr<SelectUnion> select;
};

using StatementBody =
    std::variant<std::shared_ptr<SelectUnion>, CreateDatabase, CreateTable, CreateView, Alter,
                 Rename, Drop, Truncate, Optimize, SystemCommand, Insert>;

struct Statement {
  StatementBody body;
  std::vector<SettingItem> settings;  // trailing SETTINGS clause
  std::string format;                 // trailing FORMAT of a SELECT
  std::string text;                   // the statement, without an INSERT's data

  // system.processes' query_kind: "Select", "Insert", "Create", "Alter", ...
  std::string kind_name() const;
  bool is_read_only() const;
};

}  // namespace clickhouse_standin
