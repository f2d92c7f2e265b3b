// ListTrash against PostgreSQL: paging 251 runs, ties in deleted_at across projects and
// ordinals, the filtered form, the validation table with its texts, cursors at the extremes of
// purge_at_ms, and the lifecycle barrier taken before validation (14 after 10 s).
#include "nolt-server/src/query/list_trash.h"

#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "nolt-server/tests/run_reads_support.h"

namespace nolt_server::query {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using nolt::StatusCode;
using testing::at_ms;
using testing::kDay;
using testing::kNow;
using testing::kWeek;

using Listed = std::vector<std::string>;  // "project/run" per record, in answer order

// Runs list_trash against the seeded database, with a barrier whose waits end by time only when a
// test advances the manual clock.
class ListTrashTest : public testing::RunReadsTest {
 protected:
  // Seeds a run created 900000 ms, or 15 minutes, before it was deleted, so creation always
  // precedes deletion.
  void trash(std::string project, std::string run_id, int64_t ordinal, int64_t deleted_ms) {
    seed({.project_id = std::move(project),
          .run_id = std::move(run_id),
          .ordinal = ordinal,
          .created = at_ms(deleted_ms - 900000),
          .deleted = at_ms(deleted_ms)});
  }

  nolt::StatusResult<nolt::ListTrashResponse> list(nolt::ListTrashRequest r) {
    return block_on(list_trash(stores_, *barrier_, std::move(r)));
  }
  // For requests that should be answered: a refusal is reported as a test failure, and the empty
  // response returned lets the caller go on without reading a missing value.
  nolt::ListTrashResponse listed(nolt::ListTrashRequest r) {
    auto answer = list(std::move(r));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(nolt::ListTrashResponse{});
  }
  // Without a cursor the `after` field stays unset, which asks for the first page.
  static nolt::ListTrashRequest page(uint32_t size, std::optional<nolt::TrashCursor> after = {}) {
    nolt::ListTrashRequest r;
    r.set_page_size(size);
    if (after) *r.mutable_after() = *after;
    return r;
  }
  static Listed names(const nolt::ListTrashResponse& answer) {
    Listed out;
    for (const auto& record : answer.runs()) {
      out.push_back(record.run().project_id() + "/" + record.run().run_id());
    }
    return out;
  }

  std::shared_ptr<nolt::async::ManualClock> clock_ = std::make_shared<nolt::async::ManualClock>();
  std::shared_ptr<lifecycle::LifecycleBarrier> barrier_ =
      std::make_shared<lifecycle::LifecycleBarrier>(clock_);
};

TEST_F(ListTrashTest, PagesOf250ThenOne) {
  // Run i is deleted i seconds after a fixed moment, so no two are tied and r251 is the newest.
  run("INSERT INTO projects (project_id) VALUES ('p');"
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at)"
      " SELECT 'p', 'r' || i, 'n', i, to_timestamp((1699000000000 + i * 1000)::BIGINT / 1000.0)"
      " FROM generate_series(1, 251) AS i");
  run("UPDATE global_seq SET version = 5");
  nolt::ListTrashResponse first = listed(page(1000));
  ASSERT_EQ(first.runs_size(), 250) << "page_size above 250 is 250";
  EXPECT_EQ(first.total_count(), 251u);
  EXPECT_EQ(first.global_version(), 5u);
  EXPECT_EQ(first.server_now_ms(), kNow);
  EXPECT_EQ(first.runs(0).run().run_id(), "r251") << "newest first";
  // The first page holds r251 down to r2, which is 250 rows. Its cursor names the last row
  // returned and not the first of the next page, and its purge time is r2's deletion time plus a
  // week.
  ASSERT_TRUE(first.has_next());
  EXPECT_EQ(first.next().run_id(), "r2");
  EXPECT_EQ(first.next().purge_at_ms(), 1699000000000 + 2000 + kWeek);

  nolt::ListTrashResponse second = listed(page(250, first.next()));
  EXPECT_EQ(names(second), Listed{"p/r1"});
  EXPECT_EQ(second.total_count(), 0u) << "counted on the first page only";
  EXPECT_FALSE(second.has_next());

