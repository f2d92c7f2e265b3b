// The MergeTree store on SQLite: one rowid table per ClickHouse table, rows written in parts.
//
// Each insert block becomes one part per partition; a part's rows are sorted by the sorting key
// and occupy one contiguous range of the row sequence (_seq), so a part is a sorted run, as in
// ClickHouse. Marks (the key of every index_granularity-th row) let reads skip what a key range
// excludes. ReplacingMergeTree collapses equal keys inside an insert block (optimize_on_insert),
// at OPTIMIZE and in reads with FINAL; plain reads see every part's rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/clickhouse-standin/engine/catalog.h"
#include "tools/clickhouse-standin/engine/sqlite.h"
#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {

struct Part {
  int64_t id = 0;
  int64_t table_id = 0;
  std::string partition_id;  // "all" without a partition key
  std::string partition;     // the partition value as text
  int64_t min_block = 0, max_block = 0, level = 0, mutation = 0;
  int64_t first_seq = 0, last_seq = 0;
  uint64_t rows = 0;
  uint64_t bytes = 0;
  int64_t modification_ms = 0;
  bool unique_keys = true;  // no two rows share a sorting key

  std::string name() const;
};

// Keys at granule boundaries of one part; the last entry is the part's last key.
struct Marks {
  std::vector<int64_t> seqs;
  std::vector<std::vector<Value>> keys;
  std::vector<Value> last_key;
};

// A bound on a prefix of the sorting key: rows whose key prefix lies in [lo, hi].
struct KeyRange {
  std::vector<Value> lo, hi;  // equal length or empty (unbounded)
  bool lo_inclusive = true, hi_inclusive = true;
};

using SeqRange = std::pair<int64_t, int64_t>;

// Rows of one granule (or of a whole part), with bounds on their keys: every key of the rows
// lies in [lo_key, hi_key].
struct Granule {
  SeqRange seqs;
  std::vector<Value> lo_key, hi_key;
};

class Storage {
 public:
  Storage(Db& db, Catalog& catalog) : db_(db), catalog_(catalog) {}

  void load();
  std::string physical_name(int64_t table_id) const { return "t" + std::to_string(table_id); }
  void create_physical(const TableDef& t);
  void drop_physical(int64_t table_id);
  void add_physical_column(const TableDef& t, const ColumnDef& c);
  // The statement that writes rows of this table changes with its columns.
  void forget_statements(int64_t table_id) { insert_stmts_.erase(table_id); }

  std::vector<const Part*> parts(int64_t table_id) const;
  std::vector<const Part*> all_parts() const;

  // Writes a block (columns in the table's order) as new parts; returns the rows written.
  uint64_t insert(const TableDef& t, const Block& b, int64_t now_ms, bool optimize_on_insert);
  void truncate(const TableDef& t);
  // OPTIMIZE: merges each partition's parts into one (ReplacingMergeTree keeps each key's
  // winner). Without `final` a partition holding a single part is left alone.
  void merge(const TableDef& t, bool final, int64_t now_ms);
  // Deletes the rows that match a condition over the physical columns; updates the parts.
  uint64_t delete_rows(const TableDef& t, const std::string& where_sql,
                       const std::vector<Value>& params, int64_t mutation_block, int64_t now_ms);
  // Recomputes rows and sizes of the table's parts after the physical rows changed.
  void refresh_parts(const TableDef& t, int64_t mutation_block, int64_t now_ms);

  // The granules of a part that may hold keys in any of the ranges (all of them without ranges).
  std::vector<Granule> candidate_granules(const TableDef& t, const Part& p,
                                          const std::vector<KeyRange>& ranges);
  // Reads the given rows of the table into a block with the table's columns; only the
  // `wanted` ones (all without it) are filled. `seqs` receives each row's _seq, `starts` the
  // row at which each range begins.
  Block read_rows(const TableDef& t, const std::vector<SeqRange>& ranges,
                  std::vector<int64_t>* seqs, const std::vector<bool>* wanted = nullptr,
                  std::vector<size_t>* starts = nullptr);

  // Row order of a block by partition, sorting key, version and position; `dedup` drops all
  // but the winner of each key (highest version, then the latest row). With `runs` (the first
  // row of each run) the block holds sorted runs, which are merged rather than sorted.
  static std::vector<uint32_t> sorted_order(const TableDef& t, const Block& b,
                                            const std::vector<int64_t>* tiebreak, bool dedup,
                                            const std::vector<size_t>* runs = nullptr);
  // Three-way comparison of one row's key against a prefix bound.
  static int compare_key_prefix(const TableDef& t, const std::vector<Value>& key,
                                const std::vector<Value>& bound);

 private:
  void write_part(const TableDef& t, const Block& b, const std::vector<uint32_t>& rows,
                  size_t begin, size_t end, int64_t now_ms, int64_t level, int64_t min_block,
                  int64_t max_block, int64_t mutation, bool unique_keys);
  void save_part(const Part& p);
  void delete_part(const Part& p);
  const Marks& marks(const TableDef& t, const Part& p);
  Stmt& insert_stmt(const TableDef& t);
  std::vector<int> key_indexes(const TableDef& t) const;
  std::vector<int> partition_indexes(const TableDef& t) const;

  Db& db_;
  Catalog& catalog_;
  std::map<int64_t, std::vector<Part>> parts_;  // by table id, ordered by min_block
  std::unordered_map<int64_t, Marks> marks_;    // by part id
  std::map<int64_t, Stmt> insert_stmts_;
};

}  // namespace clickhouse_standin
