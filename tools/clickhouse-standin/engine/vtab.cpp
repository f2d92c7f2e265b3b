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

// Rows are kept sorted by partition, then sorting key: that is key order only when the
// partition columns are the key's first columns (or there are none).
bool rows_come_in_key_order(const TableDef& t) {
  const auto& p = t.partition_columns;
  return p.size() <= t.sorting_columns.size() &&
         std::equal(p.begin(), p.end(), t.sorting_columns.begin());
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
  bool final = false;
};

// The constraints on sorting-key columns that SQLite handed over, per key position. The cursor
// enforces them exactly (SQLite is told to omit them), and they prune parts and granules.
struct KeyConstraints {
  std::vector<std::optional<std::vector<Value>>> eq;          // sorted, without NULL
  std::vector<std::optional<std::pair<Value, bool>>> lo, hi;  // bound, inclusive
  bool empty = false;                                         // no row can match
  bool any() const {
    for (size_t k = 0; k < eq.size(); ++k)
      if (eq[k] || lo[k] || hi[k]) return true;
    return false;
  }
};

struct MtCursor {
  sqlite3_vtab_cursor base{};
  const TableDef* table = nullptr;
  KeyConstraints keys;
  std::vector<int> key_columns;  // table column index of each key position
  // Streaming straight from the physical rows; stmt column of each table column (-1: not read).
  // Ranges whose rows all meet the key constraints are read without checking them.
  std::vector<SeqRange> ranges;
  std::vector<bool> range_checked;
  bool checking = false;
  size_t range_at = 0;
  std::optional<Stmt> stmt;
  std::vector<int> stmt_column;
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
  vt->final = std::string_view(argv[4]) == "1";
  *out = &vt->base;
  return SQLITE_OK;
}

// Whether the cursor can decide a constraint exactly as SQLite would: equality on anything but
// floats, ranges on signed integers, times and strings (UInt64 and float ranges never reach
// here, the translation compares those through functions).
bool exact_constraint(const Type& t, bool equality) {
  if (is_float(t.id)) return false;
  return equality || t.id != TypeId::UInt64;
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
    const Type& type = t->columns[static_cast<size_t>(c.iColumn)].type;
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
    if (!exact_constraint(type, op == 'E' || op == 'I')) continue;
    any[kp] = true;
    info->aConstraintUsage[i].argvIndex = ++argv_index;
    info->aConstraintUsage[i].omit = 1;
    plan += static_cast<char>('A' + kp);
    plan += op;
  }
  double cost = 1e6;
  for (size_t k = 0; k < key.size() && any[k]; ++k) cost /= 20;
  info->estimatedCost = cost;
  info->estimatedRows = static_cast<sqlite3_int64>(cost);
  if (rows_come_in_key_order(*t) && order_is_key_order(info, key, fixed)) {
    info->orderByConsumed = 1;
    plan += ";O";
  }
  plan += fmt::format(";U{}", static_cast<uint64_t>(info->colUsed));
  info->idxStr = sqlite3_mprintf("%s", plan.c_str());
  info->needToFreeIdxStr = 1;
  return SQLITE_OK;
}

KeyConstraints key_constraints(const TableDef& t, const std::string& plan, int argc,
                               sqlite3_value** argv) {
  size_t nkey = t.sorting_columns.size();
  KeyConstraints kc;
  kc.eq.resize(nkey);
  kc.lo.resize(nkey);
  kc.hi.resize(nkey);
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
      if (kc.eq[kp]) {
        std::vector<Value> both;
        for (const auto& x : vals)
          if (std::find(kc.eq[kp]->begin(), kc.eq[kp]->end(), x) != kc.eq[kp]->end())
            both.push_back(x);
        vals = std::move(both);
      }
      if (vals.empty()) kc.empty = true;
      kc.eq[kp] = std::move(vals);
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
        kc.empty = true;
        continue;
      }
      bool lower = op == 'g' || op == 'G';
      bool inclusive = op == 'G' || op == 'L';
      auto& slot = lower ? kc.lo[kp] : kc.hi[kp];
      bool tighter = !slot || [&] {
        int c = compare_values(type, b, slot->first);
        return lower ? (c > 0 || (c == 0 && !inclusive)) : (c < 0 || (c == 0 && !inclusive));
      }();
      if (tighter) slot = std::make_pair(b, inclusive);
    }
  }
  return kc;
}

