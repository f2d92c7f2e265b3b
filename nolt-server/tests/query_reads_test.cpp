// The read RPCs behind the run read gate, against PostgreSQL and the ClickHouse stand-in: the
// gate as a table of run states, ListMetrics and ListRunSetMetrics, QueryCdnKeys with its
// precedence of versioned points, QueryTextWindow's validation and answers, and an exclusive run
// lock that waits for a read held at the stand-in.
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/query/cdn_keys.h"
#include "nolt-server/src/query/metric_lists.h"
#include "nolt-server/src/query/text_window.h"
#include "nolt-server/tests/pg_support.h"
#include "nolt-server/tests/run_reads_support.h"
#include "nolt-server/tests/standin_client.h"

namespace nolt_server::query {
namespace {

using namespace std::chrono_literals;
using nolt::StatusCode;
using testing::kNow;

class QueryReadsTest : public testing::RunReadsTest {
 protected:
  void SetUp() override {
    RunReadsTest::SetUp();
    // A fatal assertion inside a called function returns from that function alone, so SetUp has to
    // check before it goes on with a half-built fixture.
    if (HasFatalFailure()) return;
    run("INSERT INTO projects (project_id) VALUES ('p')");
    std::shared_ptr<clickhouse::ClickHouseStore> store;
    testing::start_standin_store_with_schema(io_, standin_, store);
    if (HasFatalFailure()) return;
    // Set last, after the schema exists, so the tests never see a store without its tables.
    stores_.store = std::move(store);
  }
  void TearDown() override {
    // Runs for tests that started the worker, also after an assertion ended one early. The guard
    // is dropped and io_ stopped before the join, since run() would otherwise not return;
    // destroying a joinable thread would end the process. The base teardown comes after it, when
    // nothing uses io_ from another thread.
    if (worker_.joinable()) {
      work_.reset();
      io_.stop();
      worker_.join();
    }
    RunReadsTest::TearDown();
  }

  // Times are in milliseconds. Leaving both out makes an active run.
  void add_run(const std::string& run_id, std::optional<int64_t> deleted_at_ms = {},
               std::optional<int64_t> purging_at_ms = {}) {
    insert_run_row("p", run_id, deleted_at_ms, purging_at_ms);
  }
  // The type is stored as given, which lets a test insert a name that is not an exact kind.
  void add_metric(const std::string& run_id, const std::string& name, const std::string& type) {
    run(fmt::format("INSERT INTO run_metrics VALUES ('p', '{}', '{}', '{}')", run_id, name, type));
  }
  void ch(std::string sql) {
    auto done = block_on(stores_.store->client.query(std::move(sql)));
    ASSERT_TRUE(done) << done.error().to_string();
  }

  nolt::StatusResult<nolt::ListMetricsResponse> metrics(std::string project, std::string run_id) {
    nolt::ListMetricsRequest r;
    r.set_project_id(std::move(project));
    r.set_run_id(std::move(run_id));
    return block_on(list_metrics(stores_, std::move(r)));
  }
  // Run ids keep their order and repeats, so a test can check how the RPC treats both.
  nolt::StatusResult<nolt::ListMetricsResponse> set_metrics(std::vector<std::string> runs) {
    nolt::ListRunSetMetricsRequest r;
    r.set_project_id("p");
    for (auto& id : runs) r.add_run_ids(std::move(id));
    return block_on(list_run_set_metrics(stores_, std::move(r)));
  }
  // Flattens the answer to name and kind pairs in response order, so comparing them also checks
  // the sorting.
  static std::vector<std::pair<std::string, int>> listed(const nolt::ListMetricsResponse& r) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& m : r.metrics()) out.emplace_back(m.metric_name(), m.metric_type());
    return out;
  }
  nolt::QueryCdnKeysRequest cdn_request(std::vector<std::pair<std::string, std::string>> refs) {
    nolt::QueryCdnKeysRequest r;
    for (auto& [run_id, metric] : refs) {
      auto* ref = r.add_refs();
      ref->set_project_id("p");
      ref->set_run_id(run_id);
      ref->set_metric_name(metric);
    }
    return r;
  }
  // The window always addresses run p/a; tests for other runs overwrite the id. The search field
  // is set only when given, which keeps an absent search distinct from an empty one.
  nolt::QueryTextWindowRequest window(std::vector<std::string> names, uint64_t offset,
                                      uint32_t limit, std::optional<std::string> search = {}) {
    nolt::QueryTextWindowRequest r;
    r.set_project_id("p");
    r.set_run_id("a");
    for (auto& n : names) r.add_metric_names(std::move(n));
    r.set_line_offset(offset);
    r.set_line_limit(limit);
    if (search) r.set_search(*search);
    return r;
  }

