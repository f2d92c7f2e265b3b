// Per-stream cuts of rows and the process-wide byte budget that throttles every stream.
//
// A cut is charged on the budget from its first row: every reserved row slot at
// sizeof(MetricRow), plus the heap storage of its rows' strings. Its charge only grows while it
// fills, and goes back (waking every stream waiting for budget) when whoever holds it last lets
// go: the insert task, or the cut itself when its stream ends with rows still in it. Row storage
// grows 0 -> 4 -> doubling, and a new cut reserves exactly what the previous flush held.
//
// A cut belongs to one stream task and takes no lock; the budget's counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/asio.h"
#include "common/async/wake_all.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/ingest/row_storage.h"
#include "nolt-server/src/local/activity.h"

namespace nolt_server::ingest {

namespace asio = boost::asio;

using clickhouse::MetricRow;

inline constexpr std::size_t kCutDueRows = 10000;
inline constexpr std::uint64_t kCutDueBytes = 8388608;

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t cap) : cap_(cap) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::uint64_t cap() const { return cap_; }
  std::uint64_t buffered() const { return buffered_.load(); }
  void charge(std::uint64_t bytes) { buffered_.fetch_add(bytes); }
  void give_back(std::uint64_t bytes);
  // Returns once buffered() is below cap().
  asio::awaitable<void> wait_for_byte_budget();

 private:
  const std::uint64_t cap_;
  std::atomic<std::uint64_t> buffered_{0};
  nolt::async::WakeAll wake_;
};

// Bytes charged on a budget, given back when destroyed. A moved-from charge holds none.
class ByteCharge {
 public:
  ByteCharge() = default;
  explicit ByteCharge(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ByteCharge(ByteCharge&& other) noexcept
      : budget_(std::move(other.budget_)), charged_(std::exchange(other.charged_, 0)) {}
  ByteCharge& operator=(ByteCharge&& other) noexcept;
  ~ByteCharge() { release(); }

  bool present() const { return budget_ != nullptr; }
  std::uint64_t charged() const { return charged_; }
  // Raises the charge to `bytes` (never lowers it).
  void raise_to(std::uint64_t bytes);
  void release();

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t charged_ = 0;
};

// What a taken cut becomes; it moves into the insert task.
struct FlushBatch {
  std::vector<MetricRow> rows;
  ByteCharge byte_charge;
  std::optional<local::WorkGuard> work_guard;
  std::shared_ptr<RowStorage> storage;  // where the rows' storage goes once inserted, if set
};

struct Cut {
  bool guard_attached = false;
  std::optional<local::WorkGuard> work_guard;
  std::vector<MetricRow> rows;
  std::uint64_t estimate = 0;  // saturating
  std::size_t reserve_hint = 0;
  ByteCharge charge;
  std::shared_ptr<RowStorage> storage;  // reused row storage, optional

  bool empty() const { return rows.empty(); }
};

// Heap bytes a string owns: its capacity plus the terminator once it left the inline buffer (a
// short string lives inside the row slot already counted at sizeof(MetricRow)).
std::uint64_t string_heap_bytes(const std::string& s);
std::uint64_t row_heap_bytes(const MetricRow& row);

namespace detail {
// Opens the cut on its first row and makes room for one more; returns the capacity before.
std::size_t cut_make_room(Cut& cut, const std::shared_ptr<ByteBudget>& budget,
                          const local::ActivityTrackerRef& tracker);
// Charges the row just appended; true when the cut is due (10000 rows, or an estimate of
// 8388608 bytes).
bool cut_charge_last_row(Cut& cut, std::size_t capacity_before);

// What make() returns, as the argument of emplace_back: the conversion's result is built in the
// vector's slot itself, where emplace_back() would zero the row first and a row argument would
// be moved in.
template <typename Make>
struct RowFrom {
  Make& make;
  operator MetricRow() const { return make(); }
};
}  // namespace detail

// Appends the row make() returns, built in place; true when the cut is due. Building it straight
// in the cut's storage spares the copy of a row of over 200 bytes into it.
template <typename Make>
bool cut_emplace_row(Cut& cut, const std::shared_ptr<ByteBudget>& budget,
                     const local::ActivityTrackerRef& tracker, Make&& make) {
  const std::size_t before = detail::cut_make_room(cut, budget, tracker);
  cut.rows.emplace_back(detail::RowFrom<Make>{make});
  return detail::cut_charge_last_row(cut, before);
}

// Appends the row; true when the cut is due.
inline bool cut_push_row(Cut& cut, const std::shared_ptr<ByteBudget>& budget,
                         const local::ActivityTrackerRef& tracker, MetricRow&& row) {
  return cut_emplace_row(cut, budget, tracker, [&] { return std::move(row); });
}
// The cut's rows, charge and work guard; the cut is left empty, remembering its size.
FlushBatch cut_take(Cut& cut);

}  // namespace nolt_server::ingest
