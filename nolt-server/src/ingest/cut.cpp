/*
 * Fills a cut row by row while mirroring its estimated memory on the shared budget, until its
 * contents move out as a FlushBatch. For each row, cut_make_room runs before the append and
 * cut_charge_last_row after it, given the capacity the first returned. cut_take moves the charge
 * along with the rows, so their bytes stay counted until the batch lets go. Giving bytes back
 * wakes the streams waiting on the budget.
 */
#include "nolt-server/src/ingest/cut.h"

#include <algorithm>
#include <limits>

namespace nolt_server::ingest {

namespace {

// Clamps instead of wrapping, so an overflowing estimate makes the cut due rather than look small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

constexpr std::uint64_t kRowSlot = sizeof(MetricRow);

}  // namespace

void ByteBudget::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  // The count drops before the wake, so woken streams read the lowered value.
  buffered_.fetch_sub(bytes);
  wake_.wake_all();
}

asio::awaitable<void> ByteBudget::wait_for_byte_budget() {
  if (buffered_.load() < cap_) co_return;
  for (;;) {
    // The ticket is taken before the count is read again, so a give_back between that read and the
    // wait is not missed. Returning reserves nothing: several streams can pass at once and
    // together charge beyond the cap.
    auto ticket = wake_.listen();
    if (buffered_.load() < cap_) co_return;
    co_await wake_.wait(ticket);
  }
}

ByteCharge& ByteCharge::operator=(ByteCharge&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back first; once budget_ is overwritten, they could no longer be
    // returned.
    release();
    budget_ = std::move(other.budget_);
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

void ByteCharge::raise_to(std::uint64_t bytes) {
  if (bytes <= charged_) return;
  budget_->charge(bytes - charged_);
  charged_ = bytes;
}

void ByteCharge::release() {
  // Moving the pointer out leaves budget_ null, so a second release, such as the destructor's,
  // gives nothing back twice.
  if (auto budget = std::move(budget_)) budget->give_back(std::exchange(charged_, 0));
  charged_ = 0;
}

std::uint64_t string_heap_bytes(const std::string& s) {
  const char* inline_begin = reinterpret_cast<const char*>(&s);
  const char* inline_end = inline_begin + sizeof(std::string);
  // A short string's data pointer lies inside the string object itself, which tells it from one
  // with heap storage.
  bool inline_buffer = s.data() >= inline_begin && s.data() < inline_end;
  return inline_buffer ? 0 : saturating_add(s.capacity(), 1);
}

std::uint64_t row_heap_bytes(const MetricRow& row) {
  std::uint64_t bytes = string_heap_bytes(row.project_id);
  bytes = saturating_add(bytes, string_heap_bytes(row.run_id));
  bytes = saturating_add(bytes, string_heap_bytes(row.metric_name));
  bytes = saturating_add(bytes, string_heap_bytes(row.tag));
  if (row.cdn_key) bytes = saturating_add(bytes, string_heap_bytes(*row.cdn_key));
  if (row.text_data) bytes = saturating_add(bytes, string_heap_bytes(*row.text_data));
  return bytes;
}

namespace detail {

std::size_t cut_make_room(Cut& cut, const std::shared_ptr<ByteBudget>& budget,
                          const local::ActivityTrackerRef& tracker) {
  if (cut.rows.empty()) {
    cut.charge = ByteCharge(budget);  // gives back a charge still held
    cut.work_guard.reset();
    cut.work_guard = tracker ? tracker->begin_work() : std::nullopt;
    cut.guard_attached = true;
    if (cut.reserve_hint > 0 && cut.rows.capacity() - cut.rows.size() < cut.reserve_hint) {
      std::size_t wanted = cut.rows.size() + cut.reserve_hint;
      if (cut.storage && cut.rows.capacity() == 0) cut.rows = cut.storage->take(wanted);
      cut.rows.reserve(wanted);
    }
    cut.reserve_hint = 0;
    // Charges the full reserved capacity, not just the used slots.
    cut.estimate = saturating_mul(cut.rows.capacity(), kRowSlot);
  }
  // Read after the opening reserve, whose slots are already in the estimate; reading it earlier
  // would count them twice.
  const std::size_t before = cut.rows.capacity();
  if (cut.rows.size() == before) cut.rows.reserve(std::max<std::size_t>(4, before * 2));
  return before;
}

bool cut_charge_last_row(Cut& cut, std::size_t capacity_before) {
  const std::uint64_t row_bytes = row_heap_bytes(cut.rows.back());
  // When a fifth row grows capacity from 4 to 8, four slots are added plus that row's string
  // bytes. Without growth only the string bytes are added.
  const std::uint64_t grown = saturating_mul(cut.rows.capacity() - capacity_before, kRowSlot);
  cut.estimate = saturating_add(saturating_add(cut.estimate, grown), row_bytes);
  cut.charge.raise_to(cut.estimate);
  return cut.rows.size() >= kCutDueRows || cut.estimate >= kCutDueBytes;
}

}  // namespace detail

FlushBatch cut_take(Cut& cut) {
  cut.estimate = 0;
  // The size must be read before the rows are moved out below.
  cut.reserve_hint = cut.rows.size();
  FlushBatch batch{.rows = std::move(cut.rows),
                   .byte_charge = std::move(cut.charge),
                   .work_guard = std::move(cut.work_guard),
                   .storage = cut.storage};
  cut.rows = {};
  // A moved-from optional still holds a value, so it is emptied explicitly.
  cut.work_guard.reset();
  cut.guard_attached = false;
  return batch;
}

}  // namespace nolt_server::ingest
