/*
 * Serves one two-way ingest stream: metric batches come in, and running totals of consumed points
 * go back once their rows are inserted. ingest_metrics_bidi starts a Pump on the caller's worker
 * and returns an AckStream that reads the channel the pump writes to. The pump gathers points in a
 * cut, flushes when cut_push_point asks for it, when the tick falls due or when the input ends,
 * and queues one Entry per flush; a watcher coroutine fills the entry when the insert is done.
 * Entries leave from the front, so acknowledgements keep flush order even if inserts finish out of
 * order.
 */
#include "nolt-server/src/ingest/bidi_stream.h"

#include <deque>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/mpsc.h"
#include "common/async/workers.h"
#include "common/core/log.h"
#include "common/core/metrics.h"
#include "nolt-server/src/ingest/batch_key.h"
#include "nolt-server/src/ingest/ingest_stream.h"
#include "nolt-server/src/ingest/insert_task.h"
#include "nolt-server/src/ingest/pending_tick.h"
#include "nolt-server/src/ingest/point_conversion.h"
#include "nolt-server/src/ingest/stream_read.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::ingest {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kBidiStreamTarget = "nolt_server::ingest";

using AckItem = nolt::StatusResult<nolt::IngestAck>;
using AckSender = nolt::async::MpscSender<AckItem>;
using AckReceiver = nolt::async::MpscReceiver<AckItem>;
using Status = nolt::Status;
using Outcome = nolt::StatusResult<void>;

Status client_gone() {
  return Status(nolt::StatusCode::cancelled, "client dropped the ack stream");
}

// One acknowledgement to come, in flush order; an insert's watcher fills it.
struct Entry {
  std::optional<nolt::StatusResult<std::uint64_t>> result;
};

// Dropping the stream drops the receiver first, then tells the pump, which sees it gone.
class AckStream final : public nolt::grpc::AnswerStream<nolt::IngestAck> {
 public:
  AckStream(AckReceiver rx, std::shared_ptr<nolt::async::Notify> events)
      : rx_(std::move(rx)), events_(std::move(events)) {}
  ~AckStream() override {
    // In this order, or the pump could wake, still see a receiver and go back to waiting.
    rx_.reset();
    events_->notify_one();
  }
  asio::awaitable<std::optional<AckItem>> next() override { co_return co_await rx_->recv(); }

 private:
  std::optional<AckReceiver> rx_;
  std::shared_ptr<nolt::async::Notify> events_;
};

// Every event the pump waits for (a parked read, an insert's result, a release of the stream's
// inserts, a failure, the ack stream's drop, its tick) notifies `events()`; on each wake the pump
// tests them all again in its fixed order.
class Pump {
 public:
  Pump(std::shared_ptr<const FlushAdmission> admission,
       nolt::grpc::RequestStream<nolt::MetricsBatch> stream, AckSender tx)
      : admission_(std::move(admission)),
        a_(*admission_),
        clock_(*a_.handles.clock),
        tx_(std::move(tx)),
        reader_(std::move(stream), a_.byte_budget, events()),
        ticker_(admission_, clock_, events()) {
    cut_.storage = a_.row_storage;
  }

