// What each request asked for and how it was answered, for tests and benchmarks to read back
// through the control surface (statement text without data, settings, user, rows written, time
// taken). Used on the I/O thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/clickhouse-standin/engine/engine.h"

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
  // By the engine, materialized views included; for an asynchronous insert, by the write of its
  // buffer, which carried buffered_inserts inserts (0: written alone).
  uint64_t written_rows = 0;
  uint64_t buffered_inserts = 0;
  // From the request's head until its answer: the body's streaming and the engine's work.
  TimeSpan request;
  // The work of the engine's statement that answered it (for an asynchronous insert, its
  // buffer's write); zeros when none answered it.
  TimeSpan engine;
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
