// Databases, tables and materialized views, kept in SQLite beside the data so that they survive
// a restart, and the texts system.tables and system.columns show for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/clickhouse-standin/engine/sqlite.h"
#include "tools/clickhouse-standin/engine/types.h"

namespace clickhouse_standin {

struct ColumnDef {
  int64_t id = 0;  // the physical column is "c<id>"
  std::string name;
  Type type;
  std::string default_kind;        // "" or "DEFAULT"
  std::string default_expression;  // canonical text
  std::string codec;               // "CODEC(...)" or ""
  std::string comment;
};

struct IndexDef {
  std::string name;
  std::string expr;
  std::string type;
  uint64_t granularity = 1;
};

struct TableDef {
  int64_t id = 0;
  std::string database;
  std::string name;
  std::string uuid;
  bool is_view = false;

  // MergeTree family.
  std::string engine;  // "MergeTree" or "ReplacingMergeTree"
  std::vector<std::string> engine_args;
  std::string version_column;  // ReplacingMergeTree(ver)
  std::vector<std::string> sorting_columns;
  std::vector<std::string> partition_columns;
  std::string order_by_clause;     // as engine_full writes it: "(a, b)", "a", "tuple()"
  std::string partition_clause;    // "" when there is no partition key
  std::string primary_key_clause;  // "" unless PRIMARY KEY was given
  std::vector<std::pair<std::string, std::string>> settings;
  uint64_t index_granularity = 8192;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indices;
  std::string comment;
  int64_t next_column_id = 1;
  // Texts seeded by a test in place of the computed ones (engine, engine_full, sorting_key,
  // partition_key); they change what the catalog reports, never how data is stored.
  std::map<std::string, std::string> reported;

  // Materialized view ... TO target AS SELECT ... FROM source.
  std::string view_to_database, view_to_name;
  std::string view_from_database, view_from_name;
  std::string view_select;

  std::string full_name() const { return database + "." + name; }
  const ColumnDef* column(std::string_view n) const;
  int column_index(std::string_view n) const;  // -1 when absent
  bool replacing() const { return engine == "ReplacingMergeTree"; }

  std::string engine_name() const;
  std::string engine_full() const;
  std::string sorting_key() const;
  std::string partition_key() const;
  std::string primary_key() const;
  std::string create_query() const;
};

struct DatabaseDef {
  std::string name;
  std::string engine = "Atomic";
  std::string uuid;
};

class Catalog {
 public:
  // Creates the catalog's own tables on first use and reads everything.
  void load(Db& db);

  const DatabaseDef* database(std::string_view name) const;
  void require_database(std::string_view name) const;
  std::vector<const DatabaseDef*> databases() const;

  TableDef* table(std::string_view database, std::string_view name);
  TableDef& table_or_raise(std::string_view database, std::string_view name);
  TableDef* table_by_id(int64_t id);
  std::vector<const TableDef*> tables() const;  // ordered by database, then name
  // Materialized views that read from the given table.
  std::vector<const TableDef*> views_reading(const TableDef& source) const;

  void save_database(Db& db, const DatabaseDef& d);
  void drop_database(Db& db, std::string_view name);
  // Inserts or replaces the definition (by id) and its name entry.
  void save_table(Db& db, const TableDef& t);
  void drop_table(Db& db, int64_t id);

  // Monotonic counters kept in the store (table ids, part ids, row sequence, block numbers).
  static int64_t next_counter(Db& db, std::string_view name, int64_t count = 1);
  static int64_t peek_counter(Db& db, std::string_view name);

 private:
  std::map<std::string, DatabaseDef, std::less<>> databases_;
  std::map<int64_t, std::shared_ptr<TableDef>> tables_;
  std::map<std::pair<std::string, std::string>, int64_t> by_name_;
};

std::string random_uuid();

}  // namespace clickhouse_standin