  // The stream's inserts already wake this one when they finish or fail.
  std::shared_ptr<nolt::async::Notify> events() const {
    // An aliasing pointer: it points at wake but owns the whole InflightInserts, so whoever holds
    // it may still notify after the pump is gone.
    return std::shared_ptr<nolt::async::Notify>(inflight_, &inflight_->wake);
  }

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    executor_ = executor;
    tick_at_ = clock_.now() + a_.handles.timings.cut_age;
    Outcome ended = co_await loop();
    if (!ended) {
      // The status is the last item sent; if the client is gone the send fails too, and that
      // result is dropped.
      Status status = std::move(ended).error();
      (void)co_await tx_.send(AckItem(std::unexpected(std::move(status))));
      co_return;
    }
    if (skipped_ != 0) {
      NOLT_LOG(warn, kBidiStreamTarget,
               fmt::format("Skipped unstorable points (metric name > {} bytes or NUL, or "
                           "timestamp outside the Postgres range)",
                           kMaxMetricNameBytes),
               {"skipped_invalid", skipped_});
    }
    NOLT_LOG(info, kBidiStreamTarget, "Bidi ingest stream completed",
             {"points_consumed", consumed_});
  }

 private:
  bool front_ready() const { return !pending_.empty() && pending_.front()->result.has_value(); }

  // Hands out the front result: a count is sent, a status ends the stream.
  asio::awaitable<Outcome> send_front() {
    auto result = std::move(*pending_.front()->result);
    pending_.pop_front();
    if (!result) co_return std::unexpected(std::move(result).error());
    nolt::IngestAck ack;
    // The total consumed on the stream up to that flush, not the size of one insert.
    ack.set_accepted_points(*result);
    auto sent = co_await tx_.send(AckItem(std::move(ack)));
    if (!sent) co_return std::unexpected(client_gone());
    co_return Outcome{};
  }

  // Waits for any event (the tick's only while it is armed).
  asio::awaitable<void> wait_progress() { return inflight_->wake.wait(); }

  asio::awaitable<Outcome> loop() {
    for (;;) {
      std::uint64_t flushed_before = flushed_through_;
      bool unflushed_before = consumed_ > flushed_through_;
      auto handled = co_await one_pass();
      if (!handled) co_return handled;
      // The tick restarts when the first unflushed point arrives and after a flush, but not for
      // later points, so a slow trickle cannot put the flush off. With nothing waiting, a message
      // that takes consumed_ to 10 restarts it; the next one, taking it to 20 without a flush,
      // does not.
      bool restart =
          (consumed_ > flushed_through_ && !unflushed_before) || flushed_through_ != flushed_before;
      if (restart) tick_at_ = clock_.now() + a_.handles.timings.cut_age;
      if (input_ended_ && pending_.empty()) co_return Outcome{};
    }
  }

  // Waits for the first event and handles it, tested in a fixed order every time.
  asio::awaitable<Outcome> one_pass() {
    for (;;) {
      if (tx_.receiver_gone()) co_return std::unexpected(client_gone());
      // Goes ahead of the failure test, so a finished insert at the front is still acknowledged
      // before the failure of a later one ends the stream.
      if (front_ready()) co_return co_await send_front();
      if (auto failure = inflight_->first_failure()) co_return std::unexpected(*failure);
      if (clock_.now() >= tick_at_) {
        // Moved on even with nothing to flush; a tick left in the past would be due again on every
        // turn.
        tick_at_ = clock_.now() + a_.handles.timings.cut_age;
        if (consumed_ > flushed_through_) co_return co_await flush();
      }
      if (!input_ended_) {
        // Messages are taken only in this step, so while a flush waits for a slot or a permit no
        // further one is consumed.
        reader_.start(executor_);
        if (reader_.ready()) co_return co_await on_message(reader_.take());
      }
      ticker_.arm(executor_, tick_at_);
      co_await wait_progress();
    }
  }

  asio::awaitable<Outcome> on_message(std::optional<nolt::StatusResult<nolt::MetricsBatch>> item) {
    if (!item) {
      input_ended_ = true;
      if (consumed_ > flushed_through_) co_return co_await flush();
      co_return Outcome{};
    }
    if (!*item) co_return std::unexpected(std::move(*item).error());
    nolt::MetricsBatch& batch = **item;
    NOLT_CO_TRY(validate_batch_identity(batch.project_id(), batch.run_id()));
    for (auto& point : *batch.mutable_points()) {
      // Counted before the push: a flush set off by this point covers it, and a point counted in
      // skipped_ is acknowledged like the rest.
      ++consumed_;
      if (cut_push_point(a_, cut_, batch, point, skipped_).value_or(false)) {
        auto flushed = co_await flush();
        if (!flushed) co_return flushed;
      }
    }
    if (worth_recycling(batch)) reader_.recycle(std::move(batch));
    co_return Outcome{};
  }

  // Returns when a flush may start: no key in flight (for rows), fewer than F inserts and
  // fewer than 2F acknowledgements outstanding.
  asio::awaitable<Outcome> wait_insert_slot(const std::vector<std::uint64_t>& keys) {
    // With F = 4, up to 4 inserts run at once and a flush may start while fewer than 8 entries are
    // queued.
    const std::uint64_t limit = 2 * a_.flush_concurrency;
    auto start = clock_.now();
    bool key_conflict = false;
    for (;;) {
      if (auto failure = inflight_->first_failure()) co_return std::unexpected(*failure);
      bool may_start = true;
      if (!keys.empty()) {
        auto [conflict, ok] = inflight_->slot_available(keys, a_.flush_concurrency);
        // Stays set once a conflict was seen: the whole wait is then recorded, even if the key
        // came free before the slot did.
        key_conflict = key_conflict || conflict;
        may_start = ok;
      }
      if (may_start && pending_.size() < limit) {
        // Asked again because a failing insert may be what has just freed the slot or the key.
        if (auto failure = inflight_->first_failure()) co_return std::unexpected(*failure);
        if (key_conflict) {
          nolt::metrics::registry()
              .histogram("vadr2_flush_same_key_wait_duration_seconds")
              .record(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start));
        }
        co_return Outcome{};
      }
      // The queue shrinks only in send_front, which the pump itself calls; without this step a
      // full queue would never make room.
      if (front_ready()) {
        auto sent = co_await send_front();
        if (!sent) co_return sent;
        continue;
      }
      if (tx_.receiver_gone()) co_return std::unexpected(client_gone());
      co_await wait_progress();
    }
  }

  // The permit, serving the stream while it waits.
  asio::awaitable<nolt::StatusResult<nolt::async::Permit>> wait_permit() {
    for (;;) {
      if (front_ready()) {
        NOLT_CO_CHECK(send_front());
        continue;
      }
      if (auto failure = inflight_->first_failure()) co_return std::unexpected(*failure);
      if (tx_.receiver_gone()) co_return std::unexpected(client_gone());
      // Whichever finishes first cancels the other. A wake abandons the permit request, and the
      // next turn serves the stream before asking again.
      auto got = co_await (acquire_flush_permit(a_) || wait_progress());
      if (got.index() == 0) co_return std::move(std::get<0>(got));
    }
  }

  asio::awaitable<Outcome> flush() {
    std::uint64_t ack = consumed_;
    auto& cuts = nolt::metrics::registry();
    if (cut_.empty()) {
      auto slot = co_await wait_insert_slot({});
      if (!slot) co_return slot;
      auto entry = std::make_shared<Entry>();
      // The points since the last flush left no rows, so the entry is filled at once, yet it still
      // queues behind earlier inserts. With 100 points flushed and 20 more skipped it holds 120.
      entry->result.emplace(ack);
      pending_.push_back(std::move(entry));
      flushed_through_ = ack;
      cuts.counter(kFlushCutsMetric, {{"kind", "ack_only"}}).increment();
      co_return Outcome{};
    }
    // Computed while the rows are still in the cut, before cut_take hands them to the batch.
    std::vector<std::uint64_t> keys = batch_keys(cut_.rows);
    // The slot comes before the permit, so no permit is held while waiting for another insert of
    // the same keys.
    auto slot = co_await wait_insert_slot(keys);
    if (!slot) co_return slot;
    NOLT_CO_LET(permit, wait_permit());
    // Things may have changed during the wait for the permit; stopping here leaves the cut
    // untouched and starts no insert.
    if (auto failure = inflight_->first_failure()) co_return std::unexpected(*failure);
    if (tx_.receiver_gone()) co_return std::unexpected(client_gone());

    FlushBatch batch = cut_take(cut_);
    // The insert's deadline runs from here, so the waits for slot and permit do not use it up.
    auto deadline = clock_.now() + a_.handles.timings.stream_wait;
    auto task = spawn_insert_task(a_, std::move(batch), std::move(permit),
                                  BatchKeys{std::move(keys), inflight_});
    auto entry = std::make_shared<Entry>();
    pending_.push_back(entry);
    // Runs on the pump's executor because the entry's result has no lock and front_ready reads it
    // there.
    asio::co_spawn(executor_,
                   watch_insert(admission_, entry, inflight_, deadline, ack, std::move(task)),
                   asio::detached);
    flushed_through_ = ack;
    cuts.counter(kFlushCutsMetric, {{"kind", "data"}}).increment();
    co_return Outcome{};
  }

  // The insert entry's progress: the task's result or its deadline; a missed deadline is also
  // offered as the stream's first failure. Runs on by itself when the pump is gone.
  static asio::awaitable<void> watch_insert(std::shared_ptr<const FlushAdmission> admission,
                                            std::shared_ptr<Entry> entry,
                                            std::shared_ptr<InflightInserts> inflight,
                                            nolt::async::Clock::time_point deadline,
                                            std::uint64_t ack,
                                            nolt::async::JoinHandle<InsertResult> task) {
    // What the watcher uses is held through shared pointers passed by value, since the pump may be
    // destroyed during the wait.
    auto wait_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(admission->handles.timings.stream_wait)
            .count();
    InsertResult result = co_await await_insert(*admission->handles.clock, deadline, wait_seconds,
                                                std::move(task), inflight.get());
    if (!result) {
      entry->result.emplace(std::unexpected(std::move(result).error()));
    } else {
      entry->result.emplace(ack);
    }
    // Comes after the result is stored; a pump woken earlier could find the front unfilled and
    // wait again.
    inflight->wake.notify_one();
  }

  std::shared_ptr<const FlushAdmission> admission_;
  const FlushAdmission& a_;
  const nolt::async::Clock& clock_;
  AckSender tx_;
  // Declared ahead of reader_ and ticker_, whose initializers call events() and need it built.
  std::shared_ptr<InflightInserts> inflight_ = std::make_shared<InflightInserts>();
  PendingRead<nolt::MetricsBatch> reader_;
  PendingTick ticker_;
  asio::any_io_executor executor_;

  Cut cut_;
  std::deque<std::shared_ptr<Entry>> pending_;
  // Running totals for the stream: flushed_through_ never passes consumed_, and the points between
  // the two are not yet flushed.
  std::uint64_t consumed_ = 0;
  std::uint64_t flushed_through_ = 0;
  std::uint64_t skipped_ = 0;
  bool input_ended_ = false;
  nolt::async::Clock::time_point tick_at_{};
};

