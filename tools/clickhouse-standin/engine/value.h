// A stored value as SQLite holds it (NULL, INTEGER or TEXT), and the columnar blocks in which
// rows travel between formats, the store and materialized views.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clickhouse-standin/engine/types.h"

namespace clickhouse_standin {

struct Value {
  enum class Kind : uint8_t { null, integer, text };
  Kind kind = Kind::null;
  int64_t i = 0;
  std::string s;

  static Value null() { return {}; }
  static Value integer(int64_t v) {
    Value x;
    x.kind = Kind::integer;
    x.i = v;
    return x;
  }
  static Value text(std::string v) {
    Value x;
    x.kind = Kind::text;
    x.s = std::move(v);
    return x;
  }
  bool is_null() const { return kind == Kind::null; }
  bool operator==(const Value&) const = default;
};

// Orders two stored values of one type: by number (per the type) or by bytes; NULL last.
int compare_values(const Type& t, const Value& a, const Value& b);

// One column of a block. Numbers live in `ints`, strings as views in `strs` (into the insert's
// body or the block's arena); `nulls` is filled for nullable columns only.
struct ColumnBuf {
  Type type;
  std::vector<int64_t> ints;
  std::vector<std::string_view> strs;
  std::vector<uint8_t> nulls;

  bool is_text() const { return type.id == TypeId::String; }
  bool null_at(size_t row) const { return !nulls.empty() && nulls[row]; }
  Value value_at(size_t row) const;
  void reserve(size_t n);
};

struct Block {
  std::vector<std::string> names;
  std::vector<ColumnBuf> cols;
  size_t rows = 0;
  uint64_t bytes = 0;  // RowBinary size of the rows, for part sizes

  // Copies a string into storage owned by the block; earlier views stay valid.
  std::string_view own(std::string_view s);
  // Appends a value (stored representation) to column c.
  void push(size_t c, const Value& v);
  // An empty block with the given columns.
  static Block with_columns(std::vector<std::string> names, std::vector<Type> types);

 private:
  std::deque<std::string> arena_;  // chunks that never reallocate once written
};

}  // namespace clickhouse_standin
