#include "tools/clickhouse-standin/engine/vtab.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/sqlite.h"

namespace clickhouse_standin {
namespace {

// ---------------------------------------------------------------- shared helpers

void result_cell(sqlite3_context* ctx, const ColumnBuf& c, size_t row) {
  if (c.null_at(row))
    sqlite3_result_null(ctx);
  else if (c.is_text())
    sqlite3_result_text64(ctx, c.strs[row].data(), c.strs[row].size(), SQLITE_STATIC, SQLITE_UTF8);
  else
    sqlite3_result_int64(ctx, c.ints[row]);
}

std::string schema_sql(const std::vector<std::string>& names) {
  std::string sql = "CREATE TABLE x(";
  for (size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + sql_ident(names[i]);
  return sql + ")";
}

int set_error(sqlite3_vtab* vt, const SqlError& e) {
  sqlite3_free(vt->zErrMsg);
  vt->zErrMsg = sqlite3_mprintf("CH%d:%s", e.code(), e.message().c_str());
  return SQLITE_ERROR;
}

// Can SQLite's requested order (ORDER BY, or GROUP BY grouping) be met by rows that come in the
// order of `key` (column indexes), given that the columns in `fixed` hold a single value?
bool order_is_key_order(sqlite3_index_info* info, const std::vector<int>& key,
                        const std::vector<bool>& fixed) {
  if (info->nOrderBy == 0 || key.empty()) return false;
  int distinct = sqlite3_vtab_distinct(info);
  if (distinct == 1) {
    // Grouping only needs equal keys to be adjacent: the grouped columns must cover a prefix of
    // the key (fixed columns count as covered).
    std::vector<bool> covered(key.size(), false);
    for (int i = 0; i < info->nOrderBy; ++i) {
      auto it = std::find(key.begin(), key.end(), info->aOrderBy[i].iColumn);
      if (it == key.end()) return false;
      covered[static_cast<size_t>(it - key.begin())] = true;
    }
    bool gap = false;
    for (size_t k = 0; k < key.size(); ++k) {
      bool c = covered[k] || fixed[k];
      if (!c)
        gap = true;
      else if (gap && covered[k])
        return false;
    }
    return true;
  }
  if (distinct != 0) return false;
  size_t k = 0;
  for (int i = 0; i < info->nOrderBy; ++i) {
    while (k < key.size() && fixed[k] && key[k] != info->aOrderBy[i].iColumn) ++k;
    if (k >= key.size() || key[k] != info->aOrderBy[i].iColumn || info->aOrderBy[i].desc)
      return false;
    ++k;
  }
  return true;
}

// ---------------------------------------------------------------- ch_mt

struct MtVtab {
  sqlite3_vtab base{};
  VtabHost* host = nullptr;
  sqlite3* db = nullptr;
  int64_t table_id = 0;
  std::string scan_sql;  // reads one _seq range, columns in the table's order
  bool final = false;
};

struct MtCursor {
  sqlite3_vtab_cursor base{};
  // Streaming straight from the physical rows.
  std::vector<SeqRange> ranges;
  size_t range_at = 0;
  std::optional<Stmt> stmt;
  // Or rows collected, ordered (and for FINAL reduced) in memory.
  std::optional<Block> block;
  std::vector<int64_t> seqs;
  std::vector<uint32_t> order;
  size_t pos = 0;
  bool eof = true;
};

int mt_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
               char** err) {
  auto* host = static_cast<VtabHost*>(aux);
  if (argc < 5) {
    *err = sqlite3_mprintf("ch_mt needs a table id and a FINAL flag");
    return SQLITE_ERROR;
  }
  int64_t id = std::stoll(argv[3]);
  TableDef* t = host->table_by_id(id);
  if (!t) {
    *err = sqlite3_mprintf("CH60:table %lld is gone", static_cast<long long>(id));
    return SQLITE_ERROR;
  }
  std::vector<std::string> names;
  for (const auto& c : t->columns) names.push_back(c.name);
  if (int rc = sqlite3_declare_vtab(db, schema_sql(names).c_str()); rc != SQLITE_OK) return rc;
  auto* vt = new MtVtab;
  vt->host = host;
  vt->db = db;
  vt->table_id = id;
  vt->scan_sql = "SELECT _seq";
  for (const auto& col : t->columns) vt->scan_sql += ", c" + std::to_string(col.id);
  vt->scan_sql +=
      " FROM " + host->storage().physical_name(id) + " WHERE _seq BETWEEN ?1 AND ?2 ORDER BY _seq";
  vt->final = std::string_view(argv[4]) == "1";
  *out = &vt->base;
  return SQLITE_OK;
}

template <typename Vtab>
int disconnect(sqlite3_vtab* v) {
  delete reinterpret_cast<Vtab*>(v);
  return SQLITE_OK;
}

int mt_best_index(sqlite3_vtab* v, sqlite3_index_info* info) {
  auto* vt = reinterpret_cast<MtVtab*>(v);
  TableDef* t = vt->host->table_by_id(vt->table_id);
  if (!t) return SQLITE_ERROR;
  std::vector<int> key;
  for (const auto& n : t->sorting_columns) key.push_back(t->column_index(n));
  std::vector<bool> fixed(key.size(), false), any(key.size(), false);
  std::string plan;
  int argv_index = 0;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable) continue;
    auto it = std::find(key.begin(), key.end(), c.iColumn);
    if (it == key.end()) continue;
    size_t kp = static_cast<size_t>(it - key.begin());
    char op = 0;
    switch (c.op) {
      case SQLITE_INDEX_CONSTRAINT_EQ:
        if (sqlite3_vtab_in(info, i, -1)) {
          sqlite3_vtab_in(info, i, 1);
          op = 'I';
        } else {
          op = 'E';
          fixed[kp] = true;
        }
        break;
      case SQLITE_INDEX_CONSTRAINT_GT:
        op = 'g';
        break;
      case SQLITE_INDEX_CONSTRAINT_GE:
        op = 'G';
        break;
      case SQLITE_INDEX_CONSTRAINT_LT:
        op = 'l';
        break;
      case SQLITE_INDEX_CONSTRAINT_LE:
        op = 'L';
        break;
      default:
        continue;
    }
    any[kp] = true;
    info->aConstraintUsage[i].argvIndex = ++argv_index;
    plan += static_cast<char>('A' + kp);
    plan += op;
  }
  double cost = 1e6;
  for (size_t k = 0; k < key.size() && any[k]; ++k) cost /= 20;
  info->estimatedCost = cost;
  info->estimatedRows = static_cast<sqlite3_int64>(cost);
  if (order_is_key_order(info, key, fixed)) {
    info->orderByConsumed = 1;
    plan += ";O";
  }
  info->idxStr = sqlite3_mprintf("%s", plan.c_str());
  info->needToFreeIdxStr = 1;
  return SQLITE_OK;
}