  nolt::ListTrashResponse defaulted = listed(page(0));
  EXPECT_EQ(defaulted.runs_size(), 100) << "page_size 0 is 100";
  EXPECT_TRUE(defaulted.has_next());
}

TEST_F(ListTrashTest, TiesInDeletedAtPageInListingOrder) {
  constexpr int64_t kAt = kNow - 2 * kDay;
  trash("b", "b1", 1, kAt);
  trash("a", "a1", 1, kAt);
  trash("b", "b3", 3, kAt);
  trash("a", "a2", 2, kAt);
  trash("a", "old", 3, kAt - 1);
  trash("c", "new", 1, kAt + 1);
  trash("a", "expired", 4, kNow - kWeek);
  // Newest deletion first; within a tie, projects ascend and ordinals descend. So a2 precedes a1,
  // both precede project b, and b3 precedes b1.
  const Listed order{"c/new", "a/a2", "a/a1", "b/b3", "b/b1", "a/old", "a/expired"};

  Listed walked;
  std::optional<nolt::TrashCursor> after;
  // Seven rows at two a page take four pages; the bound of ten stops the walk if a cursor fails to
  // move on.
  for (int pages = 0; pages < 10; ++pages) {
    nolt::ListTrashResponse answer = listed(page(2, after));
    Listed got = names(answer);
    walked.insert(walked.end(), got.begin(), got.end());
    if (!answer.has_next()) break;
    after = answer.next();
  }
  EXPECT_EQ(walked, order) << "each cursor falls between equal deleted_at values";

  nolt::ListTrashResponse all = listed(page(10));
  EXPECT_EQ(names(all), order);
  const nolt::RunRecord& expired = all.runs(6);
  EXPECT_EQ(expired.state(), nolt::RUN_RECORD_STATE_EXPIRED) << "past retention, not yet purged";
  // Deleted exactly a week before the snapshot, so its purge time equals the present moment. This
  // pins the boundary: a run already counts as expired when the two are equal.
  EXPECT_EQ(expired.purge_at_ms(), kNow);
  EXPECT_EQ(all.runs(0).state(), nolt::RUN_RECORD_STATE_TRASHED);
  EXPECT_EQ(all.runs(0).deleted_at_ms(), kAt + 1);
  EXPECT_EQ(all.runs(0).run().status(), nolt::RUN_STATUS_CLASS_PRESUMED_DEAD)
      << "classed at the snapshot's clock";
}

TEST_F(ListTrashTest, CursorsAtTheExtremesOfPurgeAt) {
  trash("p", "r1", 1, kNow - kDay);
  trash("p", "r2", 2, kNow - 2 * kDay);
  struct Case {
    int64_t purge_at_ms;
    Listed rows;
  };
  // A purge time is the deletion time plus kWeek. Taking kWeek off min or min + kWeek - 1 falls
  // below the smallest int64, the second by just 1, and such cursors must give an empty page and
  // no error. At the other end, a cursor later than every run lists them all.
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), {"p/r1", "p/r2"}},
      {9'000'000'000'000'000 + kWeek, {"p/r1", "p/r2"}},
      {kNow - kDay + kWeek, {"p/r2"}},  // r1's own cursor
      {std::numeric_limits<int64_t>::min(), {}},
      {std::numeric_limits<int64_t>::min() + kWeek - 1, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purge_at_ms);
    nolt::TrashCursor cursor;
    cursor.set_purge_at_ms(c.purge_at_ms);
    // The rest of the cursor is r1's identity in every case, so the purge time alone decides the
    // rows.
    cursor.set_project_id("p");
    cursor.set_ordinal(1);
    cursor.set_run_id("r1");
    auto answer = list(page(10, cursor));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(names(*answer), c.rows);
    EXPECT_EQ(answer->total_count(), 0u);
  }
}