// The coroutine frame owns the pump, so run() keeps a live object while it is suspended.
asio::awaitable<void> pump_bidi_ingest(std::shared_ptr<Pump> pump) {
  co_await pump->run();
}

}  // namespace

nolt::StatusResult<nolt::grpc::StreamAnswer<nolt::IngestAck>> ingest_metrics_bidi(
    std::shared_ptr<const FlushAdmission> admission,
    nolt::grpc::RequestStream<nolt::MetricsBatch> stream, const asio::any_io_executor& caller) {
  // With F = 4 the capacity is 9, one above the limit on queued entries. It is read before
  // admission is moved into the pump below.
  auto [tx, rx] = nolt::async::mpsc_channel<AckItem>(2 * admission->flush_concurrency + 1);
  // On the connection's worker, where its messages arrive; the inserts spread out.
  auto executor = nolt::async::worker_of(caller, admission->handles.executor);
  auto pump = std::make_shared<Pump>(std::move(admission), std::move(stream), std::move(tx));
  auto events = pump->events();
  (void)nolt::async::spawn(executor, pump_bidi_ingest(std::move(pump)));
  return nolt::grpc::StreamAnswer<nolt::IngestAck>{
      {}, std::make_unique<AckStream>(std::move(rx), std::move(events))};
}

}  // namespace nolt_server::ingest
