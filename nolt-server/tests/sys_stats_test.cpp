// The statistics sampler's readers on fixture trees of /proc and /sys (cgroup v1, v2, none,
// malformed), the stat-file rule, the disk usage of a real directory, and the sampler's passes
// with a scripted outbox reader: values kept across failures, one warning per outage, one notice
// on recovery, every failure counted, the 5 s limit.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/async/notify.h"
#include "common/async/tests/test_loop.h"
#include "common/core/log.h"
#include "common/testing/temp_dir.h"
#include "nolt-server/src/sys_stats/cgroup.h"
#include "nolt-server/src/sys_stats/sampler.h"

namespace nolt_server::sys_stats {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

// Creates missing parent directories and truncates files that exist. A second call on the same
// root therefore replaces just the files it names and leaves the rest of the tree, which the tests
// use to change one reading between two passes.
void write_tree(const std::string& root, const Files& files) {
  for (const auto& [rel, text] : files) {
    std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
}

// Both roots lie under one temporary directory, so the results depend on the fixture and not on
// the control groups of the machine running the test.
SystemRoots roots_in(const std::string& dir) {
  return {dir + "/proc", dir + "/sys"};
}

// Where the cgroup line "0::/user.slice/app" leads. It has no leading slash because `write_tree`
// joins it to the root with operator/, and an absolute right side would replace the root.
const std::string kV2 = "sys/fs/cgroup/user.slice/app/";

TEST(CgroupReaders, FixtureTable) {
  struct Case {
    const char* name;
    Files files;
    // Usage and throttled time in seconds, periods, throttled periods, then the quota in CPUs,
    // with 0 for no quota. In v2 the times are microseconds: 2500000 gives 2.5, and the quota
    // "200000 100000" gives 2.0. In v1 they are nanoseconds: 3000000000 gives 3.0. "max", a v1
    // quota of -1 and a period of 0 all give 0.
    std::optional<CgroupCpuSample> cpu;
    // Bytes in use, the anon (v2) or rss (v1) figure, and the limit. A limit of 0 covers "max", a
    // missing limit file and the huge number in the first v1 case. A missing memory.stat leaves
    // just its figure at 0, while a missing or malformed usage file means no sample at all.
    std::optional<CgroupMemorySample> memory;
  } cases[] = {
      {"v2 with a quota",
       {{"proc/self/cgroup", "1:name=systemd:/x\n0::/user.slice/app\n"},
        {kV2 + "cpu.stat",
         "usage_usec 2500000\nuser_usec 1\nnr_periods 10\nnr_throttled 2\nthrottled_usec 500000\n"},
        {kV2 + "cpu.max", "200000 100000\n"},
        {kV2 + "memory.current", "1048576\n"},
        {kV2 + "memory.stat", "anon_thp 5\nanon 7\nfile 9\n"},
        {kV2 + "memory.max", "max\n"}},
       CgroupCpuSample{2.5, 0.5, 10, 2, 2.0},
       CgroupMemorySample{1048576, 7, 0}},
      {"v2 unlimited cpu, limited memory",
       {{"proc/self/cgroup", "0::/user.slice/app\r\n"},
        {kV2 + "cpu.stat", "usage_usec 1000000\n"},
        {kV2 + "cpu.max", "max 100000"},
        {kV2 + "memory.current", "+42"},
        {kV2 + "memory.max", "536870912"}},
       CgroupCpuSample{1.0, 0, 0, 0, 0},
       CgroupMemorySample{42, 0, 536870912}},
      {"v2 at the root, quota period zero",
       {{"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/cpu.stat", "usage_usec 3000000"},
        {"sys/fs/cgroup/cpu.max", "100000 0"}},
       CgroupCpuSample{3.0, 0, 0, 0, 0},
       std::nullopt},
      {"v1",
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.stat",
         "nr_periods 4\nnr_throttled 1\nthrottled_time 2000000000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpuacct.usage", "3000000000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "4096\n"},
        {"sys/fs/cgroup/memory/memory.stat", "cache 1\nrss 2048\n"},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       CgroupCpuSample{3.0, 2.0, 4, 1, 0},
       CgroupMemorySample{4096, 2048, 0}},
      {"v1 with a quota and an unreadable limit",
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.stat", "nr_periods 4"},
        {"sys/fs/cgroup/cpu,cpuacct/cpuacct.usage", "1000000000"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "10"}},
       CgroupCpuSample{1.0, 0, 4, 0, 1.5},
       CgroupMemorySample{10, 0, 0}},
      {"no control groups",
       {{"proc/self/cgroup", "1:name=systemd:/\n"}},
       std::nullopt,
       std::nullopt},
      {"a path climbing out",
       {{"proc/self/cgroup", "0::/user.slice/../etc\n"}},
       std::nullopt,
       std::nullopt},
      {"malformed files",
       {{"proc/self/cgroup", "0::/user.slice/app\n"},
        {kV2 + "memory.current", "12 MiB"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.stat", "nr_periods 1"},
        {"sys/fs/cgroup/cpu,cpuacct/cpuacct.usage", "-5"}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that no file of an earlier case, such as a v2 tree, can
    // answer for a later v1 one.
    nolt::testing::TempDir dir;
    write_tree(dir.path(), c.files);
    EXPECT_EQ(read_cgroup_cpu(roots_in(dir.path())), c.cpu) << c.name;
    EXPECT_EQ(read_cgroup_memory(roots_in(dir.path())), c.memory) << c.name;
  }
}

TEST(CgroupReaders, StatFileValueTakesTheFirstParsableLine) {
  // The key must match whole: "anon_thp" begins with "anon" but is passed over.
  EXPECT_EQ(stat_file_value("anon_thp 5\nanon 7", "anon"), 7u);
  // A matching line whose value does not parse is skipped, so the second line wins, and the third
  // is not reached.
  EXPECT_EQ(stat_file_value("anon x\nanon +8\nanon 9", "anon"), 8u);
  EXPECT_EQ(stat_file_value("anon -1", "anon"), std::nullopt);
  EXPECT_EQ(stat_file_value("anon  12 ", "anon"), 12u);
  // Extra spaces around the value are accepted, but a tab does not separate key and value.
  EXPECT_EQ(stat_file_value("anon\t3", "anon"), std::nullopt);
  // This is 2^64, one more than a uint64_t holds; overflow gives no value instead of wrapping to
  // 0.
  EXPECT_EQ(stat_file_value("anon 18446744073709551616", "anon"), std::nullopt);
  EXPECT_EQ(stat_file_value("", "anon"), std::nullopt);
  EXPECT_EQ(parse_signed("-1"), -1);
  // One sign is accepted, a second one is not.
  EXPECT_EQ(parse_signed("+-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned("++1"), std::nullopt);
}

TEST(CgroupReaders, FindsTheUnifiedDirectory) {
  nolt::testing::TempDir dir;
  write_tree(dir.path(), {{"proc/self/cgroup", "5:cpu:/a\n0::/a/b\n0::/c\n"}});
  // The line of hierarchy 0 is chosen over "5:cpu:/a", and the first of two such lines wins. The
  // directory itself was not created, so the answer comes from the text alone.
  EXPECT_EQ(find_cgroup_dir(roots_in(dir.path())), dir.path() + "/sys/fs/cgroup/a/b");
  write_tree(dir.path(), {{"proc/self/cgroup", "0::relative\n"}});
  EXPECT_EQ(find_cgroup_dir(roots_in(dir.path())), std::nullopt);
  // A "." component is refused even though it would not leave the tree; the table above covers
  // "..".
  write_tree(dir.path(), {{"proc/self/cgroup", "0::/a/./b\n"}});
  EXPECT_EQ(find_cgroup_dir(roots_in(dir.path())), std::nullopt);
  EXPECT_EQ(find_cgroup_dir(roots_in(dir.path() + "/missing")), std::nullopt);
}

TEST(DiskUsage, ReadsTheFilesystemOfADirectory) {
  nolt::testing::TempDir dir;
  auto usage = cdn_disk_usage(dir.path());
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->total_bytes, 0u);
  EXPECT_LE(usage->used_bytes, usage->total_bytes);
  EXPECT_FALSE(cdn_disk_usage(dir.path() + "/missing"));
  // The explicit length keeps the NUL byte inside the string; from the literal alone it would be
  // just "a".
  EXPECT_FALSE(cdn_disk_usage(std::string("a\0b", 3)));
}

// Runs the sampler on a test loop with a manual clock, so a pass happens when a test moves the
// time and settles the loop. The outbox answers come from `script_`; the cgroup files come from a
// temporary tree.
class Sampler : public ::testing::Test {
 protected:
  // Fill `script_` and write the tree before calling this: settling runs the first pass at once,
  // and the reader takes the front of the script without checking for an empty one.
  void start(std::optional<std::string> media_root) {
    auto s = std::make_shared<SysStatsSampler>();
    s->media_root = std::move(media_root);
    s->roots = roots_in(dir_.path());
    s->clock = clock_;
    s->metrics = &registry_;
    // The reader shares ownership of both objects instead of capturing the fixture, because these
    // members are destroyed before the loop, which may still hold the sampler.
    auto script = script_;
    auto never = never_;
    s->read_outbox = [script,
                      never]() -> asio::awaitable<nolt::Result<clickhouse::OutboxStatsRow>> {
      // The last entry is not removed, so it answers every later pass: {"ok"} succeeds however
      // often it is read.
      auto next = script->front();
      if (script->size() > 1) script->pop_front();
      // No test notifies this, so a hanging read ends by the sampler's time limit or by the abort
      // in `TearDown`.
      if (next == "hang") co_await never->wait();
      if (next == "fail") co_return nolt::fail("Code: 60. Table system.parts does not exist");
      co_return clickhouse::OutboxStatsRow{.rows = 5, .bytes = 600, .parts = 2};
    };
    handle_.emplace(loop_.spawn(sample_sys_stats(std::move(s))));
    loop_.settle();
  }
  void TearDown() override {
    if (handle_) handle_->abort();
    // An abort takes effect when the loop runs, so it is settled once more while the fixture's
    // members still exist.
    loop_.settle();
  }
  // One sampling interval: the advance makes the timer due, and settling then runs the pass as far
  // as it can go without more time.
  void tick() {
    clock_->advance(30s);
    loop_.settle();
  }
  double gauge(std::string_view n) { return registry_.gauge(n).value(); }
  size_t logged(std::string_view m) {
    size_t n = 0;
    for (const auto& e : capture_.events()) n += e.message == m;
    return n;
  }
  // Searches the rendered text, which tells a metric that was not published from one whose value
  // is 0.
  bool exported(std::string_view name) {
    return registry_.render().find(name) != std::string::npos;
  }

  nolt::log::ScopedCapture capture_;
  nolt::testing::TempDir dir_;
  // Before the loop: a sampler the loop destroys at its end still holds the registry.
  nolt::metrics::Registry registry_;
  nolt::testing::TestLoop loop_;
  std::shared_ptr<nolt::async::ManualClock> clock_ = std::make_shared<nolt::async::ManualClock>();
  std::shared_ptr<std::deque<std::string>> script_ = std::make_shared<std::deque<std::string>>();
  std::shared_ptr<nolt::async::Notify> never_ = std::make_shared<nolt::async::Notify>();
  std::optional<nolt::async::JoinHandle<void>> handle_;
};

// Compared with the logged message as a whole, so both texts must match the sampler's wording
// exactly.
constexpr std::string_view kFailed = "Failed to read ClickHouse metric-registry outbox stats";
constexpr std::string_view kRecovered = "ClickHouse metric-registry outbox stats recovered";

TEST_F(Sampler, ThreeFailedOutboxReadsThenASuccess) {
  *script_ = {"fail", "fail", "fail", "ok"};
  write_tree(dir_.path(), {{"proc/self/cgroup", "0::/\n"},
                           {"sys/fs/cgroup/cpu.stat", "usage_usec 1000000\nnr_periods 3\n"},
                           {"sys/fs/cgroup/memory.current", "64"}});
  start(std::nullopt);
  // Starting already made one pass, so the first failure is counted before any tick.
  EXPECT_EQ(registry_.counter("vadr2_registry_outbox_stats_errors_total").value(), 1u);
  // Until a read succeeds there is no row gauge at all, rather than one showing 0.
  EXPECT_FALSE(exported("vadr2_registry_outbox_rows"));
  EXPECT_EQ(registry_.counter("vadr2_cgroup_cpu_nr_periods_total").value(), 3u);
  EXPECT_EQ(gauge("vadr2_cgroup_memory_usage_bytes"), 64);
  // The period count falls from 3 to 1, as it would in a new control group; adding the readings up
  // would give 4.
  write_tree(dir_.path(), {{"sys/fs/cgroup/cpu.stat", "usage_usec 2000000\nnr_periods 1\n"}});
  tick();
  EXPECT_EQ(registry_.counter("vadr2_cgroup_cpu_nr_periods_total").value(), 1u)
      << "an absolute value, set as the kernel reports it";
  tick();
  EXPECT_EQ(registry_.counter("vadr2_registry_outbox_stats_errors_total").value(), 3u);
  // Three failures were counted, but just the first of the outage was logged.
  EXPECT_EQ(logged(kFailed), 1u);
  EXPECT_EQ(logged(kRecovered), 0u);
  for (const auto& e : capture_.events()) {
    if (e.message == kFailed) {
      EXPECT_EQ(e.field("error"), "Code: 60. Table system.parts does not exist");
    }
  }
  // The fourth pass reaches "ok", which ends the outage.
  tick();
  EXPECT_EQ(logged(kRecovered), 1u);
  EXPECT_EQ(gauge("vadr2_registry_outbox_rows"), 5);
  EXPECT_EQ(gauge("vadr2_registry_outbox_bytes"), 600);
  EXPECT_EQ(gauge("vadr2_registry_outbox_parts"), 2);
  EXPECT_EQ(registry_.counter("vadr2_registry_outbox_stats_errors_total").value(), 3u);
  EXPECT_FALSE(exported("vadr2_cdn_disk_used_bytes")) << "no media root, no disk gauges";
  // A second success in a row must not repeat the recovery notice.
  tick();
  EXPECT_EQ(logged(kRecovered), 1u);
}

TEST_F(Sampler, SlowOutboxReadTimesOutAfterFiveSeconds) {
  *script_ = {"ok", "hang", "ok"};
  start(std::nullopt);
  EXPECT_EQ(gauge("vadr2_registry_outbox_rows"), 5);
  tick();
  // The tick started the hanging read, so its limit is measured from there: 4999 ms is just short
  // of it, and the next millisecond reaches it.
  clock_->advance(4999ms);
  loop_.settle();
  EXPECT_EQ(logged(kFailed), 0u);
  clock_->advance(1ms);
  loop_.settle();
  // An assertion, because the loop below would check nothing if the message were missing.
  ASSERT_EQ(logged(kFailed), 1u);
  for (const auto& e : capture_.events()) {
    if (e.message == kFailed) {
      EXPECT_EQ(e.field("error"), "timed out after 5s");
    }
  }
  // The 5 rows come from the first pass; the timed-out read did not clear them.
  EXPECT_EQ(gauge("vadr2_registry_outbox_rows"), 5) << "the last values stay";
  EXPECT_FALSE(exported("vadr2_cgroup_cpu_usage_seconds_total")) << "no control group here";
}

TEST_F(Sampler, DiskGaugesWithAMediaRoot) {
  *script_ = {"ok"};
  start(dir_.path());
  // statvfs runs on the blocking pool; its answer comes back to the loop.
  for (int i = 0; i < 400 && !exported("vadr2_cdn_disk_total_bytes"); ++i) {
    // A real sleep, since the manual clock does not drive the blocking pool. The wait is bounded
    // at about 2 s (400 rounds of 5 ms), and the checks below decide the result.
    std::this_thread::sleep_for(5ms);
    loop_.settle();
  }
  EXPECT_GT(gauge("vadr2_cdn_disk_total_bytes"), 0);
  EXPECT_LE(gauge("vadr2_cdn_disk_used_bytes"), gauge("vadr2_cdn_disk_total_bytes"));
}

}  // namespace
}  // namespace nolt_server::sys_stats
