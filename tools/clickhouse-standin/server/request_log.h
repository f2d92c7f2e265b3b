// What each request asked for and how it was answered, for tests to read back through the
// control surface (statement text without data, settings, user, rows written). Used on the I/O
// thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace clickhouse_standin {

struct LogEntry {
  std::string method;
  std::string query;
  std::string query_kind;
  std::string query_id;
  std::string user;
  std::map<std::string, std::string> settings;
  unsigned status = 0;
  int exception_code = 0;
  uint64_t written_rows = 0;  // by the engine, materialized views included
};

class RequestLog {
 public:
  void add(LogEntry e);
  void clear() { entries_.clear(); }
  nlohmann::json to_json() const;

 private:
  static constexpr size_t kLimit = 100000;
  std::deque<LogEntry> entries_;
};

}  // namespace clickhouse_standin