TEST_F(ListTrashTest, FilteredFormNamesRunsOfOneProject) {
  trash("p", "t1", 1, kNow - kDay);
  trash("p", "t2", 2, kNow - 2 * kDay);
  trash("q", "t1q", 1, kNow - kDay);
  seed({.run_id = "live", .ordinal = 3});

  // The page size of 1 does not limit the filtered form: two rows come back below.
  nolt::ListTrashRequest r = page(1);
  r.set_project_id("p");
  // Of the five names, "live" is not in the Trash, "t1q" belongs to project q and "never" does not
  // exist.
  for (const char* id : {"t1", "t2", "live", "t1q", "never"}) r.add_run_ids(id);
  r.mutable_after()->set_project_id("p");  // ignored, however it looks
  r.mutable_after()->set_run_id("");
  // In the unfiltered form this ordinal would be refused.
  r.mutable_after()->set_ordinal(uint64_t{1} << 63);
  nolt::ListTrashResponse answer = listed(r);
  Listed got = names(answer);
  // Sorted here so that the test does not depend on the order of a filtered answer.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Listed{"p/t1", "p/t2"}))
      << "only named runs of the project that are in the Trash";
  EXPECT_FALSE(answer.has_next());
  EXPECT_EQ(answer.total_count(), 0u);
  EXPECT_EQ(answer.server_now_ms(), kNow);
}

TEST_F(ListTrashTest, ValidationTable) {
  const std::string kFilterText = "filtered ListTrash requires project_id and 1..=1024 run_ids";
  // Appends a number to each id, so a 256-byte `id` becomes a run id of 257 bytes, one over the
  // limit.
  auto filtered = [](std::string project, int ids, std::string id = "r") {
    nolt::ListTrashRequest r;
    r.set_project_id(std::move(project));
    for (int i = 0; i < ids; ++i) r.add_run_ids(id + std::to_string(i));
    return r;
  };
  auto cursor = [](std::string project, std::string run_id, uint64_t ordinal) {
    nolt::ListTrashRequest r;
    r.mutable_after()->set_project_id(std::move(project));
    r.mutable_after()->set_run_id(std::move(run_id));
    r.mutable_after()->set_ordinal(ordinal);
    return r;
  };
  nolt::ListTrashRequest empty_id = filtered("p", 1);
  empty_id.add_run_ids("");
  struct Case {
    const char* name;
    nolt::ListTrashRequest request;
    std::string refusal;  // empty: answered
  };
  // Names may have up to 256 bytes, and an ordinal must fit a signed 64-bit integer, so 2^63 - 1
  // passes and 2^63 does not. Rows that break two rules at once fix the order of the checks: 1025
  // ids with an overlong project give the count's text. The explicit length in std::string("p\0",
  // 2) keeps the NUL, which a plain literal would lose.
  const Case cases[] = {
      {"1024 run ids", filtered("p", 1024), ""},
      {"1025 run ids", filtered("p", 1025), kFilterText},
      {"run ids without project", filtered("", 3), kFilterText},
      {"project without run ids", filtered("p", 0), kFilterText},
      {"overlong project", filtered(std::string(257, 'p'), 1), "invalid ListTrash identity"},
      {"project with NUL", filtered(std::string("p\0", 2), 1), "invalid ListTrash identity"},
      {"count checked before identity", filtered(std::string(257, 'p'), 1025), kFilterText},
      {"empty run id", empty_id, "invalid ListTrash identity"},
      {"overlong run id", filtered("p", 1, std::string(256, 'r')), "invalid ListTrash identity"},
      {"run id with NUL", filtered("p", 1, std::string("r\0", 2)), "invalid ListTrash identity"},
      {"cursor ordinal 2^63", cursor("p", "r", uint64_t{1} << 63), "invalid Trash cursor ordinal"},
      {"ordinal checked before identity", cursor("", "", uint64_t{1} << 63),
       "invalid Trash cursor ordinal"},
      {"cursor ordinal 2^63 - 1", cursor("p", "r", (uint64_t{1} << 63) - 1), ""},
      {"cursor without run id", cursor("p", "", 1), "invalid Trash cursor identity"},
      {"cursor without project", cursor("", "r", 1), "invalid Trash cursor identity"},
      {"cursor overlong", cursor("p", std::string(257, 'r'), 1), "invalid Trash cursor identity"},
      {"cursor with NUL", cursor(std::string("p\0", 2), "r", 1), "invalid Trash cursor identity"},
      {"cursor of 256 bytes", cursor(std::string(256, 'p'), "r", 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = list(c.request);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer) << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, StatusCode::invalid_argument);
    EXPECT_EQ(answer.error().message, c.refusal);
  }
}

