// The asynchronous insert queue, as a ClickHouse server keeps it: inserts that carry
// async_insert=1 and share a statement (table, columns, format and the settings that shape the
// insert) gather in one buffer, which goes to the engine as one statement once it holds
// async_insert_max_data_size bytes or its busy timeout has passed since its first insert. Every
// insert waiting on it (wait_for_async_insert=1) is answered with that statement's outcome; a
// write that fails fails every insert in the buffer.
//
// Each insert's data stays a file of its own in the spool directory, and the buffer's statement
// names them with one glob: the engine parses each file apart, so a malformed insert fails the
// write instead of running on into its neighbour's rows.
//
// Used on the server's I/O thread only; the write itself runs wherever `Write` takes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/server/insert_data.h"
#include "tools/clickhouse-standin/server/signal.h"
#include "tools/clickhouse-standin/sql/statement.h"

namespace clickhouse_standin {

// What an insert's settings ask of the queue.
struct AsyncInsertSettings {
  bool wait = true;
  size_t max_data_size = 10485760;
  // The busy timeout: fixed at its maximum, or adapting between its minimum and maximum, longer
  // while one statement's buffers follow each other closely and shorter when they do not.
  bool adaptive = true;
  std::chrono::milliseconds busy_timeout_min{50};
  std::chrono::milliseconds busy_timeout_max{200};
  double increase_rate = 0.2;
  double decrease_rate = 0.2;
  std::chrono::milliseconds wait_timeout{120000};

  // The queue's settings when `settings` enable async_insert, else nullopt; nullopt too when a
  // queue setting does not parse, so that the insert goes to the engine alone and the engine
  // refuses the value in its own words.
  static std::optional<AsyncInsertSettings> of(const Settings& settings);
  // `settings` without the ones that steer the queue rather than the insert.
  static Settings insert_settings(const Settings& settings);
};

class AsyncInserts {
 public:
  // The outcome of one buffer's write, shared by the inserts it carried.
  struct Outcome {
    EngineAnswer answer;
    std::vector<std::string> files;  // the data files the write named
    size_t inserts = 0;
  };
  // Runs the buffer's statement with `infile` (a glob naming its files) as the data.
  using Write = std::function<boost::asio::awaitable<EngineAnswer>(const std::string& infile)>;

  // Opens (creating it, emptied) the spool directory. Throws std::system_error.
  explicit AsyncInserts(const std::string& spool_dir);
  AsyncInserts(const AsyncInserts&) = delete;
  AsyncInserts& operator=(const AsyncInserts&) = delete;
  ~AsyncInserts();

  // A data file in the spool for one insert.
  std::unique_ptr<InsertData> new_file();

  // Adds an insert to the buffer of `statement` (the engine statement with its settings, which
  // `write` runs) and, if the insert waits, returns its buffer's outcome once written; nullptr
  // when it does not wait, or when the queue stopped before the write.
  boost::asio::awaitable<std::shared_ptr<const Outcome>> add(std::string statement, Write write,
                                                             std::unique_ptr<InsertData> data,
                                                             const AsyncInsertSettings& settings);
  // Writes every buffer now and returns once all are written (SYSTEM FLUSH ASYNC INSERT QUEUE).
  boost::asio::awaitable<void> flush_all();
  // Writes every buffer now; later inserts are still taken.
  void flush_soon();

 private:
  struct Buffer;
  // How long one statement's buffers wait, and when its last one came due.
  struct Pace {
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point last_due;
  };
  std::chrono::milliseconds busy_timeout(const std::string& statement,
                                         const AsyncInsertSettings& settings);
  boost::asio::awaitable<void> drive(std::shared_ptr<Buffer> buffer);

  int dir_fd_ = -1;
  std::map<std::string, Pace> pace_;
  uint64_t next_file_ = 1;
  std::map<std::string, std::shared_ptr<Buffer>> open_;  // by statement
  std::vector<std::shared_ptr<Buffer>> writing_;
};

}  // namespace clickhouse_standin
