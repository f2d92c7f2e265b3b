// Series lookups against the ClickHouse stand-in: single flight with a read held at the stand-in,
// sharing of results ("running", "retained", "published"), detached refreshes that outlive a
// cancelled lookup or pass their deadline on a manual clock, inline refreshes without a permit,
// and incremental refreshes.
#include "nolt-server/src/caches/series_lookup.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "nolt-server/tests/standin_client.h"

namespace nolt_server {
namespace {

using namespace std::chrono_literals;
using clickhouse::MetricRow;
using LookupResult = std::expected<caches::CachedSeriesPtr, DetachedRefreshError>;

// The manual clock starts here, and the tests give insertion times as offsets back from it.
constexpr int64_t kNowMs = 1'700'000'000'000;

// Identity fields are constant, so only step, tag and value tell rows apart. The timestamp follows
// the step (step 2 gives 1002), so a second row with the same step and tag repeats the point with
// another value, which is how a rewrite is made below.
MetricRow numeric(int64_t step, float value, std::string tag = "") {
  MetricRow row;
  row.project_id = "p";
  row.run_id = "r";
  row.metric_name = "loss";
  row.tag = std::move(tag);
  row.step = step;
  row.timestamp_ms = 1000 + step;
  row.value = value;
  return row;
}

// Lends each stored permit once, from the back. With an empty list it returns nullopt, which makes
// the lookup refresh inline instead of detached.
struct TestLender final : caches::RefreshPermitLender {
  std::vector<nolt::async::Permit> permits;
  std::optional<nolt::async::Permit> lend_refresh_permit() override {
    if (permits.empty()) return std::nullopt;
    // Moved out before pop_back, which destroys the element in the vector.
    nolt::async::Permit p = std::move(permits.back());
    permits.pop_back();
    return p;
  }
};

// Fixture for lookups of one key. A test drives time through clock_ and reads results through
// registry_; both are new for each test, so counters start at zero.
class SeriesLookupTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    create_schema();
    if (HasFatalFailure()) return;
    // The cache shares clock_, so entries age only when a test advances it.
    store_->series_cache = std::make_shared<caches::SeriesCache>(1 << 20, clock_, registry_);
    read_lock_ = nolt::async::RwLock::create();
    // try_lock_shared is dereferenced unchecked because the lock was created one line above and
    // has no other holder. The guard sits in a shared_ptr so that its use count shows whether a
    // refresh still keeps a copy.
    read_handle_ = std::make_shared<nolt::async::SharedGuard>(*read_lock_->try_lock_shared());
  }
  void TearDown() override {
    // Destroying a joinable std::thread terminates the process, so the worker is stopped and
    // joined before the members go away.
    if (worker_.joinable()) {
      work_.reset();
      io_.stop();
      worker_.join();
    }
  }

  // From here on io_ runs on its own thread, so the test can wait on the stand-in.
  void run_in_background() {
    // The work guard keeps run() from returning while no lookup is pending.
    work_.emplace(io_.get_executor());
    io_in_background_ = true;
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this.
    io_.restart();
    worker_ = std::thread([this] { io_.run(); });
  }
  // A thrown exception, such as a cancellation, comes out of the future's get(), while a refresh
  // error arrives as the expected's error. The lender is passed by reference and must outlive the
  // lookup.
  std::future<LookupResult> start_lookup(caches::RefreshPermitLender& lender,
                                         boost::asio::cancellation_slot slot = {}) {
    return boost::asio::co_spawn(
        io_, lookup_series(store_, key_, lender, read_handle_),
        boost::asio::bind_cancellation_slot(slot, boost::asio::use_future));
  }
  // Lends one permit of `sem` and starts a lookup whose full read the stand-in holds; back once
  // that read has arrived.
  std::future<LookupResult> start_held_lookup(TestLender& lender,
                                              const std::shared_ptr<nolt::async::Semaphore>& sem,
                                              boost::asio::cancellation_slot slot = {}) {
    // Needs run_in_background() first, because wait_held blocks this thread and io_ must progress
    // elsewhere. The hold is also installed before the lookup starts, or the read could pass
    // before it took effect.
    lender.permits.push_back(permit(sem));
    hold("FROM vadr2.metrics FINAL");
    auto lookup = start_lookup(lender, slot);
    wait_held(1);
    return lookup;
  }
  LookupResult lookup(caches::RefreshPermitLender& lender) {
    return run(lookup_series(store_, key_, lender, read_handle_));
  }
  void hold(std::string match) {
    nlohmann::json fault = {{"match", std::move(match)}, {"action", "hold"}};
    ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
  }
  void wait_held(int count) {
    auto held = standin_->control("GET", fmt::format("held?count={}&timeout_ms=20000", count));
    // An ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_TRUE(nlohmann::json::parse(*held)["reached"].get<bool>()) << *held;
  }
  void release() {
    // The fault goes first, so that a read arriving after the release is not held again.
    ASSERT_TRUE(standin_->control("DELETE", "faults"));
    ASSERT_TRUE(standin_->control("POST", "release", "{}"));
  }
  // Acquiring is a coroutine, so it goes through run(). The lambda takes sem by value, which keeps
  // the semaphore alive in the coroutine frame.
  nolt::async::Permit permit(const std::shared_ptr<nolt::async::Semaphore>& sem) {
    auto take = [](std::shared_ptr<nolt::async::Semaphore> sem)
        -> boost::asio::awaitable<std::optional<nolt::async::Permit>> {
      auto p = co_await sem->acquire(1);
      if (!p) co_return std::nullopt;
      co_return std::move(*p);
    };
    return std::move(*run(take(sem)));
  }
  uint64_t count(std::string_view name, std::string_view label, std::string_view value) {
    return registry_.counter(name, {{label, value}}).value();
  }
  uint64_t lookups(std::string_view result) {
    return count("vadr2_series_cache_lookups_total", "result", result);
  }
  uint64_t shared(std::string_view source) {
    return count("vadr2_series_refresh_shared_total", "source", source);
  }
  uint64_t detached(std::string_view outcome) {
    return count("vadr2_series_refresh_detached_total", "outcome", outcome);
  }
  size_t full_reads() { return logged("FROM vadr2.metrics FINAL"); }
  size_t incremental_reads() { return logged("inserted_at > fromUnixTimestamp64Milli"); }

