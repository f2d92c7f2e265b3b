/*
 * Passes body pieces from the caller to one worker thread through a bounded queue. push and finish
 * run on the caller's side and run() on the worker; mu_ guards the queue, closed_ and error_, and
 * changed_ signals both directions. finish() may be called once, after the last push, since it
 * joins the worker.
 */
#include "local-runtime/src/install/stream_sink.h"

#include <fcntl.h>

#include "local-runtime/src/file_io.h"

namespace nolt_local::install {
namespace {

constexpr uint64_t kWritebackStep = 2 << 20;

}  // namespace

// worker_ is declared last, so the members run() uses exist before the thread starts.
StreamSink::StreamSink(int fd) : fd_(fd), worker_([this] { run(); }) {}

StreamSink::~StreamSink() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  // Without finish(), the worker still writes the queued pieces before it ends.
  if (worker_.joinable()) worker_.join();
}

nolt::Result<void> StreamSink::push(std::string_view bytes) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < kBlocksInFlight || error_; });
  if (error_) return std::unexpected(*error_);
  queue_.emplace_back(bytes);
  lock.unlock();
  changed_.notify_all();
  return {};
}

nolt::Result<std::string> StreamSink::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  worker_.join();
  // Needs no lock: the worker has ended.
  if (error_) return std::unexpected(*error_);
  return sha_.finish_hex();
}

void StreamSink::run() {
  uint64_t written = 0;
  uint64_t flushed = 0;
  for (;;) {
    std::string block;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      // Closed alone does not end the loop; the queue must be empty too.
      if (queue_.empty()) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    sha_.update(block);
    if (auto w = write_all(fd_, block); !w) {
      std::lock_guard lock(mu_);
      error_ = std::move(w).error();
      // Wakes a push blocked on a full queue, which then returns the error.
      queue_.clear();
      changed_.notify_all();
      return;
    }
    written += block.size();
    // With 700 KiB pieces the third reaches 2100 KiB, past the 2048 KiB step, and starts
    // write-back from offset 0. The call does not wait for the disk or replace fsync.
    if (written - flushed >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(flushed), static_cast<off_t>(written - flushed),
                        SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
  }
}

}  // namespace nolt_local::install
