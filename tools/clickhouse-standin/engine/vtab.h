// SQLite virtual tables through which translated statements read ClickHouse tables.
//
//   ch_mt(<table id>, <final>)  a MergeTree table: key constraints prune parts and granules;
//                               with final, ReplacingMergeTree's winner of each key only;
//                               output in sorting-key order where SQLite asks for it.
//   ch_mem('<name>')            rows held in memory: a system table, or the block an insert is
//                               writing (what a materialized view reads).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "tools/clickhouse-standin/engine/catalog.h"
#include "tools/clickhouse-standin/engine/storage.h"
#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {

struct MemoryRows {
  std::shared_ptr<const Block> block;
  std::vector<uint32_t> order;  // empty: the block's own order
};

class VtabHost {
 public:
  virtual ~VtabHost() = default;
  virtual TableDef* table_by_id(int64_t id) = 0;
  virtual Storage& storage() = 0;
  // Columns of an in-memory table, and the table whose sorting key orders its rows (or null).
  virtual std::vector<std::pair<std::string, Type>> memory_schema(std::string_view name) = 0;
  virtual const TableDef* memory_key_table(std::string_view name) = 0;
  virtual MemoryRows memory_rows(std::string_view name) = 0;
};

void register_vtab_modules(sqlite3* db, VtabHost* host);

}  // namespace clickhouse_standin