  std::shared_ptr<nolt::async::ManualClock> clock_ =
      std::make_shared<nolt::async::ManualClock>(kNowMs);
  nolt::metrics::Registry registry_;
  caches::SeriesKey key_{"p", "r", "loss"};
  std::shared_ptr<nolt::async::RwLock> read_lock_;
  std::shared_ptr<nolt::async::SharedGuard> read_handle_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread worker_;
};

TEST_F(SeriesLookupTest, ConcurrentMissesReadOnceAndShare) {
  for (bool cache_on : {true, false}) {
    SCOPED_TRACE(cache_on ? "cache on: retained" : "cache off: published");
    store_->series_cache_enabled = cache_on;
    // A new cache for each round, so the second cannot find the first round's entry.
    store_->series_cache = std::make_shared<caches::SeriesCache>(1 << 20, clock_, registry_);
    insert_at({numeric(1, 0.5f), numeric(2, 0.25f, "eval")}, kNowMs - 60'000);
    // The registry spans both rounds, so the checks below compare differences.
    uint64_t retained = shared("retained"), published = shared("published");
    uint64_t fresh = lookups("fresh"), miss = lookups("miss");
    ASSERT_TRUE(standin_->control("DELETE", "log"));
    if (!worker_.joinable()) run_in_background();
    auto sem = nolt::async::Semaphore::create(4);
    TestLender lender;
    // This lookup takes the lender's only permit and runs detached; the second finds the list
    // empty and has to share.
    auto first = start_held_lookup(lender, sem);
    auto second = start_lookup(lender);
    std::this_thread::sleep_for(50ms);  // the second lookup queues on the key's lock
    release();
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);  // the very same snapshot
    ASSERT_EQ((*a)->points.size(), 2u)
        << (*a).use_count() << " " << (*a)->version << " " << (*b)->points.size();
    EXPECT_EQ(full_reads(), 1u);
    EXPECT_EQ(lookups("miss") - miss, 1u);
    // The waiting lookup counts as fresh in both rounds, even with the cache off, because it is
    // handed the first one's result.
    EXPECT_EQ(lookups("fresh") - fresh, 1u);
    EXPECT_EQ(shared("retained") - retained, cache_on ? 1u : 0u);
    EXPECT_EQ(shared("published") - published, cache_on ? 0u : 1u);
    EXPECT_EQ(sem->available(), 4u);  // the detached refresh gave its permit back
    EXPECT_EQ(store_->series_refresh_locks->entries(), 0u);
    EXPECT_EQ(read_handle_.use_count(), 1);  // and the run's read handle
    // Leaves the next round only its own two rows.
    exec("TRUNCATE TABLE vadr2.metrics");
  }
  // Cache off, one after the other: each lookup a miss with its own full read.
  ASSERT_TRUE(standin_->control("DELETE", "log"));
  // The cache is still off from the last round and the table is empty, so both lookups must
  // succeed on no rows.
  TestLender none;
  uint64_t miss = lookups("miss");
  ASSERT_TRUE(lookup(none));
  ASSERT_TRUE(lookup(none));
  EXPECT_EQ(lookups("miss") - miss, 2u);
  EXPECT_EQ(full_reads(), 2u);
}

