#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {

int compare_values(const Type& t, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
  if (a.kind == Value::Kind::text || b.kind == Value::Kind::text) {
    int c = a.s.compare(b.s);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return compare_stored_numbers(t.id, a.i, b.i);
}

Value ColumnBuf::value_at(size_t row) const {
  if (null_at(row)) return Value::null();
  if (is_text()) return Value::text(std::string(strs[row]));
  return Value::integer(ints[row]);
}

void ColumnBuf::reserve(size_t n) {
  if (is_text())
    strs.reserve(n);
  else
    ints.reserve(n);
  if (type.nullable) nulls.reserve(n);
}

std::string_view Block::own(std::string_view s) {
  constexpr size_t kChunk = 1 << 16;
  if (s.size() > kChunk / 4) {
    arena_.emplace_front(s);
    return arena_.front();
  }
  if (arena_.empty() || arena_.back().capacity() - arena_.back().size() < s.size()) {
    arena_.emplace_back();
    arena_.back().reserve(kChunk);
  }
  std::string& chunk = arena_.back();
  size_t at = chunk.size();
  chunk.append(s);
  return std::string_view(chunk).substr(at, s.size());
}

Block Block::with_columns(std::vector<std::string> names, std::vector<Type> types) {
  Block b;
  b.names = std::move(names);
  for (auto& t : types) {
    ColumnBuf c;
    c.type = std::move(t);
    b.cols.push_back(std::move(c));
  }
  return b;
}

void Block::push(size_t c, const Value& v) {
  ColumnBuf& col = cols[c];
  if (col.type.nullable) col.nulls.push_back(v.is_null());
  if (col.is_text())
    col.strs.push_back(v.is_null() ? std::string_view() : own(v.s));
  else
    col.ints.push_back(v.is_null() ? 0 : v.i);
}

}  // namespace clickhouse_standin
