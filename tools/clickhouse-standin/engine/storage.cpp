#include "tools/clickhouse-standin/engine/storage.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/lexer.h"

namespace clickhouse_standin {
namespace {

int compare_cells(const ColumnBuf& c, size_t a, size_t b) {
  bool na = c.null_at(a), nb = c.null_at(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  if (c.is_text()) {
    int r = c.strs[a].compare(c.strs[b]);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  return compare_stored_numbers(c.type.id, c.ints[a], c.ints[b]);
}

uint64_t fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string value_text(const Type& t, const Value& v, bool quoted) {
  if (v.is_null()) return "NULL";
  if (v.kind == Value::Kind::text) return quoted ? quote_string(v.s) : v.s;
  if (t.id == TypeId::UInt64) return std::to_string(static_cast<uint64_t>(v.i));
  return std::to_string(v.i);
}

}  // namespace

std::string Part::name() const {
  std::string n = fmt::format("{}_{}_{}_{}", partition_id, min_block, max_block, level);
  if (mutation) n += fmt::format("_{}", mutation);
  return n;
}

void Storage::load() {
  db_.exec(
      "CREATE TABLE IF NOT EXISTS _standin_parts(id INTEGER PRIMARY KEY, table_id INTEGER, "
      "partition_id TEXT, partition TEXT, min_block INTEGER, max_block INTEGER, level INTEGER, "
      "mutation INTEGER, first_seq INTEGER, last_seq INTEGER, rows INTEGER, bytes INTEGER, "
      "modification_ms INTEGER, unique_keys INTEGER)");
  parts_.clear();
  insert_stmts_.clear();
  Stmt q = db_.prepare(
      "SELECT id, table_id, partition_id, partition, min_block, max_block, level, mutation, "
      "first_seq, last_seq, rows, bytes, modification_ms, unique_keys FROM _standin_parts "
      "ORDER BY table_id, min_block, id");
  while (q.step()) {
    Part p;
    p.id = q.int_at(0);
    p.table_id = q.int_at(1);
    p.partition_id = std::string(q.text_at(2));
    p.partition = std::string(q.text_at(3));
    p.min_block = q.int_at(4);
    p.max_block = q.int_at(5);
    p.level = q.int_at(6);
    p.mutation = q.int_at(7);
    p.first_seq = q.int_at(8);
    p.last_seq = q.int_at(9);
    p.rows = static_cast<uint64_t>(q.int_at(10));
    p.bytes = static_cast<uint64_t>(q.int_at(11));
    p.modification_ms = q.int_at(12);
    p.unique_keys = q.int_at(13) != 0;
    parts_[p.table_id].push_back(std::move(p));
  }
  // Marks of parts that no longer exist are dropped; the others stay valid (parts never change
  // their rows' keys, only lose rows).
  std::unordered_map<int64_t, Marks> kept;
  for (auto& [_, list] : parts_)
    for (auto& p : list)
      if (auto it = marks_.find(p.id); it != marks_.end())
        kept.emplace(p.id, std::move(it->second));
  marks_ = std::move(kept);
}

void Storage::create_physical(const TableDef& t) {
  std::string sql = "CREATE TABLE " + physical_name(t.id) + "(_seq INTEGER PRIMARY KEY";
  for (const auto& c : t.columns) sql += ", c" + std::to_string(c.id);
  db_.exec(sql + ")");
}

void Storage::drop_physical(int64_t table_id) {
  db_.exec("DROP TABLE IF EXISTS " + physical_name(table_id));
  Stmt s = db_.prepare("DELETE FROM _standin_parts WHERE table_id = ?");
  s.bind_int(1, table_id);
  s.step();
  for (const auto& p : parts_[table_id]) marks_.erase(p.id);
  parts_.erase(table_id);
  insert_stmts_.erase(table_id);
}

void Storage::add_physical_column(const TableDef& t, const ColumnDef& c) {
  db_.exec("ALTER TABLE " + physical_name(t.id) + " ADD COLUMN c" + std::to_string(c.id));
  insert_stmts_.erase(t.id);
}

std::vector<const Part*> Storage::parts(int64_t table_id) const {
  std::vector<const Part*> out;
  auto it = parts_.find(table_id);
  if (it != parts_.end())
    for (const auto& p : it->second) out.push_back(&p);
  return out;
}

std::vector<const Part*> Storage::all_parts() const {
  std::vector<const Part*> out;
  for (const auto& [_, list] : parts_)
    for (const auto& p : list) out.push_back(&p);
  return out;
}

std::vector<int> Storage::key_indexes(const TableDef& t) const {
  std::vector<int> out;
  for (const auto& n : t.sorting_columns) out.push_back(t.column_index(n));
  return out;
}

std::vector<int> Storage::partition_indexes(const TableDef& t) const {
  std::vector<int> out;
  for (const auto& n : t.partition_columns) out.push_back(t.column_index(n));
  return out;
}

std::vector<uint32_t> Storage::sorted_order(const TableDef& t, const Block& b,
                                            const std::vector<int64_t>* tiebreak, bool dedup,
                                            const std::vector<size_t>* runs) {
  std::vector<int> group;  // partition columns, then key columns
  for (const auto& n : t.partition_columns) group.push_back(t.column_index(n));
  for (const auto& n : t.sorting_columns) group.push_back(t.column_index(n));
  int ver = t.version_column.empty() ? -1 : t.column_index(t.version_column);
  auto same_group = [&](uint32_t x, uint32_t y) {
    for (int c : group)
      if (compare_cells(b.cols[c], x, y) != 0) return false;
    return true;
  };
  auto less = [&](uint32_t x, uint32_t y) {
    for (int c : group)
      if (int r = compare_cells(b.cols[c], x, y)) return r < 0;
    if (ver >= 0)
      if (int r = compare_cells(b.cols[ver], x, y)) return r < 0;
    if (tiebreak) return (*tiebreak)[x] < (*tiebreak)[y];
    return x < y;
  };
  std::vector<uint32_t> order;
  order.reserve(b.rows);
  if (runs && runs->size() > 1) {
    struct Run {
      uint32_t at, end;
    };
    std::vector<Run> heap;
    for (size_t r = 0; r < runs->size(); ++r) {
      auto begin = static_cast<uint32_t>((*runs)[r]);
      auto end = static_cast<uint32_t>(r + 1 < runs->size() ? (*runs)[r + 1] : b.rows);
      if (begin < end) heap.push_back({begin, end});
    }
    auto later = [&](const Run& x, const Run& y) { return less(y.at, x.at); };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Run& r = heap.back();
      order.push_back(r.at++);
      if (r.at == r.end)
        heap.pop_back();
      else
        std::push_heap(heap.begin(), heap.end(), later);
    }
  } else {
    order.resize(b.rows);
    std::iota(order.begin(), order.end(), 0u);
    if (!std::is_sorted(order.begin(), order.end(), less))
      std::sort(order.begin(), order.end(), less);
  }
  if (!dedup) return order;
  // The last row of each run of equal keys is the winner: highest version, then latest.
  std::vector<uint32_t> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i)
    if (i + 1 == order.size() || !same_group(order[i], order[i + 1])) kept.push_back(order[i]);
  return kept;
}

int Storage::compare_key_prefix(const TableDef& t, const std::vector<Value>& key,
                                const std::vector<Value>& bound) {
  for (size_t i = 0; i < bound.size() && i < key.size(); ++i) {
    const ColumnDef* c = t.column(t.sorting_columns[i]);
    if (int r = compare_values(c->type, key[i], bound[i])) return r;
  }
  return 0;
}

Stmt& Storage::insert_stmt(const TableDef& t) {
  auto it = insert_stmts_.find(t.id);
  if (it != insert_stmts_.end()) return it->second;
  std::string cols = "_seq", marks = "?";
  for (const auto& c : t.columns) {
    cols += ", c" + std::to_string(c.id);
    marks += ", ?";
  }
  return insert_stmts_
      .emplace(t.id, db_.prepare("INSERT INTO " + physical_name(t.id) + "(" + cols + ") VALUES(" +
                                 marks + ")"))
      .first->second;
}

uint64_t Storage::insert(const TableDef& t, const Block& b, int64_t now_ms,
                         bool optimize_on_insert) {
  if (b.rows == 0) return 0;
  bool dedup = t.replacing() && optimize_on_insert;
  std::vector<uint32_t> order = sorted_order(t, b, nullptr, dedup);
  std::vector<int> pcols = partition_indexes(t);
  size_t begin = 0;
  while (begin < order.size()) {
    size_t end = begin + 1;
    while (end < order.size()) {
      bool same = true;
      for (int c : pcols) same = same && compare_cells(b.cols[c], order[begin], order[end]) == 0;
      if (!same) break;
      ++end;
    }
    write_part(t, b, order, begin, end, now_ms, 0, 0, 0, 0, dedup || !t.replacing());
    begin = end;
  }
  return order.size();
}

void Storage::write_part(const TableDef& t, const Block& b, const std::vector<uint32_t>& rows,
                         size_t begin, size_t end, int64_t now_ms, int64_t level, int64_t min_block,
                         int64_t max_block, int64_t mutation, bool unique_keys) {
  size_t n = end - begin;
  Part p;
  p.table_id = t.id;
  p.id = Catalog::next_counter(db_, "part");
  p.first_seq = Catalog::next_counter(db_, "seq", static_cast<int64_t>(n));
  p.last_seq = p.first_seq + static_cast<int64_t>(n) - 1;
  if (min_block == 0) {
    min_block = max_block = Catalog::next_counter(db_, "block:" + std::to_string(t.id));
  }
  p.min_block = min_block;
  p.max_block = max_block;
  p.level = level;
  p.mutation = mutation;
  p.rows = n;
  p.bytes = b.rows ? std::max<uint64_t>(n, b.bytes * n / b.rows) : n;
  p.modification_ms = now_ms;
  p.unique_keys = unique_keys;

  std::vector<int> pcols = partition_indexes(t);
  if (pcols.empty()) {
    p.partition_id = "all";
    p.partition = "tuple()";
  } else {
    std::string id_text;
    std::vector<std::string> texts;
    bool integral = pcols.size() == 1 && is_number_like(t.columns[pcols[0]].type.id);
    for (int c : pcols) {
      Value v = b.cols[c].value_at(rows[begin]);
      texts.push_back(value_text(t.columns[c].type, v, pcols.size() > 1));
      id_text += value_text(t.columns[c].type, v, true) + "\x1f";
    }
    if (pcols.size() == 1) {
      p.partition = texts[0];
    } else {
      p.partition = "(";
      for (size_t i = 0; i < texts.size(); ++i) p.partition += (i ? ", " : "") + texts[i];
      p.partition += ")";
    }
    p.partition_id = integral
                         ? texts[0]
                         : fmt::format("{:016x}{:016x}", fnv1a(id_text, 14695981039346656037ULL),
                                       fnv1a(id_text, 0x9e3779b97f4a7c15ULL));
  }

  Stmt& ins = insert_stmt(t);
  std::vector<int> kcols = key_indexes(t);
  Marks m;
  uint64_t granule = std::max<uint64_t>(1, t.index_granularity);
  auto key_of = [&](uint32_t r) {
    std::vector<Value> k;
    for (int c : kcols) k.push_back(b.cols[c].value_at(r));
    return k;
  };
  for (size_t k = begin; k < end; ++k) {
    uint32_t r = rows[k];
    int64_t seq = p.first_seq + static_cast<int64_t>(k - begin);
    ins.bind_int(1, seq);
    for (size_t c = 0; c < b.cols.size(); ++c) {
      const ColumnBuf& col = b.cols[c];
      int at = static_cast<int>(c) + 2;
      if (col.null_at(r))
        ins.bind_null(at);
      else if (col.is_text())
        ins.bind_text(at, col.strs[r]);
      else
        ins.bind_int(at, col.ints[r]);
    }
    ins.step();
    ins.rewind();
    if ((k - begin) % granule == 0) {
      m.seqs.push_back(seq);
      m.keys.push_back(key_of(r));
    }
  }
  m.last_key = key_of(rows[end - 1]);
  save_part(p);
  marks_[p.id] = std::move(m);
  // New inserts hold the highest block number and go last; a merged part takes its place.
  auto& list = parts_[t.id];
  auto at = std::upper_bound(list.begin(), list.end(), p.min_block,
                             [](int64_t block, const Part& x) { return block < x.min_block; });
  list.insert(at, std::move(p));
}

void Storage::save_part(const Part& p) {
  Stmt& s = db_.cached(
      "INSERT OR REPLACE INTO _standin_parts(id, table_id, partition_id, partition, min_block, "
      "max_block, level, mutation, first_seq, last_seq, rows, bytes, modification_ms, "
      "unique_keys) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  s.bind_int(1, p.id);
  s.bind_int(2, p.table_id);
  s.bind_text(3, p.partition_id);
  s.bind_text(4, p.partition);
  s.bind_int(5, p.min_block);
  s.bind_int(6, p.max_block);
  s.bind_int(7, p.level);
  s.bind_int(8, p.mutation);
  s.bind_int(9, p.first_seq);
  s.bind_int(10, p.last_seq);
  s.bind_int(11, static_cast<int64_t>(p.rows));
  s.bind_int(12, static_cast<int64_t>(p.bytes));
  s.bind_int(13, p.modification_ms);
  s.bind_int(14, p.unique_keys ? 1 : 0);
  s.step();
  s.reset();
}

void Storage::delete_part(const Part& p) {
  Stmt& s = db_.cached("DELETE FROM _standin_parts WHERE id = ?");
  s.bind_int(1, p.id);
  s.step();
  s.reset();
  marks_.erase(p.id);
}

void Storage::truncate(const TableDef& t) {
  db_.exec("DELETE FROM " + physical_name(t.id));
  for (const auto& p : parts_[t.id]) delete_part(p);
  parts_.erase(t.id);
}

Block Storage::read_rows(const TableDef& t, const std::vector<SeqRange>& ranges,
                         std::vector<int64_t>* seqs, const std::vector<bool>* wanted,
                         std::vector<size_t>* starts) {
  std::vector<std::string> names;
  std::vector<Type> types;
  std::vector<int> read;  // the statement column of each table column, or -1
  std::string cols = "_seq";
  int next = 1;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const auto& c = t.columns[i];
    names.push_back(c.name);
    types.push_back(c.type);
    bool want = !wanted || (*wanted)[i];
    read.push_back(want ? next++ : -1);
    if (want) cols += ", c" + std::to_string(c.id);
  }
  Block b = Block::with_columns(std::move(names), std::move(types));
  Stmt q = db_.prepare("SELECT " + cols + " FROM " + physical_name(t.id) +
                       " WHERE _seq BETWEEN ?1 AND ?2 ORDER BY _seq");
  for (auto [lo, hi] : ranges) {
    if (starts) starts->push_back(b.rows);
    q.reset();
    q.bind_int(1, lo);
    q.bind_int(2, hi);
    while (q.step()) {
      if (seqs) seqs->push_back(q.int_at(0));
      for (size_t c = 0; c < b.cols.size(); ++c) {
        int at = read[c];
        if (at < 0) continue;
        ColumnBuf& col = b.cols[c];
        bool null = q.null_at(at);
        if (col.type.nullable) col.nulls.push_back(null);
        if (col.is_text()) {
          std::string_view v = null ? std::string_view() : q.text_at(at);
          // Key columns repeat from row to row; a repeated value shares the previous copy.
          bool repeat = !null && !col.strs.empty() && col.strs.back() == v;
          col.strs.push_back(null ? std::string_view() : repeat ? col.strs.back() : b.own(v));
        } else {
          col.ints.push_back(null ? 0 : q.int_at(at));
        }
      }
      ++b.rows;
    }
  }
  return b;
}

void Storage::merge(const TableDef& t, bool final, int64_t now_ms) {
  std::map<std::string, std::vector<Part>> by_partition;
  for (const auto& p : parts_[t.id]) by_partition[p.partition_id].push_back(p);
  for (auto& [_, group] : by_partition) {
    if (group.size() < 2 && !final) continue;
    std::vector<SeqRange> ranges;
    int64_t level = 0, min_block = INT64_MAX, max_block = 0, mutation = 0;
    uint64_t bytes = 0;
    for (const auto& p : group) {
      ranges.emplace_back(p.first_seq, p.last_seq);
      level = std::max(level, p.level);
      min_block = std::min(min_block, p.min_block);
      max_block = std::max(max_block, p.max_block);
      mutation = std::max(mutation, p.mutation);
      bytes += p.bytes;
    }
    std::vector<int64_t> seqs;
    Block b = read_rows(t, ranges, &seqs);
    b.bytes = bytes;
    std::vector<uint32_t> order = sorted_order(t, b, &seqs, t.replacing());
    for (const auto& p : group) {
      Stmt d = db_.prepare("DELETE FROM " + physical_name(t.id) + " WHERE _seq BETWEEN ? AND ?");
      d.bind_int(1, p.first_seq);
      d.bind_int(2, p.last_seq);
      d.step();
      delete_part(p);
    }
    auto& list = parts_[t.id];
    std::erase_if(list, [&](const Part& p) {
      return std::any_of(group.begin(), group.end(), [&](const Part& g) { return g.id == p.id; });
    });
    if (!order.empty())
      write_part(t, b, order, 0, order.size(), now_ms, level + 1, min_block, max_block, mutation,
                 true);
  }
}

uint64_t Storage::delete_rows(const TableDef& t, const std::string& where_sql,
                              const std::vector<Value>& params, int64_t mutation_block,
                              int64_t now_ms) {
  Stmt d = db_.prepare("DELETE FROM " + physical_name(t.id) + " WHERE " + where_sql);
  for (size_t i = 0; i < params.size(); ++i) d.bind(static_cast<int>(i) + 1, params[i]);
  d.step();
  auto changed = static_cast<uint64_t>(sqlite3_changes64(db_.raw()));
  refresh_parts(t, mutation_block, now_ms);
  return changed;
}

void Storage::refresh_parts(const TableDef& t, int64_t mutation_block, int64_t now_ms) {
  auto& list = parts_[t.id];
  Stmt count =
      db_.prepare("SELECT count(*) FROM " + physical_name(t.id) + " WHERE _seq BETWEEN ? AND ?");
  for (auto it = list.begin(); it != list.end();) {
    Part& p = *it;
    if (p.max_block >= mutation_block) {
      ++it;
      continue;
    }
    count.reset();
    count.bind_int(1, p.first_seq);
    count.bind_int(2, p.last_seq);
    count.step();
    auto rows = static_cast<uint64_t>(count.int_at(0));
    count.rewind();
    if (rows == 0) {
      delete_part(p);
      it = list.erase(it);
      continue;
    }
    if (rows != p.rows) {
      p.bytes = std::max<uint64_t>(rows, p.bytes * rows / p.rows);
      p.rows = rows;
      p.modification_ms = now_ms;
    }
    p.mutation = mutation_block;
    save_part(p);
    ++it;
  }
}

const Marks& Storage::marks(const TableDef& t, const Part& p) {
  auto it = marks_.find(p.id);
  if (it != marks_.end()) return it->second;
  // Rebuilt after a restart: the key of the first remaining row at or after each granule start.
  std::vector<int> kcols = key_indexes(t);
  std::string cols = "_seq";
  for (int c : kcols) cols += ", c" + std::to_string(t.columns[c].id);
  Stmt first = db_.prepare("SELECT " + cols + " FROM " + physical_name(t.id) +
                           " WHERE _seq >= ?1 AND _seq <= ?2 ORDER BY _seq LIMIT 1");
  Stmt last = db_.prepare("SELECT " + cols + " FROM " + physical_name(t.id) +
                          " WHERE _seq >= ?1 AND _seq <= ?2 ORDER BY _seq DESC LIMIT 1");
  auto key_of = [&](Stmt& s) {
    std::vector<Value> k;
    for (size_t i = 0; i < kcols.size(); ++i) k.push_back(s.value_at(static_cast<int>(i) + 1));
    return k;
  };
  Marks m;
  int64_t granule = static_cast<int64_t>(std::max<uint64_t>(1, t.index_granularity));
  for (int64_t s = p.first_seq; s <= p.last_seq; s += granule) {
    first.reset();
    first.bind_int(1, s);
    first.bind_int(2, p.last_seq);
    if (!first.step()) break;
    m.seqs.push_back(s);
    m.keys.push_back(key_of(first));
    first.rewind();
  }
  last.bind_int(1, p.first_seq);
  last.bind_int(2, p.last_seq);
  if (last.step())
    m.last_key = key_of(last);
  else if (!m.keys.empty())
    m.last_key = m.keys.back();
  return marks_.emplace(p.id, std::move(m)).first->second;
}

std::vector<Granule> Storage::candidate_granules(const TableDef& t, const Part& p,
                                                 const std::vector<KeyRange>& ranges) {
  const Marks& m = marks(t, p);
  std::vector<Granule> out;
  for (size_t g = 0; g < m.seqs.size(); ++g) {
    const std::vector<Value>& lo_key = m.keys[g];
    const std::vector<Value>& hi_key = g + 1 < m.keys.size() ? m.keys[g + 1] : m.last_key;
    bool hit = ranges.empty();
    for (const auto& r : ranges) {
      bool below_hi = r.hi.empty() || [&] {
        int c = compare_key_prefix(t, lo_key, r.hi);
        return r.hi_inclusive ? c <= 0 : c < 0;
      }();
      bool above_lo = r.lo.empty() || [&] {
        int c = compare_key_prefix(t, hi_key, r.lo);
        return r.lo_inclusive ? c >= 0 : c > 0;
      }();
      if (below_hi && above_lo) {
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    int64_t lo = m.seqs[g];
    int64_t hi = g + 1 < m.seqs.size() ? m.seqs[g + 1] - 1 : p.last_seq;
    out.push_back({{lo, hi}, lo_key, hi_key});
  }
  return out;
}

}  // namespace clickhouse_standin
