// The embedded ClickHouse engine under the stand-in: one connection on the data directory, which
// runs one statement at a time (callers queue on it), and an exclusive lock on the directory so
// two stand-ins never share it.
//
// At open the connection gets the defaults of the ClickHouse server the system targets where the
// engine's own differ in what a statement does, and inserts are made durable (synced before they
// are acknowledged).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/clickhouse-standin/engine/chdb_api.h"

namespace clickhouse_standin {

// A stretch of work: when it began on the steady clock and how long it took, in microseconds.
struct TimeSpan {
  int64_t started_us = 0;
  int64_t elapsed_us = 0;

  // From `started` until now.
  static TimeSpan since(std::chrono::steady_clock::time_point started) {
    using std::chrono::duration_cast, std::chrono::microseconds;
    return {duration_cast<microseconds>(started.time_since_epoch()).count(),
            duration_cast<microseconds>(std::chrono::steady_clock::now() - started).count()};
  }
};

struct EngineAnswer {
  bool ok = true;
  std::string error;  // the engine's message when !ok: "Code: N. DB::Exception: ..."
  std::string body;
  uint64_t rows_read = 0;
  uint64_t bytes_read = 0;
  uint64_t rows_written = 0;
  uint64_t bytes_written = 0;
  // From when the engine took the statement up until it had answered.
  TimeSpan work;
};

class Engine {
 public:
  // Opens (or creates) the store under `dir`; the reason when it cannot.
  static std::expected<std::unique_ptr<Engine>, std::string> open(const std::string& dir);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Closes the connection; the directory lock goes with the process.
  ~Engine();

  // Runs `statement` with `database` as the current database, answering in `format` where the
  // statement names none. Thread-safe: statements run one after the other.
  EngineAnswer run(std::string_view statement, std::string_view format,
                   std::string_view database = "default");

  // The engine's version, as SELECT version() gives it.
  const std::string& version() const { return version_; }

 private:
  Engine() = default;
  // `run` without the lock and the timing.
  EngineAnswer run_in(std::string_view statement, std::string_view format,
                      std::string_view database);
  EngineAnswer run_locked(std::string_view statement, std::string_view format);

  std::mutex mu_;
  chdb_connection* conn_ = nullptr;
  int lock_fd_ = -1;
  std::string version_;
};

}  // namespace clickhouse_standin
