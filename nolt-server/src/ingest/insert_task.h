// The ClickHouse insert task of one flushed cut, and the same insert awaited in the caller's
// task (insert_rows_admitted, for unversioned rich publications).
//
// A task refuses work once the server is draining (the flag is read once), passes the
// pre-insert admission within its budget, inserts with the client's default settings and a
// per-I/O-phase deadline, records the committed batch in the pending bookkeeping without a
// suspension in between, and releases its holds. It never retries and is never cancelled by
// the stream that waits for it: a stream's give-up only stops the waiting.
//
// The InsertTicket says what the task gives back, exactly once, also when the task is destroyed
// unfinished: for a bidirectional flush its batch keys (and its flush permit, under the
// registry's mutex before the in-flight count drops), the flush permit, the gauge
// vadr2_ch_insert_tasks_active and the byte charge.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/async/notify.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/core/error.h"
#include "common/core/status.h"
#include "nolt-server/src/ingest/cut.h"
#include "nolt-server/src/ingest/flush_admission.h"

namespace nolt_server::ingest {

using InsertResult = nolt::StatusResult<void>;

// The in-flight inserts of one bidirectional stream, shared by its pump and its insert tasks.
class InflightInserts {
 public:
  // Under the mutex: whether one of `keys` is in flight, and whether a flush may start (no key
  // in flight, fewer than `limit` inserts).
  std::pair<bool, bool> slot_available(std::span<const std::uint64_t> keys, std::uint64_t limit);
  void register_keys(std::span<const std::uint64_t> keys);
  // Removes the keys and gives the permit back under the mutex, then drops the count and wakes.
  void release_keys(std::span<const std::uint64_t> keys, std::optional<nolt::async::Permit> permit);
  // Stored only when the slot is empty; then one waiter is woken.
  void offer_failure(const nolt::Status& status);
  std::optional<nolt::Status> first_failure() const;
  std::size_t in_flight() const;
  std::size_t keys_held() const;

  nolt::async::Notify wake;

 private:
  // Batch keys are SipHash values already: used as their own hash, without a second mixing.
  struct KeyHash {
    using is_avalanching = void;
    std::size_t operator()(std::uint64_t key) const { return key; }
  };

  mutable std::mutex mutex_;
  // Open addressing: a flush registers and releases thousands of keys, one node each would be
  // an allocation each.
  boost::unordered_flat_set<std::uint64_t, KeyHash> keys_;
  std::size_t in_flight_ = 0;
  std::optional<nolt::Status> first_failure_;
};

struct BatchKeys {
  std::vector<std::uint64_t> keys;
  std::shared_ptr<InflightInserts> inflight;
};

class InsertTicket {
 public:
  InsertTicket(std::optional<BatchKeys> batch_keys, ByteCharge byte_charge,
               std::optional<nolt::async::Permit> flush_permit)
      : batch_keys_(std::move(batch_keys)),
        byte_charge_(std::move(byte_charge)),
        flush_permit_(std::move(flush_permit)) {}
  InsertTicket(InsertTicket&& other) noexcept;
  InsertTicket& operator=(InsertTicket&&) = delete;
  ~InsertTicket() { release(); }

  void deliver(const InsertResult& result);
  void release();

 private:
  std::optional<BatchKeys> batch_keys_;
  ByteCharge byte_charge_;
  std::optional<nolt::async::Permit> flush_permit_;
  bool delivered_ = false;
  bool live_ = true;
};

// The refusal of work that arrives once the server is draining.
nolt::Status shutting_down();

// The outcome label ("network", "timeout", "error") and the status of a failed insert.
std::pair<std::string_view, nolt::Status> classify_insert_error(const nolt::Error& error,
                                                                 std::int64_t io_seconds);

nolt::async::JoinHandle<InsertResult> spawn_insert_task(const FlushAdmission& admission,
                                                        FlushBatch batch,
                                                        std::optional<nolt::async::Permit> permit,
                                                        std::optional<BatchKeys> batch_keys);

asio::awaitable<InsertResult> insert_rows_admitted(const IngestHandles& handles,
                                                   std::vector<MetricRow> rows);

}  // namespace nolt_server::ingest
