// A thin RAII layer over the SQLite C API. Failures are raised as SqlError; a message that a
// function of ours produced as "CH<code>:<text>" keeps its ClickHouse code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* raw() const { return s_; }

  void bind(int i, const Value& v);
  void bind_int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind_text(int i, std::string_view v) {
    sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void bind_null(int i) { sqlite3_bind_null(s_, i); }
  // True while a row is available.
  bool step();
  void reset();
  // Rewinds for another execution, keeping the bindings (the fast path of bulk writes).
  void rewind() { sqlite3_reset(s_); }

  int64_t int_at(int col) const { return sqlite3_column_int64(s_, col); }
  bool null_at(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string_view text_at(int col) const;
  Value value_at(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  void open(const std::string& path);
  sqlite3* raw() const { return h_; }
  void exec(std::string_view sql);
  Stmt prepare(std::string_view sql) { return Stmt(h_, sql); }
  // A statement prepared once and kept, reset for this use (for the store's own bookkeeping,
  // which runs on every insert).
  Stmt& cached(const std::string& sql);
  // Forgets the kept statements once there are more than `limit`; call between statements only.
  void trim_cache(size_t limit) {
    if (cache_.size() > limit) cache_.clear();
  }

 private:
  sqlite3* h_ = nullptr;
  std::map<std::string, Stmt, std::less<>> cache_;
};

// Raises the current error of the connection.
[[noreturn]] void raise_sqlite(sqlite3* db, std::string_view doing);

// The value of a SQLite function argument or constraint.
Value value_of(sqlite3_value* v);

// Quotes a name for SQLite: "a""b".
std::string sql_ident(std::string_view name);

// Raising a ClickHouse error from inside a SQLite function.
void result_error(sqlite3_context* ctx, int code, std::string_view message);

}  // namespace clickhouse_standin