TEST_F(ListTrashTest, PageSizes) {
  struct Case {
    uint32_t asked;
    uint64_t used;
  };
  // Zero means the default of 100, and larger sizes are cut to 250. 4000000000 is above the
  // largest signed 32-bit value, so it would turn negative if it passed through an int.
  for (Case c :
       {Case{0, 100}, Case{1, 1}, Case{250, 250}, Case{251, 250}, Case{4000000000u, 250}}) {
    // Builds the store request without running a query, so the size is checked before it reaches
    // the database.
    auto wanted = trash_snapshot_request(page(c.asked));
    ASSERT_TRUE(wanted);
    EXPECT_EQ(std::get<pg::TrashPageRequest>(*wanted).page_size, c.used) << c.asked;
  }
}

TEST_F(ListTrashTest, WaitsForTheBarrierBeforeValidating) {
  std::optional<nolt::async::SharedGuard> mutation;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        mutation.emplace(co_await barrier_->enter_mutation_barrier());
      },
      asio::detached);
  // One poll is enough, since nobody holds the barrier yet and the guard is granted at once.
  io_.poll();
  ASSERT_TRUE(mutation);

  // Starts a listing without waiting for it. `out` is borrowed and stays empty until the answer
  // arrives, so it has to outlive the coroutine.
  auto spawn_list = [&](nolt::ListTrashRequest r,
                        std::optional<nolt::StatusResult<nolt::ListTrashResponse>>& out) {
    asio::co_spawn(
        io_,
        [&, r = std::move(r)]() mutable -> asio::awaitable<void> {
          out = co_await list_trash(stores_, *barrier_, std::move(r));
        },
        asio::detached);
  };
  std::optional<nolt::StatusResult<nolt::ListTrashResponse>> timed_out, malformed;
  spawn_list(page(10), timed_out);
  // An io_context that has run out of ready work is stopped, and poll() does nothing until
  // restart() is called.
  io_.restart();
  io_.poll();
  clock_->advance(9s);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(timed_out) << "still waiting behind the mutation";
  // Completes the 10 s limit after the 9 s above.
  clock_->advance(1s);
  io_.restart();
  io_.poll();
  ASSERT_TRUE(timed_out);
  ASSERT_FALSE(*timed_out);
  EXPECT_EQ(timed_out->error().code, StatusCode::unavailable);
  EXPECT_EQ(timed_out->error().message, "Trash snapshot queue timed out");

  nolt::ListTrashRequest bad = page(10);
  bad.mutable_after()->set_ordinal(uint64_t{1} << 63);
  // The mutation guard is still held, so this second request has to queue as well.
  spawn_list(bad, malformed);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(malformed) << "a malformed request waits too";
  // From here the clock stands still, so the second request can end only by getting the barrier
  // and then being refused for its ordinal.
  mutation.reset();
  while (!malformed) {
    io_.restart();
    io_.run_one();
  }
  ASSERT_FALSE(*malformed);
  EXPECT_EQ(malformed->error().message, "invalid Trash cursor ordinal");
}

TEST_F(ListTrashTest, StoreFailure) {
  // The answer carries the global version, so without this table the snapshot query fails.
  run("DROP TABLE global_seq");
  auto answer = list(page(10));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, StatusCode::internal);
  // Only the prefix is compared, which leaves the detail after it free to vary.
  EXPECT_TRUE(answer.error().message.starts_with("ListTrash failed: ")) << answer.error().message;
}

}  // namespace
}  // namespace nolt_server::query