// Advances a streaming cursor to the next physical row.
void mt_stream_next(MtCursor* c, sqlite3* db, const std::string& scan_sql) {
  for (;;) {
    if (c->stmt && c->stmt->step()) {
      c->eof = false;
      return;
    }
    if (c->range_at >= c->ranges.size()) {
      c->eof = true;
      return;
    }
    if (!c->stmt) c->stmt.emplace(db, scan_sql);
    c->stmt->reset();
    c->stmt->bind_int(1, c->ranges[c->range_at].first);
    c->stmt->bind_int(2, c->ranges[c->range_at].second);
    ++c->range_at;
  }
}

std::vector<KeyRange> key_ranges(const TableDef& t, const std::string& plan, int argc,
                                 sqlite3_value** argv, bool* empty) {
  size_t nkey = t.sorting_columns.size();
  std::vector<std::optional<std::vector<Value>>> eq(nkey);
  std::vector<std::optional<std::pair<Value, bool>>> lo(nkey), hi(nkey);
  int arg = 0;
  for (size_t i = 0; i + 1 < plan.size() && plan[i] != ';'; i += 2) {
    size_t kp = static_cast<size_t>(plan[i] - 'A');
    char op = plan[i + 1];
    if (arg >= argc) break;
    sqlite3_value* v = argv[arg++];
    const Type& type = t.column(t.sorting_columns[kp])->type;
    auto narrow = [&](std::vector<Value> vals) {
      std::sort(vals.begin(), vals.end(),
                [&](const Value& a, const Value& b) { return compare_values(type, a, b) < 0; });
      vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
      std::erase_if(vals, [](const Value& x) { return x.is_null(); });
      if (eq[kp]) {
        std::vector<Value> both;
        for (const auto& x : vals)
          if (std::find(eq[kp]->begin(), eq[kp]->end(), x) != eq[kp]->end()) both.push_back(x);
        vals = std::move(both);
      }
      eq[kp] = std::move(vals);
    };
    if (op == 'E') {
      narrow({value_of(v)});
    } else if (op == 'I') {
      std::vector<Value> vals;
      sqlite3_value* x = nullptr;
      for (int rc = sqlite3_vtab_in_first(v, &x); rc == SQLITE_OK && x;
           rc = sqlite3_vtab_in_next(v, &x))
        vals.push_back(value_of(x));
      narrow(std::move(vals));
    } else {
      Value b = value_of(v);
      if (b.is_null()) {
        *empty = true;
        return {};
      }
      bool inclusive = op == 'G' || op == 'L';
      auto& slot = (op == 'g' || op == 'G') ? lo[kp] : hi[kp];
      bool tighter = !slot || [&] {
        int c = compare_values(type, b, slot->first);
        return (op == 'g' || op == 'G') ? (c > 0 || (c == 0 && !inclusive))
                                        : (c < 0 || (c == 0 && !inclusive));
      }();
      if (tighter) slot = std::make_pair(b, inclusive);
    }
  }
  size_t prefix = 0;
  while (prefix < nkey && eq[prefix]) {
    if (eq[prefix]->empty()) {
      *empty = true;
      return {};
    }
    ++prefix;
  }
  // Cartesian product of the fixed prefix, bounded so that a long IN list cannot explode.
  std::vector<std::vector<Value>> combos{{}};
  size_t used = 0;
  for (; used < prefix; ++used) {
    if (combos.size() * eq[used]->size() > 4096) break;
    std::vector<std::vector<Value>> next;
    for (const auto& c : combos)
      for (const auto& v : *eq[used]) {
        next.push_back(c);
        next.back().push_back(v);
      }
    combos = std::move(next);
  }
  bool bounded = used < nkey && used == prefix && (lo[used] || hi[used]);
  if (used == 0 && !bounded) return {};
  std::vector<KeyRange> out;
  for (auto& c : combos) {
    KeyRange r;
    r.lo = c;
    r.hi = c;
    if (bounded) {
      if (lo[used]) {
        r.lo.push_back(lo[used]->first);
        r.lo_inclusive = lo[used]->second;
      }
      if (hi[used]) {
        r.hi.push_back(hi[used]->first);
        r.hi_inclusive = hi[used]->second;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

int mt_filter(sqlite3_vtab_cursor* cur, int, const char* idx_str, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<MtCursor*>(cur);
  auto* vt = reinterpret_cast<MtVtab*>(cur->pVtab);
  try {
    TableDef* t = vt->host->table_by_id(vt->table_id);
    if (!t) raise(code::UNKNOWN_TABLE, "table {} is gone", vt->table_id);
    Storage& st = vt->host->storage();
    std::string plan = idx_str ? idx_str : "";
    bool ordered = plan.find(";O") != std::string::npos;
    bool empty = false;
    std::vector<KeyRange> ranges = key_ranges(*t, plan, argc, argv, &empty);
    c->ranges.clear();
    c->range_at = 0;
    c->stmt.reset();
    c->block.reset();
    c->order.clear();
    c->seqs.clear();
    c->pos = 0;
    c->eof = true;
    if (empty) return SQLITE_OK;
    size_t touched = 0;
    bool all_unique = true;
    for (const Part* p : st.parts(t->id)) {
      auto r = st.candidate_ranges(*t, *p, ranges);
      if (r.empty()) continue;
      ++touched;
      all_unique = all_unique && p->unique_keys;
      c->ranges.insert(c->ranges.end(), r.begin(), r.end());
    }
    bool dedup = vt->final && t->replacing();
    bool must_collect = touched > 1 ? (dedup || ordered) : (dedup && !all_unique);
    if (must_collect) {
      c->block = st.read_rows(*t, c->ranges, true, &c->seqs);
      c->order = Storage::sorted_order(*t, *c->block, &c->seqs, dedup);
      c->eof = c->order.empty();
      return SQLITE_OK;
    }
    mt_stream_next(c, vt->db, vt->scan_sql);
    return SQLITE_OK;
  } catch (const SqlError& e) {
    return set_error(cur->pVtab, e);
  }
}

int mt_next(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<MtCursor*>(cur);
  if (c->block) {
    c->eof = ++c->pos >= c->order.size();
    return SQLITE_OK;
  }
  try {
    auto* vt = reinterpret_cast<MtVtab*>(cur->pVtab);
    mt_stream_next(c, vt->db, vt->scan_sql);
    return SQLITE_OK;
  } catch (const SqlError& e) {
    return set_error(cur->pVtab, e);
  }
}

int mt_eof(sqlite3_vtab_cursor* cur) {
  return reinterpret_cast<MtCursor*>(cur)->eof;
}

int mt_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<MtCursor*>(cur);
  if (c->block) {
    result_cell(ctx, c->block->cols[static_cast<size_t>(col)], c->order[c->pos]);
  } else {
    sqlite3_result_value(ctx, sqlite3_column_value(c->stmt->raw(), col + 1));
  }
  return SQLITE_OK;
}

int mt_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  auto* c = reinterpret_cast<MtCursor*>(cur);
  *rowid = c->block ? c->seqs[c->order[c->pos]] : c->stmt->int_at(0);
  return SQLITE_OK;
}

// ---------------------------------------------------------------- ch_mem

struct MemVtab {
  sqlite3_vtab base{};
  VtabHost* host = nullptr;
  std::string name;
};

struct MemCursor {
  sqlite3_vtab_cursor base{};
  MemoryRows rows;
  size_t pos = 0;
  size_t row() const { return rows.order.empty() ? pos : rows.order[pos]; }
  size_t size() const { return rows.order.empty() ? rows.block->rows : rows.order.size(); }
};

std::string unquote_arg(std::string_view a) {
  if (a.size() >= 2 && (a.front() == '\'' || a.front() == '"'))
    return std::string(a.substr(1, a.size() - 2));
  return std::string(a);
}

int mem_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                char** err) {
  auto* host = static_cast<VtabHost*>(aux);
  if (argc < 4) {
    *err = sqlite3_mprintf("ch_mem needs a name");
    return SQLITE_ERROR;
  }
  std::string name = unquote_arg(argv[3]);
  std::vector<std::string> names;
  try {
    for (auto& [n, _] : host->memory_schema(name)) names.push_back(n);
  } catch (const SqlError& e) {
    *err = sqlite3_mprintf("CH%d:%s", e.code(), e.message().c_str());
    return SQLITE_ERROR;
  }
  if (int rc = sqlite3_declare_vtab(db, schema_sql(names).c_str()); rc != SQLITE_OK) return rc;
  auto* vt = new MemVtab;
  vt->host = host;
  vt->name = std::move(name);
  *out = &vt->base;
  return SQLITE_OK;
}

int mem_best_index(sqlite3_vtab* v, sqlite3_index_info* info) {
  auto* vt = reinterpret_cast<MemVtab*>(v);
  info->estimatedCost = 1e5;
  if (const TableDef* t = vt->host->memory_key_table(vt->name)) {
    std::vector<int> key;
    for (const auto& n : t->sorting_columns) key.push_back(t->column_index(n));
    if (order_is_key_order(info, key, std::vector<bool>(key.size(), false)))
      info->orderByConsumed = 1;
  }
  return SQLITE_OK;
}

int mem_filter(sqlite3_vtab_cursor* cur, int, const char*, int, sqlite3_value**) {
  auto* c = reinterpret_cast<MemCursor*>(cur);
  auto* vt = reinterpret_cast<MemVtab*>(cur->pVtab);
  try {
    c->rows = vt->host->memory_rows(vt->name);
    c->pos = 0;
    return SQLITE_OK;
  } catch (const SqlError& e) {
    return set_error(cur->pVtab, e);
  }
}

int mem_next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<MemCursor*>(cur)->pos;
  return SQLITE_OK;
}