TEST_F(SeriesLookupTest, ACancelledLookupLeavesItsRefreshRunningForTheNext) {
  insert_at({numeric(1, 1.0f)}, kNowMs - 60'000);
  run_in_background();
  auto sem = nolt::async::Semaphore::create(1);
  TestLender lender;
  boost::asio::cancellation_signal cancel;
  auto first = start_held_lookup(lender, sem, cancel.slot());
  // Posted to io_ because a cancellation signal is not thread safe and must be emitted where the
  // lookup runs.
  boost::asio::post(io_, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(first.get(), boost::system::system_error);
  EXPECT_EQ(sem->available(), 0u);  // the refresh still holds its permit
  release();
  TestLender none;
  uint64_t running = shared("running");
  // With no permit to lend, this lookup can only join the refresh left behind or read inline; the
  // single full read below shows that it joined.
  auto second = lookup(none);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->points.size(), 1u);
  EXPECT_EQ(shared("running") - running, 1u);
  EXPECT_EQ(full_reads(), 1u);
  EXPECT_EQ(detached("ok"), 1u);
  EXPECT_EQ(sem->available(), 1u);
}

TEST_F(SeriesLookupTest, ADetachedRefreshEndsAfter300Seconds) {
  insert_at({numeric(1, 1.0f)}, kNowMs - 60'000);
  run_in_background();
  auto sem = nolt::async::Semaphore::create(1);
  TestLender lender;
  auto pending = start_held_lookup(lender, sem);
  while (clock_->sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The loop above waits until the refresh sleeps on the manual clock. Advancing earlier would
  // move its start: after 299s the deadline would fall at 599s instead of 300s.
  clock_->advance(299s);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // 299s plus 1s reaches the 300s limit exactly.
  clock_->advance(1s);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "detached series refresh exceeded 300s");
  EXPECT_EQ(detached("timeout"), 1u);
  EXPECT_EQ(sem->available(), 1u);
  release();
  // Errors are not cached: the next lookup reads again.
  TestLender none;
  auto again = lookup(none);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->points.size(), 1u);
}

TEST_F(SeriesLookupTest, WithoutAPermitTheRefreshRunsInlineAndErrorsComeBack) {
  insert_at({numeric(1, 1.0f)}, kNowMs - 60'000);
  TestLender none;
  auto got = lookup(none);
  ASSERT_TRUE(got);
  // An inline refresh records no detached outcome at all.
  EXPECT_EQ(detached("ok") + detached("error") + detached("timeout"), 0u);
  EXPECT_EQ(lookups("miss"), 1u);
  EXPECT_EQ(registry_.histogram("vadr2_series_refresh_wait_duration_seconds").count(), 1u);
  // Fresh: no lock, no wait observed.
  ASSERT_TRUE(lookup(none));
  EXPECT_EQ(lookups("fresh"), 1u);
  EXPECT_EQ(registry_.histogram("vadr2_series_refresh_wait_duration_seconds").count(), 1u);

  nlohmann::json fault = {{"match", "FROM vadr2.metrics"},
                          {"action", "error"},
                          {"code", 241},
                          {"message", "Memory limit exceeded"}};
  // The match leaves out FINAL, so it is not limited to full reads and also catches the stale
  // entry's refresh.
  ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
  // This makes the entry stale; without it the lookup would be fresh and never reach the fault.
  clock_->advance(250ms);
  auto failed = lookup(none);
  // A failed refresh returns its error rather than the stale snapshot.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Memory limit exceeded"), std::string::npos);
  EXPECT_EQ(lookups("stale"), 1u);
}

TEST_F(SeriesLookupTest, StaleEntriesRefreshIncrementally) {
  insert_at({numeric(1, 1.0f), numeric(2, 2.0f)}, kNowMs - 60'000);
  TestLender none;
  auto first = lookup(none);
  ASSERT_TRUE(first);
  // Drops the first lookup's full read from the counts, so full_reads() stays 0 until the rewrite.
  ASSERT_TRUE(standin_->control("DELETE", "log"));

  // Nothing new: revalidated by one incremental read, same version.
  clock_->advance(250ms);
  auto same = lookup(none);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->version, (*first)->version);
  EXPECT_EQ(incremental_reads(), 1u);
  EXPECT_EQ(full_reads(), 0u);

  // A newer point: appended, same version.
  insert_at({numeric(3, 3.0f)}, kNowMs - 50'000);
  clock_->advance(250ms);
  auto grown = lookup(none);
  ASSERT_TRUE(grown);
  EXPECT_EQ((*grown)->points.size(), 3u);
  EXPECT_EQ((*grown)->version, (*first)->version);
  EXPECT_EQ(full_reads(), 0u);

  // A rewritten value: one rewrite, then a full read with origin 1 and a new version.
  insert_at({numeric(2, 9.0f)}, kNowMs - 40'000);
  clock_->advance(250ms);
  auto rewritten = lookup(none);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(registry_.counter("vadr2_series_cache_rewrites_total").value(), 1u);
  EXPECT_EQ((*rewritten)->origin, 1);
  EXPECT_NE((*rewritten)->version, (*first)->version);
  // Index 1 is step 2: the points are now 1.0, 9.0 and 3.0 for steps 1 to 3.
  EXPECT_EQ((*rewritten)->points[1].value, 9.0f);
  EXPECT_EQ(full_reads(), 1u);
}

}  // namespace
}  // namespace nolt_server
