// Where a download's body goes: hashed and written to the partial file in order on a thread of
// its own, so hashing and disk writes overlap the network reads. At most kBlocksInFlight pieces
// wait at once (push blocks beyond that); write-back of what was written starts as it goes, so
// the caller's one fsync has little left to do.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/error.h"
#include "local-runtime/src/install/sha256_file.h"

namespace nolt_local::install {

class StreamSink {
 public:
  static constexpr size_t kBlocksInFlight = 16;

  // `fd` stays owned by the caller and open until finish() returns or the sink is dropped.
  explicit StreamSink(int fd);
  ~StreamSink();
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  // Queues a copy of `bytes`; fails with the first write error met so far.
  nolt::Result<void> push(std::string_view bytes);
  // Waits for every queued piece; the digest as 64 lower-case hexadecimal digits, or the first
  // write error.
  nolt::Result<std::string> finish();

 private:
  void run();

  int fd_;
  Sha256 sha_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::optional<nolt::Error> error_;
  std::thread worker_;
};

}  // namespace nolt_local::install