// Prefix ranges of the key that the constraints allow, for pruning (empty: no pruning).
std::vector<KeyRange> key_ranges(const KeyConstraints& kc) {
  size_t nkey = kc.eq.size();
  size_t prefix = 0;
  while (prefix < nkey && kc.eq[prefix]) ++prefix;
  // Cartesian product of the fixed prefix, bounded so that a long IN list cannot explode.
  std::vector<std::vector<Value>> combos{{}};
  size_t used = 0;
  for (; used < prefix; ++used) {
    if (combos.size() * kc.eq[used]->size() > 4096) break;
    std::vector<std::vector<Value>> next;
    for (const auto& c : combos)
      for (const auto& v : *kc.eq[used]) {
        next.push_back(c);
        next.back().push_back(v);
      }
    combos = std::move(next);
  }
  bool bounded = used < nkey && used == prefix && (kc.lo[used] || kc.hi[used]);
  if (used == 0 && !bounded) return {};
  std::vector<KeyRange> out;
  for (auto& c : combos) {
    KeyRange r;
    r.lo = c;
    r.hi = c;
    if (bounded) {
      if (kc.lo[used]) {
        r.lo.push_back(kc.lo[used]->first);
        r.lo_inclusive = kc.lo[used]->second;
      }
      if (kc.hi[used]) {
        r.hi.push_back(kc.hi[used]->first);
        r.hi_inclusive = kc.hi[used]->second;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Whether a key value meets the constraints of its position.
bool key_value_passes(const KeyConstraints& kc, size_t kp, const Type& type, const Value& v) {
  if (kc.eq[kp] && !std::binary_search(kc.eq[kp]->begin(), kc.eq[kp]->end(), v,
                                       [&](const Value& a, const Value& b) {
                                         return compare_values(type, a, b) < 0;
                                       }))
    return false;
  if (kc.lo[kp]) {
    int c = compare_values(type, v, kc.lo[kp]->first);
    if (c < 0 || (c == 0 && !kc.lo[kp]->second)) return false;
  }
  if (kc.hi[kp]) {
    int c = compare_values(type, v, kc.hi[kp]->first);
    if (c > 0 || (c == 0 && !kc.hi[kp]->second)) return false;
  }
  return true;
}

// key_value_passes for a cell of a block, without copying it.
bool cell_passes(const KeyConstraints& kc, size_t kp, const ColumnBuf& col, size_t row) {
  if (!kc.eq[kp] && !kc.lo[kp] && !kc.hi[kp]) return true;
  if (col.null_at(row)) return false;
  auto cmp = [&](const Value& v) {  // the cell against v
    if (col.is_text()) {
      int r = col.strs[row].compare(v.s);
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    return compare_stored_numbers(col.type.id, col.ints[row], v.i);
  };
  if (kc.eq[kp]) {
    const auto& set = *kc.eq[kp];
    auto it =
        std::partition_point(set.begin(), set.end(), [&](const Value& v) { return cmp(v) > 0; });
    if (it == set.end() || cmp(*it) != 0) return false;
  }
  if (kc.lo[kp]) {
    int r = cmp(kc.lo[kp]->first);
    if (r < 0 || (r == 0 && !kc.lo[kp]->second)) return false;
  }
  if (kc.hi[kp]) {
    int r = cmp(kc.hi[kp]->first);
    if (r > 0 || (r == 0 && !kc.hi[kp]->second)) return false;
  }
  return true;
}

Value stmt_value(const Stmt& s, int col) {
  if (s.null_at(col)) return Value::null();
  if (sqlite3_column_type(s.raw(), col) == SQLITE_INTEGER) return Value::integer(s.int_at(col));
  return Value::text(std::string(s.text_at(col)));
}

bool stream_row_passes(const MtCursor& c) {
  if (!c.checking) return true;
  for (size_t kp = 0; kp < c.key_columns.size(); ++kp) {
    if (!c.keys.eq[kp] && !c.keys.lo[kp] && !c.keys.hi[kp]) continue;
    int col = c.stmt_column[static_cast<size_t>(c.key_columns[kp])];
    const Type& type = c.table->columns[static_cast<size_t>(c.key_columns[kp])].type;
    // Strings are compared in place, without a copy.
    if (type.id == TypeId::String && c.keys.eq[kp] && !c.keys.lo[kp] && !c.keys.hi[kp] &&
        c.keys.eq[kp]->size() == 1) {
      if (c.stmt->null_at(col) || c.stmt->text_at(col) != (*c.keys.eq[kp])[0].s) return false;
      continue;
    }
    if (!key_value_passes(c.keys, kp, type, stmt_value(*c.stmt, col))) return false;
  }
  return true;
}

// Advances a streaming cursor to the next physical row that meets the key constraints.
void mt_stream_next(MtCursor* c) {
  for (;;) {
    if (c->stmt->step()) {
      if (stream_row_passes(*c)) {
        c->eof = false;
        return;
      }
      continue;
    }
    if (c->range_at >= c->ranges.size()) {
      c->eof = true;
      return;
    }
    c->stmt->reset();
    c->stmt->bind_int(1, c->ranges[c->range_at].first);
    c->stmt->bind_int(2, c->ranges[c->range_at].second);
    c->checking = c->range_checked[c->range_at];
    ++c->range_at;
  }
}

// Whether every key in [lo, hi] meets the constraints: both bounds do, and each constrained
// position lies within the bounds' common prefix, or is the first position after it and
// carries only a range (the keys in between are ordered there).
bool granule_inside(const TableDef& t, const KeyConstraints& kc,
                    const std::vector<int>& key_columns, const Granule& g) {
  if (g.lo_key.size() != key_columns.size() || g.hi_key.size() != key_columns.size()) return false;
  size_t common = 0;
  while (common < key_columns.size()) {
    const Type& type = t.columns[static_cast<size_t>(key_columns[common])].type;
    if (compare_values(type, g.lo_key[common], g.hi_key[common]) != 0) break;
    ++common;
  }
  for (size_t kp = 0; kp < key_columns.size(); ++kp) {
    if (!kc.eq[kp] && !kc.lo[kp] && !kc.hi[kp]) continue;
    const Type& type = t.columns[static_cast<size_t>(key_columns[kp])].type;
    if (!key_value_passes(kc, kp, type, g.lo_key[kp]) ||
        !key_value_passes(kc, kp, type, g.hi_key[kp]))
      return false;
    if (kp > common || (kp == common && kc.eq[kp])) return false;
  }
  return true;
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
    uint64_t used = ~0ULL;
    if (size_t u = plan.find(";U"); u != std::string::npos) used = std::stoull(plan.substr(u + 2));
    c->table = t;
    c->keys = key_constraints(*t, plan, argc, argv);
    c->key_columns.clear();
    for (const auto& n : t->sorting_columns) c->key_columns.push_back(t->column_index(n));
    c->ranges.clear();
    c->range_checked.clear();
    c->range_at = 0;
    c->stmt.reset();
    c->block.reset();
    c->order.clear();
    c->seqs.clear();
    c->pos = 0;
    c->eof = true;
    if (c->keys.empty) return SQLITE_OK;
    std::vector<KeyRange> ranges = key_ranges(c->keys);
    // The candidate rows of each part, with bounds on their keys.
    struct Candidate {
      std::vector<Granule> granules;
      bool unique = true;
    };
    std::vector<Candidate> candidates;
    for (const Part* p : st.parts(t->id)) {
      auto granules = st.candidate_granules(*t, *p, ranges);
      if (!granules.empty()) candidates.push_back({std::move(granules), p->unique_keys});
    }
    bool dedup = vt->final && t->replacing();
    // Parts whose candidate keys do not overlap need no merging: read one after the other in
    // key order they give each key once and in order (ingest that appends steps writes such).
    auto key_less = [&](const std::vector<Value>& a, const std::vector<Value>& b) {
      return Storage::compare_key_prefix(*t, a, b) < 0;
    };
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      return key_less(a.granules.front().lo_key, b.granules.front().lo_key);
    });
    bool disjoint = true;
    for (size_t i = 0; i + 1 < candidates.size(); ++i)
      disjoint = disjoint && key_less(candidates[i].granules.back().hi_key,
                                      candidates[i + 1].granules.front().lo_key);
    bool all_unique = std::all_of(candidates.begin(), candidates.end(),
                                  [](const Candidate& x) { return x.unique; });
    bool must_collect =
        (dedup && !all_unique) || (candidates.size() > 1 && (dedup || ordered) && !disjoint);
    std::vector<size_t> first_range;  // of each candidate part, in c->ranges
    for (const auto& cand : candidates) {
      first_range.push_back(c->ranges.size());
      bool prev_joinable = false;
      for (const auto& g : cand.granules) {
        bool checked = c->keys.any() && !granule_inside(*t, c->keys, c->key_columns, g);
        if (prev_joinable && c->ranges.back().second + 1 == g.seqs.first &&
            c->range_checked.back() == checked) {
          c->ranges.back().second = g.seqs.second;
        } else {
          c->ranges.push_back(g.seqs);
          c->range_checked.push_back(checked);
        }
        prev_joinable = true;
      }
    }
    if (must_collect) {
      // Each part's candidate rows are a sorted run: merged, not sorted. Only the columns the
      // statement reads and those the merge compares are collected.
      std::vector<bool> wanted(t->columns.size(), false);
      for (size_t i = 0; i < t->columns.size(); ++i)
        wanted[i] = (used >> std::min<size_t>(i, 63)) & 1;
      for (int k : c->key_columns) wanted[static_cast<size_t>(k)] = true;
      for (const auto& n : t->partition_columns)
        wanted[static_cast<size_t>(t->column_index(n))] = true;
      if (!t->version_column.empty())
        wanted[static_cast<size_t>(t->column_index(t->version_column))] = true;
      std::vector<size_t> starts, runs;
      c->block = st.read_rows(*t, c->ranges, &c->seqs, &wanted, &starts);
      for (size_t first : first_range) runs.push_back(starts[first]);
      c->order = Storage::sorted_order(*t, *c->block, &c->seqs, dedup, &runs);
      // The key constraints drop whole keys, so applying them after FINAL is the same.
      if (c->keys.any())
        std::erase_if(c->order, [&](uint32_t r) {
          for (size_t kp = 0; kp < c->key_columns.size(); ++kp)
            if (!cell_passes(c->keys, kp, c->block->cols[static_cast<size_t>(c->key_columns[kp])],
                             r))
              return true;
          return false;
        });
      c->eof = c->order.empty();
      return SQLITE_OK;
    }
    if (c->ranges.empty()) return SQLITE_OK;
    // Only the columns the statement uses (bit 63 stands for every column from 63 on), and the
    // constrained key columns where some rows must be checked, are read.
    bool any_checked =
        std::find(c->range_checked.begin(), c->range_checked.end(), true) != c->range_checked.end();
    std::string sql = "SELECT _seq";
    c->stmt_column.assign(t->columns.size(), -1);
    int next = 1;
    for (size_t i = 0; i < t->columns.size(); ++i) {
      bool want = (used >> std::min<size_t>(i, 63)) & 1;
      for (size_t kp = 0; kp < c->key_columns.size() && any_checked; ++kp)
        if (static_cast<size_t>(c->key_columns[kp]) == i &&
            (c->keys.eq[kp] || c->keys.lo[kp] || c->keys.hi[kp]))
          want = true;
      if (!want) continue;
      sql += ", c" + std::to_string(t->columns[i].id);
      c->stmt_column[i] = next++;
    }
    sql += " FROM " + st.physical_name(t->id) + " WHERE _seq BETWEEN ?1 AND ?2 ORDER BY _seq";
    c->stmt.emplace(vt->db, sql);
    c->stmt->bind_int(1, c->ranges[0].first);
    c->stmt->bind_int(2, c->ranges[0].second);
    c->checking = c->range_checked[0];
    c->range_at = 1;
    mt_stream_next(c);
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
    mt_stream_next(c);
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
    return SQLITE_OK;
  }
  int at = c->stmt_column[static_cast<size_t>(col)];
  if (at < 0) {
    set_error(cur->pVtab,
              SqlError(code::LOGICAL_ERROR, "a column SQLite did not announce was read"));
    return SQLITE_ERROR;
  }
  sqlite3_result_value(ctx, sqlite3_column_value(c->stmt->raw(), at));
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
    if (rows_come_in_key_order(*t) &&
        order_is_key_order(info, key, std::vector<bool>(key.size(), false)))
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

template <typename Vtab>
int disconnect(sqlite3_vtab* v) {
  delete reinterpret_cast<Vtab*>(v);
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
