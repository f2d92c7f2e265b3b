#include "tools/clickhouse-standin/engine/sqlite.h"

#include <charconv>

#include "tools/clickhouse-standin/engine/error.h"

namespace clickhouse_standin {

void raise_sqlite(sqlite3* db, std::string_view doing) {
  std::string_view msg = db ? sqlite3_errmsg(db) : "out of memory";
  // Errors raised by our own functions carry their ClickHouse code: "CH<code>:<message>".
  if (msg.starts_with("CH")) {
    size_t colon = msg.find(':');
    int code = 0;
    if (colon != std::string_view::npos &&
        std::from_chars(msg.data() + 2, msg.data() + colon, code).ec == std::errc())
      throw SqlError(code, std::string(msg.substr(colon + 1)));
  }
  raise(code::LOGICAL_ERROR, "storage failure while {}: {}", doing, msg);
}

Value value_of(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return Value::null();
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_value_int64(v));
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return Value::text(std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
  }
}

std::string sql_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void result_error(sqlite3_context* ctx, int code, std::string_view message) {
  std::string m = "CH" + std::to_string(code) + ":" + std::string(message);
  sqlite3_result_error(ctx, m.data(), static_cast<int>(m.size()));
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &s_, nullptr) != SQLITE_OK)
    raise_sqlite(db, fmt::format("preparing {}", sql.substr(0, 200)));
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

void Stmt::bind(int i, const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      sqlite3_bind_null(s_, i);
      break;
    case Value::Kind::integer:
      sqlite3_bind_int64(s_, i, v.i);
      break;
    case Value::Kind::text:
      sqlite3_bind_text64(s_, i, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
  }
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise_sqlite(db_, "executing a statement");
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string_view Stmt::text_at(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

Value Stmt::value_at(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_NULL:
      return Value::null();
    case SQLITE_INTEGER:
      return Value::integer(sqlite3_column_int64(s_, col));
    default:
      return Value::text(std::string(text_at(col)));
  }
}

Db::~Db() {
  cache_.clear();
  if (h_) sqlite3_close_v2(h_);
}

Stmt& Db::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(sql, prepare(sql)).first;
  it->second.reset();
  return it->second;
}

void Db::open(const std::string& path) {
  // The engine serializes every use of the connection, so SQLite need not lock it per call.
  if (sqlite3_open_v2(path.c_str(), &h_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    raise_sqlite(h_, "opening " + path);
  sqlite3_extended_result_codes(h_, 1);
}

void Db::exec(std::string_view sql) {
  char* err = nullptr;
  std::string s(sql);
  if (sqlite3_exec(h_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "unknown";
    sqlite3_free(err);
    if (m.starts_with("CH")) {
      size_t colon = m.find(':');
      int code = 0;
      if (colon != std::string::npos &&
          std::from_chars(m.data() + 2, m.data() + colon, code).ec == std::errc())
        throw SqlError(code, m.substr(colon + 1));
    }
    raise(code::LOGICAL_ERROR, "storage failure: {} ({})", m, s.substr(0, 200));
  }
}

}  // namespace clickhouse_standin
