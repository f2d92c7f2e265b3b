// Translation of bound ClickHouse statements into SQLite SQL.
//
// Names resolve as ClickHouse resolves them: an alias defined anywhere in a SELECT (WITH or
// `expr AS name`) is visible in every clause of it and wins over a column of the same name,
// except inside its own definition; with the setting prefer_column_name_to_alias = 1 columns
// win. A qualified name (`metrics.value`, `p.active`) always names a column. Every expression
// is typed, and values travel in the storage representation of their type (see types.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/clickhouse-standin/engine/ast.h"
#include "tools/clickhouse-standin/engine/catalog.h"
#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {

// Parameters of the translated statement; "?<n>" in the SQL is values[n - 1].
struct Params {
  std::vector<Value> values;
  std::string add(Value v) {
    values.push_back(std::move(v));
    return "?" + std::to_string(values.size());
  }
};

struct Bound {
  std::string sql;
  Type type;
  bool constant = false;        // no column, no aggregate
  std::optional<Value> value;   // the value of a constant, when known here
  bool aggregate = false;       // contains an aggregate function
  bool bare = false;            // contains a column outside aggregates and GROUP BY keys
  std::vector<Bound> elements;  // of a tuple
};

struct BoundQuery {
  std::string sql;
  std::vector<std::string> names;
  std::vector<Type> types;
};

struct BindOptions {
  bool prefer_column_names = false;
  int64_t now_ms = 0;
  std::string database = "default";
  std::map<std::string, std::string> query_params;
  // Tables read from elsewhere (a materialized view reads its source's insert block).
  std::map<int64_t, std::string> table_sources;
};

class BinderHost {
 public:
  virtual ~BinderHost() = default;
  virtual Catalog& catalog() = 0;
  // The SQLite name through which a table is read (ch_mt), created on first use.
  virtual std::string table_source(const TableDef& t, bool final) = 0;
  // The SQLite name and columns of a system table; UNKNOWN_TABLE when there is none.
  virtual std::string system_source(std::string_view name) = 0;
  virtual std::vector<std::pair<std::string, Type>> system_columns(std::string_view name) = 0;
};

BoundQuery bind_query(BinderHost& host, const SelectUnion& q, Params& params,
                      const BindOptions& opts);

// An expression over one table's stored columns (named by their physical names), as an
// ALTER ... DELETE condition or a column default is evaluated.
struct PhysicalColumn {
  std::string name;
  Type type;
  std::string sql;
};
Bound bind_row_expression(BinderHost& host, const Expr& e, const std::vector<PhysicalColumn>& cols,
                          Params& params, const BindOptions& opts);

// Conversions of a constant between types, as CAST would do them.
Value convert_value(const Value& v, const Type& from, const Type& to);
// The value an empty Nullable-free column holds: 0 or ''.
Value default_value(const Type& t);
// The least common type of several types, or NO_COMMON_TYPE.
Type common_type(const std::vector<Type>& types);

}  // namespace clickhouse_standin
