// Faults a test injects for statements whose text contains a pattern: a delay before the
// answer, a hang, an error answer with a given code, a reset connection, a slow read of the
// request body, a hold until released, a successful answer whose connection is reset after
// `body_bytes` of its body, or a scripted answer (`body`, or `body_hex` for bytes, with
// `status` and `format`) in place of the engine's, for what a test cannot make the engine do
// (a full disk, an unfinished mutation, an insert still running). Used on the I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tools/clickhouse-standin/server/signal.h"

namespace clickhouse_standin {

struct Fault {
  enum class Action { delay, hang, error, reset, slow_read, hold, cut, answer };
  int64_t id = 0;
  std::string match;  // a substring of the statement
  Action action = Action::delay;
  int64_t delay_ms = 0;    // delay; slow_read: pause between chunks
  int code = 0;            // error
  std::string message;     // error
  unsigned status = 500;   // error; answer (200 unless given)
  size_t chunk_bytes = 1;  // slow_read
  size_t body_bytes = 0;   // cut
  std::string body;        // answer
  std::string format;      // answer: its X-ClickHouse-Format
  int64_t times = -1;      // how often it fires; -1: until removed

  static Fault from_json(const nlohmann::json& j);  // throws std::invalid_argument
  nlohmann::json to_json() const;
};

class Faults {
 public:
  int64_t add(Fault f);
  void clear();
  bool remove(int64_t id);
  std::vector<Fault> list() const { return faults_; }
  // The faults that fire for this statement, at most one per action; counts are consumed.
  std::vector<Fault> fire(std::string_view statement);

  // Holds: a held request waits until released (or the server stops).
  boost::asio::awaitable<void> hold(int64_t fault_id);
  size_t held() const { return held_.size(); }
  // Waits until at least `count` requests are held; false when the timeout passed first.
  boost::asio::awaitable<bool> wait_held(size_t count, std::chrono::milliseconds timeout);
  // Releases the holds of one fault, or all; returns how many.
  size_t release(std::optional<int64_t> fault_id);

 private:
  std::vector<Fault> faults_;
  int64_t next_id_ = 1;
  std::vector<int64_t> held_;  // fault id of every held request
  std::vector<int64_t> released_;
  Signal changed_;
};

}  // namespace clickhouse_standin