int mem_eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<MemCursor*>(cur);
  return !c->rows.block || c->pos >= c->size();
}

int mem_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
  auto* c = reinterpret_cast<MemCursor*>(cur);
  result_cell(ctx, c->rows.block->cols[static_cast<size_t>(col)], c->row());
  return SQLITE_OK;
}

int mem_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<MemCursor*>(cur)->row());
  return SQLITE_OK;
}

template <typename Cursor>
int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = &(new Cursor)->base;
  return SQLITE_OK;
}

template <typename Cursor>
int close_cursor(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

// A read-only module: tables and cursors are plain structs that begin with SQLite's base.
template <typename Vtab, typename Cursor>
sqlite3_module read_only_module(decltype(sqlite3_module::xConnect) connect,
                                decltype(sqlite3_module::xBestIndex) best_index,
                                decltype(sqlite3_module::xFilter) filter,
                                decltype(sqlite3_module::xNext) next,
                                decltype(sqlite3_module::xEof) eof,
                                decltype(sqlite3_module::xColumn) column,
                                decltype(sqlite3_module::xRowid) rowid) {
  sqlite3_module m{};
  m.xCreate = connect;
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect<Vtab>;
  m.xDestroy = disconnect<Vtab>;
  m.xOpen = open_cursor<Cursor>;
  m.xClose = close_cursor<Cursor>;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

const sqlite3_module kMtModule = read_only_module<MtVtab, MtCursor>(
    mt_connect, mt_best_index, mt_filter, mt_next, mt_eof, mt_column, mt_rowid);
const sqlite3_module kMemModule = read_only_module<MemVtab, MemCursor>(
    mem_connect, mem_best_index, mem_filter, mem_next, mem_eof, mem_column, mem_rowid);

}  // namespace

void register_vtab_modules(sqlite3* db, VtabHost* host) {
  sqlite3_create_module(db, "ch_mt", &kMtModule, host);
  sqlite3_create_module(db, "ch_mem", &kMemModule, host);
}

}  // namespace clickhouse_standin