  std::optional<nolt::testing::ClickHouseStandin> standin_;
  // Keeps io_.run() on the worker from returning while no coroutine is ready, as between two
  // co_spawn calls.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread worker_;
};

TEST_F(QueryReadsTest, TheGateAsATableOfStates) {
  // One day in milliseconds. A run deleted one day ago is still readable and one deleted eight
  // days ago is expired, so the retention limit lies between them.
  const int64_t day = 86'400'000;
  add_run("active");
  add_run("trashed", kNow - day);
  add_run("expired", kNow - 8 * day);
  // Deleted just one day ago, so age alone would let it through; the purging mark is what blocks
  // it.
  add_run("purging", kNow - day, kNow);
  // The run has a purged_runs row and no run row, and its answer reads the same as for a run that
  // never existed.
  run("INSERT INTO purged_runs (project_id, run_id) VALUES ('p', 'purged')");
  add_metric("trashed", "loss", "NUMERIC");
  struct Case {
    std::string run_id;
    StatusCode code;
    std::string message;
  };
  // The length arguments keep the embedded NUL: 7 bytes for the id, and 6 + 7 + 14 = 27 for the
  // message. PostgreSQL text cannot hold a NUL, yet the answer must be not_found with the id
  // intact, not a store failure.
  const Case cases[] = {
      {"active", StatusCode::ok, ""},
      {"trashed", StatusCode::ok, ""},
      {"expired", StatusCode::failed_precondition, "run p/expired is unavailable (Expired)"},
      {"purging", StatusCode::failed_precondition, "run p/purging is unavailable (Purging)"},
      {"purged", StatusCode::not_found, "run p/purged was not found"},
      {"missing", StatusCode::not_found, "run p/missing was not found"},
      {std::string("act\0ive", 7), StatusCode::not_found,
       std::string("run p/act\0ive was not found", 27)},
      {"", StatusCode::not_found, "run p/ was not found"},
      {std::string(300, 'x'), StatusCode::not_found,
       "run p/" + std::string(300, 'x') + " was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id);
    auto got = metrics("p", c.run_id);
    if (c.code == StatusCode::ok) {
      ASSERT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // Being let through the gate is not enough: a trashed run must still list its metrics.
  EXPECT_EQ(listed(*metrics("p", "trashed")),
            (std::vector<std::pair<std::string, int>>{{"loss", nolt::NUMERIC}}));
  // The first blocking run in key order, whatever the request order.
  auto first = set_metrics({"zz-missing", "active", "b-missing"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "run p/b-missing was not found");
}

TEST_F(QueryReadsTest, MetricListsKeepTheirOrderAndRankKinds) {
  add_run("a");
  add_run("b");
  add_run("empty");
  add_metric("a", "loss", "NUMERIC");
  add_metric("a", "samples", "CDN");
  add_metric("a", "log", "TEXT_STREAM");
  add_metric("a", "acc", "NUMERIC");
  // "acc" is numeric in run a and a text stream in run b. The merged list has to choose one kind
  // for the name, and the text stream wins.
  add_metric("b", "acc", "TEXT_STREAM");
  add_metric("b", "odd", "numeric");  // not an exact name: CDN
  using L = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(listed(*metrics("p", "a")), (L{{"acc", nolt::NUMERIC},
                                           {"log", nolt::TEXT_STREAM},
                                           {"loss", nolt::NUMERIC},
                                           {"samples", nolt::CDN}}));
  EXPECT_TRUE(listed(*metrics("p", "empty")).empty());
  // Run a is named twice, yet its metrics appear once. The names of both runs are merged and
  // sorted: acc, log, loss, odd, samples.
  EXPECT_EQ(listed(*set_metrics({"a", "b", "a"})), (L{{"acc", nolt::TEXT_STREAM},
                                                      {"log", nolt::TEXT_STREAM},
                                                      {"loss", nolt::NUMERIC},
                                                      {"odd", nolt::CDN},
                                                      {"samples", nolt::CDN}}));
  // No runs: an empty answer before the gate, even for a project that does not exist.
  nolt::ListRunSetMetricsRequest none;
  none.set_project_id("nowhere");
  auto empty = block_on(list_run_set_metrics(stores_, none));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->metrics_size(), 0);
  // A store failure is INTERNAL, named after the method.
  run("ALTER TABLE run_metrics RENAME TO run_metrics_gone");
  // The gate still passes because the run row is intact; the failure comes from reading the
  // renamed table.
  auto failed = metrics("p", "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::internal);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the store, so it
  // is not compared.
  EXPECT_EQ(failed.error().message.rfind("ListMetrics failed: ", 0), 0u) << failed.error().message;
}

TEST_F(QueryReadsTest, CdnKeysPreferVersionedThenNewer) {
  add_run("a");
  // Writes a plain point with an explicit inserted_at, which decides between plain points of one
  // step. The point's own timestamp is 1 throughout and so cannot break a tie.
  auto plain = [&](std::string metric, std::string tag, int64_t step, std::string key,
                   int64_t at_ms) {
    ch(fmt::format(
        "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, timestamp_ms, "
        "cdn_key, inserted_at) VALUES ('p', 'a', '{}', '{}', {}, 1, {}, "
        "fromUnixTimestamp64Milli({}))",
        metric, tag, step, clickhouse::quote_string(key), at_ms));
  };
  // Writes a versioned point to the separate rich_metrics table, where mutation_version does the
  // ranking.
  auto versioned = [&](std::string metric, int64_t step, std::string key, uint64_t version) {
    ch(fmt::format(
        "INSERT INTO vadr2.rich_metrics (project_id, run_id, metric_name, tag, step, "
        "timestamp_ms, cdn_key, mutation_version) VALUES ('p', 'a', '{}', '', {}, 1, '{}', {})",
        metric, step, key, version));
  };
  // Step 1 has plain keys A and A2 and a versioned B, and B wins. Step 2 has versions 3 and 7, and
  // 7 wins. Step 3 has plain keys alone, so the one inserted 5 ms later wins.
  plain("img", "", 1, "A", kNow);
  versioned("img", 1, "B", 5);
  plain("img", "", 1, "A2", kNow + 10);  // later plain: still B
  versioned("img", 2, "v3", 3);
  versioned("img", 2, "v7", 7);
  plain("img", "", 3, "old", kNow);
  plain("img", "", 3, "new", kNow + 5);
  // Two tags share step 1 and both keys must survive: precedence is settled within a tag, not
  // across the step.
  plain("pair", "left", 1, "L", kNow);
  plain("pair", "right", 1, "R", kNow);
  ch("INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, timestamp_ms, value)"
     " VALUES ('p', 'a', 'loss', '', 1, 1, 0.5)");
  // The repeated "img" ref checks that the answer has one series per ref, in request order, so a
  // caller can match them by index.
  auto request = cdn_request({{"a", "img"}, {"a", "loss"}, {"a", "pair"}, {"a", "img"}});
  auto got = block_on(query_cdn_keys(stores_, request));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->series_size(), 4);
  // Sorts before comparing, so the order of entries is not part of the expectation. got is
  // captured by reference, so the same lambda reads the later answers too.
  auto entries = [&](int i) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& e : got->series(i).entries()) out.emplace_back(e.step(), e.cdn_key());
    std::sort(out.begin(), out.end());
    return out;
  };
  using E = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(entries(0), (E{{1, "B"}, {2, "v7"}, {3, "new"}}));
  EXPECT_EQ(entries(1), E{});  // a numeric metric holds no keys, not empty ones
  EXPECT_EQ(entries(2), (E{{1, "L"}, {1, "R"}}));
  EXPECT_EQ(entries(3), entries(0));
  EXPECT_EQ(got->series(1).metric_name(), "loss");

  // Both bounds are inclusive: 2 to 2 keeps step 2 and drops steps 1 and 3.
  request.set_step_min(2);
  request.set_step_max(2);
  got = block_on(query_cdn_keys(stores_, request));
  ASSERT_TRUE(got);
  EXPECT_EQ(entries(0), (E{{2, "v7"}}));
  request.set_step_min(3);  // above step_max: nothing
  got = block_on(query_cdn_keys(stores_, request));
  ASSERT_TRUE(got);
  EXPECT_EQ(entries(0), E{});

  // No refs: empty before the gate, whatever the bounds. An expired run: refused, nothing read.
  nolt::QueryCdnKeysRequest none;
  none.set_step_min(5);
  none.set_step_max(1);
  EXPECT_EQ(block_on(query_cdn_keys(stores_, none))->series_size(), 0);
  add_run("old", kNow - 8 * 86'400'000LL);
  auto refused = block_on(query_cdn_keys(stores_, cdn_request({{"old", "img"}})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::failed_precondition);
}

TEST_F(QueryReadsTest, AnExclusiveRunLockWaitsForAHeldCdnRead) {
  add_run("a");
  nlohmann::json fault = {{"match", "argMax(cdn_key"}, {"action", "hold"}};
  ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
  work_.emplace(io_.get_executor());
  // Earlier block_on calls may have left the context stopped, and run() on a stopped context
  // returns at once.
  io_.restart();
  worker_ = std::thread([this] { io_.run(); });
  auto read = boost::asio::co_spawn(io_, query_cdn_keys(stores_, cdn_request({{"a", "img"}})),
                                    boost::asio::use_future);
  auto held = standin_->control("GET", "held?count=1&timeout_ms=20000");
  ASSERT_TRUE(held && nlohmann::json::parse(*held)["reached"].get<bool>());
  // Atomic because the worker thread sets it while the test thread reads it.
  std::atomic<bool> locked{false};
  // The coroutine uses the lambda's captures after it suspends, so the lambda is a named local
  // that lives until writer.get() returns.
  auto exclusive = [&]() -> boost::asio::awaitable<int> {
    RunKey key{"p", "a"};
    auto guard = co_await stores_.locks->lock_run_exclusive(std::move(key));
    locked = true;
    co_return 0;
  };
  auto writer = boost::asio::co_spawn(io_, exclusive(), boost::asio::use_future);
  // Gives the writer time to take the lock if nothing stopped it. A slow machine cannot make the
  // check below fail, since a waiting writer leaves the flag false.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(locked.load());
  // The fault goes first, then the held statement is released, so no later match is caught again.
  ASSERT_TRUE(standin_->control("DELETE", "faults"));
  ASSERT_TRUE(standin_->control("POST", "release", "{}"));
  // The read finishes and gives up its lock, then writer.get() waits for the exclusive one, so the
  // last check needs no sleep.
  auto answer = read.get();
  ASSERT_TRUE(answer);
  writer.get();
  EXPECT_TRUE(locked.load());
}

// Two windows of a run whose index is missing: one index read, held at the stand-in, serves
// both; each non-fresh load counts its second lookup under the refresh lock.
TEST_F(QueryReadsTest, ConcurrentTextWindowsReadTheIndexOnce) {
  add_run("a");
  ch("INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, timestamp_ms, "
     "text_data) VALUES ('p', 'a', 'log', '', 1, 1, 'one\ntwo\n')");
  // The counters belong to a registry outside the fixture, so the test compares differences from
  // the values taken at its start.
  auto counter = [](std::string_view result) {
    return nolt::metrics::registry()
        .counter("vadr2_text_index_cache_lookups_total", {{"result", result}})
        .value();
  };
  uint64_t miss = counter("miss"), fresh = counter("fresh");
  nlohmann::json fault = {{"match", "countSubstrings"}, {"action", "hold"}};
  ASSERT_TRUE(standin_->control("POST", "faults", fault.dump()));
  // Empties the statement log, so the count at the end covers these two windows alone.
  ASSERT_TRUE(standin_->control("DELETE", "log"));
  work_.emplace(io_.get_executor());
  io_.restart();
  worker_ = std::thread([this] { io_.run(); });
  auto first = boost::asio::co_spawn(io_, read_text_window(stores_, window({"log"}, 0, 10)),
                                     boost::asio::use_future);
  auto held = standin_->control("GET", "held?count=1&timeout_ms=20000");
  ASSERT_TRUE(held && nlohmann::json::parse(*held)["reached"].get<bool>());
  auto second = boost::asio::co_spawn(io_, read_text_window(stores_, window({"log"}, 1, 10)),
                                      boost::asio::use_future);
  // The pause matters for the counts: if the second window looked up the index after the refresh,
  // it would find it fresh at once, giving 2 misses where 3 are expected.
  std::this_thread::sleep_for(100ms);  // the second window queues on the key's refresh lock
  ASSERT_TRUE(standin_->control("DELETE", "faults"));
  ASSERT_TRUE(standin_->control("POST", "release", "{}"));
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->lines_size(), 2);
  // Offset 1 of the lines "one" and "two" leaves "two", so the second window used the index the
  // first one built.
  ASSERT_EQ(b->lines_size(), 1);
  EXPECT_EQ(b->lines(0).text(), "two");
  EXPECT_EQ(testing::logged_statements(*standin_, "countSubstrings"), 1u);
  EXPECT_EQ(counter("miss") - miss, 3u);  // both before the lock, the first again under it
  EXPECT_EQ(counter("fresh") - fresh, 1u);
}

TEST_F(QueryReadsTest, TextWindowsValidateBeforeTheGateAndAnswerAfterIt) {
  add_run("a");
  // Text chunks are joined across steps: "ab" has no newline, so it continues into step 2's "c".
  // The escapes are doubled for C++ and decoded by ClickHouse.
  ch("INSERT INTO vadr2.metrics (project_id, run_id, metric_name, tag, step, timestamp_ms, "
     "text_data) VALUES ('p', 'a', 'log', '', 1, 1, 'ab'), ('p', 'a', 'log', '', 2, 1, "
     "'c\\r\\nd\\n'), ('p', 'a', 'log', '', 3, 1, 'Loss fell\\nend')");
  struct Case {
    const char* name;
    nolt::QueryTextWindowRequest request;
    StatusCode code;
    std::string message;
  };
  // The gate would call an empty run id not found, so invalid_argument here shows that validation
  // comes first.
  auto bad_key = window({"log"}, 0, 1);
  bad_key.set_run_id("");
  auto unknown_run = window({"log"}, 0, 1);
  unknown_run.set_run_id("nope");
  const Case refusals[] = {
      {"empty run id", bad_key, StatusCode::invalid_argument, "project_id and run_id are required"},
      {"513-byte search", window({"log"}, 0, 1, std::string(513, 'a')),
       StatusCode::invalid_argument, "text search is limited to 512 bytes"},
      {"256 characters of 2 bytes",
       window({"log"}, 0, 1,
              [] {
                std::string s;
                // Makes 257 characters but 514 bytes, so a limit of 512 counted in characters
                // would let it pass.
                for (int i = 0; i < 257; ++i) s += "\xc3\xa9";
                return s;
              }()),
       StatusCode::invalid_argument, "text search is limited to 512 bytes"},
      {"an unknown run", unknown_run, StatusCode::not_found, "run p/nope was not found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto got = block_on(read_text_window(stores_, c.request));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
  auto lines = [](const nolt::QueryTextWindowResponse& r) {
    std::vector<std::tuple<uint64_t, int64_t, std::string>> out;
    for (const auto& l : r.lines()) out.emplace_back(l.line_index(), l.step(), l.text());
    return out;
  };
  using L = std::vector<std::tuple<uint64_t, int64_t, std::string>>;
  auto first = block_on(read_text_window(stores_, window({"log", "log"}, 0, 0)));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(lines(*first), (L{{0, 2, "abc"}}));  // limit 0 counts as 1
  EXPECT_EQ(first->total_lines(), 4u);
  EXPECT_EQ(first->first_step(), 1);
  // "end" has no closing newline and still counts as a line, which makes the total 4.
  auto all = block_on(read_text_window(stores_, window({"log"}, 1, 5000)));
  ASSERT_TRUE(all);
  EXPECT_EQ(lines(*all), (L{{1, 2, "d"}, {2, 3, "Loss fell"}, {3, 3, "end"}}));
  // Offset 4 is just past the last line: no lines come back, but the total stays at 4.
  auto past = block_on(read_text_window(stores_, window({"log"}, 4, 10)));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->lines_size(), 0);
  EXPECT_EQ(past->total_lines(), 4u);
  // The search ignores case. Line index and total count matches, so "Loss fell" moves from index 2
  // to 0 and the total is 1, while first_step stays that of the whole text.
  auto found = block_on(read_text_window(stores_, window({"log"}, 0, 10, std::string("LOSS"))));
  ASSERT_TRUE(found);
  EXPECT_EQ(lines(*found), (L{{0, 3, "Loss fell"}}));
  EXPECT_EQ(found->total_lines(), 1u);
  EXPECT_EQ(found->first_step(), 1);
  // A metric without text is no error, unlike an unknown run; neither is an empty list of names
  // below.
  auto unknown = block_on(read_text_window(stores_, window({"nothing"}, 0, 10)));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->total_lines(), 0u);
  auto no_names = block_on(read_text_window(stores_, window({}, 0, 10)));
  ASSERT_TRUE(no_names);
  EXPECT_EQ(no_names->total_lines(), 0u);
  // 256 names of 2048 bytes bind within the raised statement size.
  std::vector<std::string> many;
  // The four-digit prefix makes the names distinct, so removing repeats cannot shrink the list.
  // Together they come to 256 * 2048 = 524288 bytes.
  for (int i = 0; i < 256; ++i) many.push_back(fmt::format("{:04}", i) + std::string(2044, 'n'));
  auto wide = block_on(read_text_window(stores_, window(many, 0, 10)));
  ASSERT_TRUE(wide) << wide.error().message;
  // The search path is tried with the same names, since its statement has to carry them as well.
  auto wide_search = block_on(read_text_window(stores_, window(many, 0, 10, "x")));
  ASSERT_TRUE(wide_search) << wide_search.error().message;
}

}  // namespace
}  // namespace nolt_server::query
