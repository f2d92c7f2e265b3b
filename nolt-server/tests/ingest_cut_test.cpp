// Cuts: row storage growth, the byte estimate and its charge on the shared budget.
#include <gtest/gtest.h>

#include "common/async/tests/test_loop.h"
#include "nolt-server/src/ingest/cut.h"

namespace nolt_server::ingest {
namespace {

// Size of one row inside the vector, without any heap memory its strings own. The estimates below
// are the vector's capacity times this plus the heap bytes, so a cut with one row in four reserved
// slots already costs 4 * kSlot.
constexpr uint64_t kSlot = sizeof(MetricRow);

// The one-character defaults fit in std::string's inline buffer and add no heap bytes. A test that
// wants heap cost passes a long name or sets text_data.
MetricRow row(std::string name = "m") {
  return MetricRow{.project_id = "p", .run_id = "r", .metric_name = std::move(name), .value = 1.0f};
}

TEST(Cut, FirstRowReservesFourSlotsAndChargesThem) {
  auto budget = std::make_shared<ingest::ByteBudget>(1 << 30);
  Cut cut;
  // False means the cut is not yet due for a flush. The null argument stands where another test
  // passes an activity tracker.
  EXPECT_FALSE(cut_push_row(cut, budget, nullptr, row()));
  EXPECT_EQ(cut.rows.capacity(), 4u);
  EXPECT_EQ(cut.estimate, 4 * kSlot) << "short strings live in the slot";
  EXPECT_EQ(budget->buffered(), cut.estimate);
}

TEST(Cut, GrowsByDoublingAndCountsHeapStrings) {
  auto budget = std::make_shared<ingest::ByteBudget>(1 << 30);
  Cut cut;
  std::string long_name(100, 'n');
  uint64_t strings = 0;
  std::vector<size_t> capacities;
  for (int i = 0; i < 9; ++i) {
    MetricRow r = row(long_name);
    // Measured on the row itself, because a copy need not have the capacity of long_name, and
    // before the move, which hands this very buffer to the cut. The extra byte is the terminating
    // null.
    strings += r.metric_name.capacity() + 1;
    cut_push_row(cut, budget, nullptr, std::move(r));
    capacities.push_back(cut.rows.capacity());
  }
  // The fifth row finds four slots full and doubles to 8, the ninth doubles to 16. The estimate
  // therefore charges 16 slots for nine rows, plus nine heap names.
  EXPECT_EQ(capacities, (std::vector<size_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
  EXPECT_EQ(cut.estimate, 16 * kSlot + strings);
  EXPECT_EQ(budget->buffered(), cut.estimate);
}

TEST(Cut, NextCutReservesExactlyThePreviousFlush) {
  auto budget = std::make_shared<ingest::ByteBudget>(1 << 30);
  Cut cut;
  for (int i = 0; i < 9999; ++i) EXPECT_FALSE(cut_push_row(cut, budget, nullptr, row()));
  EXPECT_TRUE(cut_push_row(cut, budget, nullptr, row())) << "the 10000th row makes it due";
  // Taking moves both rows and charge into the batch and resets the estimate, but the cut still
  // remembers how many rows it flushed, which sizes its next reservation.
  ingest::FlushBatch batch = cut_take(cut);
  EXPECT_EQ(batch.rows.size(), 10000u);
  EXPECT_TRUE(cut.empty());
  EXPECT_EQ(cut.estimate, 0u);
  EXPECT_EQ(budget->buffered(), batch.byte_charge.charged()) << "the charge moved with the rows";

  cut_push_row(cut, budget, nullptr, row());
  EXPECT_EQ(cut.rows.capacity(), 10000u) << "exact reserve, no rounding";
  EXPECT_EQ(cut.estimate, 10000 * kSlot);
  // Overwriting the batch destroys its charge, which returns those bytes to the budget. Until here
  // the budget held two charges, the batch's and the refilled cut's.
  batch = ingest::FlushBatch{};
  EXPECT_EQ(budget->buffered(), cut.estimate) << "the insert's charge came back";
}

// Reused storage must leave growth and estimate exactly as without it: only full storage is
// kept, and only an exact reservation of its size gets it.
TEST(Cut, ReusesFullStorageOnlyForAnExactReservation) {
  auto budget = std::make_shared<ingest::ByteBudget>(1 << 30);
  auto storage = std::make_shared<ingest::RowStorage>();
  Cut cut;
  cut.storage = storage;
  // Capacities run 4, 8, 16 up to 8192 and then 16384, so 10000 rows leave 6384 slots unused and
  // this storage does not count as full.
  for (int i = 0; i < 10000; ++i) cut_push_row(cut, budget, nullptr, row());
  ingest::FlushBatch first = cut_take(cut);
  EXPECT_EQ(first.storage, storage);
  EXPECT_EQ(first.rows.capacity(), 16384u) << "doubling from 4, as without reuse";
  storage->give_back(std::move(first.rows));
  EXPECT_EQ(storage->kept(), 0u) << "storage larger than its rows is not kept";

  cut_push_row(cut, budget, nullptr, row());
  EXPECT_EQ(cut.rows.capacity(), 10000u);
  // Starts at 1 because the push above was the first row. The 10000th row then fills the exact
  // reservation, which makes this storage fit to be kept.
  for (int i = 1; i < 10000; ++i) cut_push_row(cut, budget, nullptr, row());
  ingest::FlushBatch second = cut_take(cut);
  // Noted before the rows are moved away. It is only compared later, to prove by address that the
  // same memory came back.
  const MetricRow* slots = second.rows.data();
  storage->give_back(std::move(second.rows));
  EXPECT_EQ(storage->kept(), 1u);

  // This cut has flushed nothing, so it asks for 4 slots and leaves the kept storage of 10000
  // alone, although both share the same RowStorage.
  Cut other;
  other.storage = storage;
  cut_push_row(other, budget, nullptr, row());
  EXPECT_EQ(other.rows.capacity(), 4u) << "a new cut still starts at 4 rows";
  EXPECT_EQ(storage->kept(), 1u);

  cut_push_row(cut, budget, nullptr, row("again"));
  EXPECT_EQ(cut.rows.data(), slots) << "the kept storage is reused";
  EXPECT_EQ(cut.rows.capacity(), 10000u);
  EXPECT_EQ(cut.rows.size(), 1u);
  EXPECT_EQ(cut.rows[0].metric_name, "again");
  EXPECT_EQ(cut.estimate, 10000 * kSlot) << "estimated from the capacity";
  EXPECT_EQ(storage->kept(), 0u);
}

TEST(RowStorage, KeepsAtMostItsByteLimit) {
  ingest::RowStorage storage;
  // Each vector takes half the limit, rounded down to whole rows, so two fit together and the
  // third is turned away.
  const std::size_t rows = ingest::RowStorage::kKeptBytes / sizeof(MetricRow) / 2;
  for (int i = 0; i < 3; ++i) {
    std::vector<MetricRow> full(rows);
    storage.give_back(std::move(full));
  }
  EXPECT_EQ(storage.kept(), 2u);
  EXPECT_EQ(storage.take(rows).capacity(), rows);
  EXPECT_EQ(storage.take(rows + 1).capacity(), 0u) << "no other size is handed out";
}

TEST(RowStorage, StorageIdleLongerThanTheQuietPeriodIsFreed) {
  using std::chrono::seconds;
  // A clock moved by hand makes the idle times exact without sleeping.
  auto clock = std::make_shared<nolt::async::ManualClock>();
  ingest::RowStorage storage(clock);
  // A quarter of the limit each, so four would fit if rounding allowed. The sizes differ by a row
  // or more so that take() can pick out one vector by its capacity.
  const std::size_t rows = ingest::RowStorage::kKeptBytes / sizeof(MetricRow) / 4;
  storage.give_back(std::vector<MetricRow>(rows));
  clock->advance(seconds(20));
  std::vector<MetricRow> newer(rows + 1);
  const MetricRow* newer_slots = newer.data();
  storage.give_back(std::move(newer));
  storage.give_back(std::vector<MetricRow>(rows + 2));

  // The clock is now at 30 s: the first vector has been idle for 30 s, the two later ones for 10
  // s.
  clock->advance(seconds(10));
  EXPECT_EQ(storage.release_idle(seconds(31)), 0u) << "none has been idle that long";
  EXPECT_EQ(storage.release_idle(seconds(30)), 1u) << "idle exactly the period";
  EXPECT_EQ(storage.kept(), 2u);
  EXPECT_EQ(storage.take(rows).capacity(), 0u) << "the freed storage is gone";
  EXPECT_EQ(storage.take(rows + 1).data(), newer_slots);

  // The freed storage no longer counts against the limit: with it, the last would not fit.
  storage.give_back(std::vector<MetricRow>(rows + 3));
  // Kept are now the sizes rows + 2, rows + 3 and rows + 4. Had the first vector still counted,
  // the sum would be 4 * rows + 9 rows, which is over the limit.
  storage.give_back(std::vector<MetricRow>(rows + 4));
  EXPECT_EQ(storage.kept(), 3u);
  EXPECT_EQ(storage.release_idle(seconds(0)), 3u);
  EXPECT_EQ(storage.kept(), 0u);
}

TEST(Cut, LargeTextMakesItDueByBytes) {
  auto budget = std::make_shared<ingest::ByteBudget>(1 << 30);
  Cut cut;
  MetricRow text = row();
  text.value.reset();
  // 8 MiB of text in a single row makes the cut due at once, long before the row count could.
  text.text_data = std::string(8388608, 'x');
  EXPECT_TRUE(cut_push_row(cut, budget, nullptr, std::move(text)));
}

TEST(Cut, DroppedCutGivesItsChargeBackAndEndsItsWork) {
  auto budget = std::make_shared<ingest::ByteBudget>(1 << 30);
  auto tracker = local::new_activity_tracker(true);
  {
    // The inner scope destroys the cut without cut_take(), so its destruction alone must return
    // the charge and end the work.
    Cut cut;
    cut_push_row(cut, budget, tracker, row());
    EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 1u);
    EXPECT_GT(budget->buffered(), 0u);
  }
  EXPECT_EQ(budget->buffered(), 0u);
  EXPECT_EQ(tracker->activity_snapshot().in_flight_work, 0u);
}

TEST(ByteBudget, WaitersWakeWhenAChargeComesBack) {
  nolt::testing::TestLoop loop;
  auto budget = std::make_shared<ingest::ByteBudget>(100);
  ingest::ByteCharge charge(budget);
  // Raising a charge past the limit of 100 succeeds and does not block. It is
  // wait_for_byte_budget() that holds callers back while the budget is exceeded.
  charge.raise_to(150);
  auto first = loop.spawn(budget->wait_for_byte_budget());
  auto second = loop.spawn(budget->wait_for_byte_budget());
  // Both waits must be parked before the release, or they would pass without testing the wake-up.
  loop.settle();
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  charge.release();
  loop.settle();
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(second.finished()) << "every waiter wakes, not one";
  EXPECT_TRUE(loop.outcome(loop.spawn(budget->wait_for_byte_budget())));
}

}  // namespace
}  // namespace nolt_server::ingest
