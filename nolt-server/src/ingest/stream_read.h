// One read of a request stream kept outstanding while its reader waits for something else: the
// read (first the byte-budget wait, then RequestStream::next()) runs as a child task and parks
// its result here, so a reader that wakes for another event (a cut's tick) abandons nothing and
// no message is lost. At most one read is outstanding; dropping the PendingRead cancels it. A
// parked result notifies `ready`, which the reader shares with its other events (its tick, ...),
// so that it waits on one notification instead of a select over all of them; woken, it tests
// ready() among the others.
#pragma once

#include <memory>
#include <optional>

#include "common/async/notify.h"
#include "common/grpc/handlers.h"
#include "nolt-server/src/ingest/cut.h"
#include "nolt-server/src/ingest/outstanding_child.h"

namespace nolt_server::ingest {

template <typename M>
class PendingRead {
 public:
  using Item = std::optional<nolt::StatusResult<M>>;  // nullopt: the stream ended

  PendingRead(nolt::grpc::RequestStream<M> stream, std::shared_ptr<ByteBudget> budget,
              std::shared_ptr<nolt::async::Notify> ready)
      : stream_(std::move(stream)),
        budget_(std::move(budget)),
        slot_(std::make_shared<Slot>(Slot{.ready = std::move(ready)})) {}
  PendingRead(const PendingRead&) = delete;

  // Starts a read unless one is outstanding or parked; call from the reader's own executor.
  void start(const asio::any_io_executor& executor) {
    if (child_.running() || slot_->item) return;
    child_.start(executor, read(stream_, budget_, slot_, std::move(spare_)));
  }
  bool ready() const { return slot_->item.has_value(); }
  // Hands a handled message back: the next read decodes into it, reusing its fields' memory.
  void recycle(M&& message) { spare_ = std::move(message); }
  Item take() {
    Item item = std::move(*slot_->item);
    slot_->item.reset();
    return item;
  }

 private:
  struct Slot {
    std::optional<Item> item;
    std::shared_ptr<nolt::async::Notify> ready;
  };

  static asio::awaitable<void> read(nolt::grpc::RequestStream<M> stream,
                                    std::shared_ptr<ByteBudget> budget, std::shared_ptr<Slot> slot,
                                    M spare) {
    co_await budget->wait_for_byte_budget();
    Item item = co_await stream.next(std::move(spare));
    slot->item.emplace(std::move(item));
    slot->ready->notify_one();
  }

  nolt::grpc::RequestStream<M> stream_;
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<Slot> slot_;
  M spare_;
  OutstandingChild child_;  // last: dropped first, cancelling the read
};

}  // namespace nolt_server::ingest
