// Series cache: classification on a manual clock, insertion and eviction, the evicted-key memory,
// the extension as a table of cases, and a randomised model of the stored history whose FINAL
// read every served series must equal.
#include "nolt-server/src/caches/series_cache.h"

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

namespace nolt_server {
namespace {

using namespace std::chrono_literals;
using clickhouse::VersionedRawPoint;
using Kind = caches::SeriesTouch::Kind;

constexpr int64_t kNowMs = 1'700'000'000'000;  // the manual clock's start
constexpr int64_t T = kNowMs - 60'000;         // inserted times well behind the watermark lag

// Builds a row that holds a value, with is_value 1. The timestamp defaults to 1000 so that cases
// about steps, values and insertion times need not mention it.
VersionedRawPoint pt(std::string tag, int64_t step, float value, int64_t inserted,
                     int64_t ts = 1000) {
  return {std::move(tag), step, ts, value, 1, inserted};
}
// Builds a row with is_value 0, the form in which a NULL is written. Its value and timestamp are
// 0, and its insertion time decides whether it hides a point.
VersionedRawPoint null_pt(std::string tag, int64_t step, int64_t inserted) {
  return {std::move(tag), step, 0, 0, 0, inserted};
}

// Prints insertion times relative to T, so a failure shows small offsets such as 20 instead of
// 13-digit numbers.
std::string dump(const std::vector<VersionedRawPoint>& points) {
  std::string out;
  for (const auto& p : points) {
    out += "  [" + p.tag + "] " + std::to_string(p.step) + " ts " + std::to_string(p.timestamp_ms) +
           " v " + std::to_string(p.value) + " at " + std::to_string(p.inserted_ms - T) + "\n";
  }
  return out;
}

// Recomputes the digest from nothing to check the one the cache carries. It is a sum of point
// hashes that wraps at 64 bits, so the order of the points does not affect it.
uint64_t digest_of(const std::vector<VersionedRawPoint>& points) {
  uint64_t d = 0;
  for (const auto& p : points) d += caches::series_point_hash(p);
  return d;
}

// Compares floats by their bits, so a NaN equals the same NaN and 0 differs from -0. The
// four-iterator form of std::equal also makes lists of different lengths unequal.
bool same_points(const std::vector<VersionedRawPoint>& a, const std::vector<VersionedRawPoint>& b) {
  auto fields = [](const VersionedRawPoint& p) {
    return std::tuple(p.tag, p.step, p.timestamp_ms, std::bit_cast<uint32_t>(p.value), p.is_value,
                      p.inserted_ms);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const auto& x, const auto& y) { return fields(x) == fields(y); });
}

// The cache shares the fixture's clock, so advancing it ages the entries without waiting, and
// reports into the fixture's registry, from which the tests read its counters and gauges.
class SeriesCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<nolt::async::ManualClock> clock =
      std::make_shared<nolt::async::ManualClock>(kNowMs);
  nolt::metrics::Registry registry;
  caches::SeriesKey key{"p", "r", "loss"};

  // The default cap of 1048576 bytes is far above what the tests using it store, so nothing is
  // evicted unless a test passes a smaller one. The sizes used below are 72 bytes for each point
  // and 64 for each entry.
  std::unique_ptr<caches::SeriesCache> cache(uint64_t cap = 1 << 20) {
    return std::make_unique<caches::SeriesCache>(cap, clock, registry);
  }
  uint64_t counter(std::string_view name) { return registry.counter(name).value(); }
};

TEST_F(SeriesCacheTest, FreshFor249MsStaleAt250) {
  auto c = cache();
  EXPECT_EQ(c->touch_series_entry(key).kind, Kind::miss);
  c->insert_series_entry(key, {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss);
  // Brings the age to 249.999999 ms, one nanosecond short of the limit; the next step makes it
  // exactly 250 ms, which is already stale.
  clock->advance(249ms + 999999ns);
  EXPECT_EQ(c->touch_series_entry(key).kind, Kind::fresh);
  clock->advance(1ns);
  auto stale = c->touch_series_entry(key);
  EXPECT_EQ(stale.kind, Kind::stale);
  // A stale touch hands out what an extension needs: where to read from, here the newest insertion
  // time, and the generation to pass back, which is 0 for the first insertion of a key.
  EXPECT_EQ(stale.watermark_ms, T);
  EXPECT_EQ(stale.generation, 0u);
}

TEST_F(SeriesCacheTest, AWriteAtFilledAtKeepsFreshOneNanosecondLaterMakesStale) {
  auto c = cache();
  auto filled = clock->now();
  c->insert_series_entry(key, {pt("", 1, 1, T)}, filled, caches::SeriesOrigin::miss);
  RunKey run{"p", "r"};
  c->note_run_writes({&run, 1});
  // A write at the very instant of the fill counts as seen by it. Only a write recorded later than
  // filled, here by one nanosecond, makes the entry stale before its 250 ms are over.
  EXPECT_EQ(c->touch_series_entry(key).kind, Kind::fresh);
  clock->advance(1ns);
  c->note_run_writes({&run, 1});
  EXPECT_EQ(c->touch_series_entry(key).kind, Kind::stale);

  // Recent writes are keyed by run id alone: another project's run of that id goes stale too.
  caches::SeriesKey other{"q", "r2", "loss"};
  c->insert_series_entry(other, {}, clock->now(), caches::SeriesOrigin::miss);
  clock->advance(1ns);
  RunKey elsewhere{"zzz", "r2"};
  c->note_run_writes({&elsewhere, 1});
  EXPECT_EQ(c->touch_series_entry(other).kind, Kind::stale);
}

TEST_F(SeriesCacheTest, CapZeroKeepsNothingAndCountsEachFill) {
  auto c = cache(0);
  for (int i = 0; i < 3; ++i) {
    // Even an empty series costs 64 bytes and cannot fit in a cap of 0. The caller still gets the
    // series, so a fill that cannot be stored is served all the same.
    auto s = c->insert_series_entry(key, {}, clock->now(), caches::SeriesOrigin::miss);
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(c->entry_count(), 0u);
  EXPECT_EQ(counter("vadr2_series_cache_oversized_total"), 3u);
}

TEST_F(SeriesCacheTest, ASeriesOfExactlyTheCapStaysOneMorePointDoesNot) {
  // Comes to 3 * 72 + 64 = 280 bytes, exactly three points. The fourth makes 352, which is over
  // the whole cap, so evicting other entries could not help.
  auto c = cache(3 * 72 + 64);
  std::vector<VersionedRawPoint> three{pt("", 1, 1, T), pt("", 2, 1, T), pt("", 3, 1, T)};
  c->insert_series_entry(key, three, clock->now(), caches::SeriesOrigin::miss);
  EXPECT_EQ(c->entry_count(), 1u);
  EXPECT_EQ(c->total_bytes(), 3u * 72 + 64);
  three.push_back(pt("", 4, 1, T));
  auto s = c->insert_series_entry(key, three, clock->now(), caches::SeriesOrigin::miss);
  EXPECT_EQ(s->points.size(), 4u);
  EXPECT_EQ(c->entry_count(), 0u);  // the older entry is gone too
  EXPECT_EQ(c->total_bytes(), 0u);
  EXPECT_EQ(counter("vadr2_series_cache_oversized_total"), 1u);
}

TEST_F(SeriesCacheTest, EvictsLeastRecentlyLookedUpUntilWithinTheCap) {
  // Holds three one-point entries of 136 bytes, 408 in total. The fourth insertion brings the sum
  // to 544, and removing one entry is enough to be back at the cap.
  auto c = cache(3 * (72 + 64));
  auto k = [](int i) { return caches::SeriesKey{"p", "r", "m" + std::to_string(i)}; };
  for (int i = 0; i < 3; ++i) {
    c->insert_series_entry(k(i), {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss);
    // Separates the times of last use, so the order of eviction does not depend on ties.
    clock->advance(1ms);
  }
  c->touch_series_entry(k(0));  // 1 is now the least recently used
  c->insert_series_entry(k(3), {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss);
  EXPECT_EQ(c->entry_count(), 3u);
  EXPECT_EQ(c->touch_series_entry(k(1)).kind, Kind::miss);
  EXPECT_NE(c->touch_series_entry(k(0)).kind, Kind::miss);
  EXPECT_EQ(counter("vadr2_series_cache_evictions_total"), 1u);
  EXPECT_EQ(c->evicted_count(), 1u);
  EXPECT_EQ(registry.gauge("vadr2_series_cache_bytes").value(), 3.0 * (72 + 64));
  EXPECT_EQ(registry.gauge("vadr2_series_cache_entries").value(), 3.0);
}

// A re-read after an eviction keeps the version when the remembered points are exactly the
// read's points not newer than the remembered newest_inserted_ms, older before newer in each tag.
TEST_F(SeriesCacheTest, EvictedKeyMemoryDecidesTheVersionOfAReRead) {
  // The newest insertion time is T + 1. A point of a re-read stamped T + 1 or earlier counts as
  // old and must be among these three; a later one counts as new.
  const std::vector<VersionedRawPoint> base{pt("a", 1, 1, T), pt("a", 2, 2, T + 1),
                                            pt("b", 1, 3, T)};
  struct Case {
    const char* name;
    std::vector<VersionedRawPoint> reread;
    bool keeps_version;
  };
  // In the case of the added older point, step 3 of tag a is stamped T, not after T + 1, so it
  // joins the old points and they no longer match what was remembered. In the case of the newer
  // point before an older one, a at step 0 is stamped T + 5 and therefore new, but it stands
  // before old points of its tag, so the series did not grow at its end.
  const Case cases[] = {
      {"same points", base, true},
      {"newer points at the ends of tags",
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 1), pt("a", 3, 4, T + 5), pt("b", 1, 3, T),
        pt("b", 9, 5, T + 6)},
       true},
      {"a new tag of newer points",
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 1), pt("b", 1, 3, T), pt("c", 0, 1, T + 9)},
       true},
      {"older point changed", {pt("a", 1, 9, T), pt("a", 2, 2, T + 1), pt("b", 1, 3, T)}, false},
      {"older point removed", {pt("a", 2, 2, T + 1), pt("b", 1, 3, T)}, false},
      {"newer point before an older one in its tag",
       {pt("a", 0, 7, T + 5), pt("a", 1, 1, T), pt("a", 2, 2, T + 1), pt("b", 1, 3, T)},
       false},
      {"an older point added",
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 1), pt("a", 3, 1, T), pt("b", 1, 3, T)},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Exactly fits the three base points, so the 136 bytes of the other key cannot stand beside
    // them.
    auto c = cache(3 * 72 + 64);
    // Filled with the origin rewrite so that a restored origin can be told from the 0 of the miss
    // that follows.
    auto first = c->insert_series_entry(key, base, clock->now(), caches::SeriesOrigin::rewrite);
    clock->advance(1ms);
    // Another key pushes this one out.
    c->insert_series_entry({"p", "r", "other"}, {pt("", 1, 1, T)}, clock->now(),
                           caches::SeriesOrigin::miss);
    ASSERT_EQ(c->touch_series_entry(key).kind, Kind::miss);
    auto again = c->insert_series_entry(key, tc.reread, clock->now(), caches::SeriesOrigin::miss);
    if (tc.keeps_version) {
      EXPECT_EQ(again->version, first->version);
      EXPECT_EQ(again->origin, first->origin);
    } else {
      EXPECT_NE(again->version, first->version);
      EXPECT_EQ(again->origin, 0);
    }
    // A kept version does not keep the old digest: it has to cover the newer points of the re-read
    // as well.
    EXPECT_EQ(again->digest, digest_of(tc.reread));
  }
}

TEST_F(SeriesCacheTest, The4097thEvictedRecordRemovesTheOldest) {
  auto c = cache(72 + 64);  // room for one entry: each insertion evicts the one before
  auto k = [](int i) { return caches::SeriesKey{"p", "r", "m" + std::to_string(i)}; };
  std::vector<uint64_t> versions;
  // Makes 4098 insertions, m0 to m4097. The last stays cached, so 4097 keys were evicted for 4096
  // places.
  for (int i = 0; i <= 4097; ++i) {
    versions.push_back(
        c->insert_series_entry(k(i), {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss)
            ->version);
    clock->advance(1ns);
  }
  EXPECT_EQ(c->evicted_count(), 4096u);  // m0 .. m4096 were evicted, m0's record went
  // m1 is read back before m0 on purpose. Inserting a key evicts m4097, whose record takes a place
  // in the full memory, so reading m0 first could push out m1's record before it is checked.
  auto m1 =
      c->insert_series_entry(k(1), {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss);
  EXPECT_EQ(m1->version, versions[1]);
  auto m0 =
      c->insert_series_entry(k(0), {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss);
  EXPECT_NE(m0->version, versions[0]);
}

TEST_F(SeriesCacheTest, NoteRunWritesPrunesHourOldRecordsOnlyFrom1024) {
  auto c = cache();
  auto runs = [](int from, int to) {
    std::vector<RunKey> out;
    for (int i = from; i < to; ++i) out.push_back({"p", "r" + std::to_string(i)});
    return out;
  };
  // One record short of 1024, the count from which pruning starts.
  auto old = runs(0, 1023);
  c->note_run_writes(old);
  // A record exactly one hour old is already old enough to be pruned.
  clock->advance(3600s);
  auto one = runs(2000, 2001);
  c->note_run_writes(one);  // 1023 recorded: no pruning
  EXPECT_EQ(c->recent_write_count(), 1024u);
  auto another = runs(3000, 3001);
  // Of the 1024 records, r2000 was just written and stays; with r3000 added, two remain.
  c->note_run_writes(another);  // 1024 recorded: the 1023 hour-old ones go first
  EXPECT_EQ(c->recent_write_count(), 2u);
  EXPECT_FALSE(c->last_run_write("r5"));
  EXPECT_TRUE(c->last_run_write("r2000"));
}

TEST_F(SeriesCacheTest, InvalidationDropsEntriesAndMemoryButKeepsRecentWrites) {
  // The cap is 272 bytes. Entry c brings the sum to 408 and evicts a; the empty q/r/a adds 64 to
  // the remaining 272 and evicts b. That leaves c and q/r/a with 200 bytes.
  auto c = cache(2 * (72 + 64));
  RunKey run{"p", "r"};
  c->insert_series_entry({"p", "r", "a"}, {pt("", 1, 1, T)}, clock->now(),
                         caches::SeriesOrigin::miss);
  clock->advance(1ms);
  c->insert_series_entry({"p", "r", "b"}, {pt("", 1, 1, T)}, clock->now(),
                         caches::SeriesOrigin::miss);
  clock->advance(1ms);
  c->insert_series_entry({"p", "r", "c"}, {pt("", 1, 1, T)}, clock->now(),
                         caches::SeriesOrigin::miss);
  c->insert_series_entry({"q", "r", "a"}, {}, clock->now(),
                         caches::SeriesOrigin::miss);  // evicts b
  c->note_run_writes({&run, 1});
  EXPECT_EQ(c->evicted_count(), 2u);
  EXPECT_EQ(c->invalidate_series_runs(run), 1u);  // c; a and b were evicted
  // The remembered points of a and b go too, so a later re-read of this run cannot take up a
  // version from before the invalidation.
  EXPECT_EQ(c->evicted_count(), 0u);
  EXPECT_EQ(c->entry_count(), 1u);  // q/r/a stays: same run id, another project
  // The time of the last write stays known under the run id; an entry filled before that write has
  // to count as stale.
  EXPECT_TRUE(c->last_run_write("r"));
  // The empty q/r/a is the one entry left, at 64 bytes without points.
  EXPECT_EQ(c->total_bytes(), 64u);
}

// The extension as a table: cached points, a delta, and what comes of it.
TEST_F(SeriesCacheTest, ExtensionTable) {
  // The highest watermark an extension at kNowMs may set. T lies 45 seconds below it, so the cases
  // stamped near T are not limited by it.
  const int64_t cap = kNowMs - 15000;
  struct Case {
    const char* name;
    std::vector<VersionedRawPoint> cached;
    std::vector<VersionedRawPoint> delta;
    // True when the delta cannot be merged and the caller gets no series; the expectations after
    // it are then unused.
    bool refused;
    std::vector<VersionedRawPoint> points;  // when not refused
    // True when the merged points do not merely continue the old series, so that a reader holding
    // the earlier version cannot just take the new tail.
    bool new_version;
    // 0 is the origin given by the first insertion and stays with a kept version; 2 is set when a
    // late point forces a new version.
    uint8_t origin;
    // What the next stale touch reports, which can run ahead of the newest point kept in the
    // series.
    int64_t watermark;
  };
  // The newest insertion time is T + 10, the bound between new and late for the cases that use
  // this series.
  const std::vector<VersionedRawPoint> two{pt("a", 1, 1, T), pt("a", 2, 2, T + 10)};
  // The late case adds b stamped T + 10, not after the newest T + 10, so the point is accepted but
  // the version changes. A NULL for step 2 stamped T + 10 is as recent as the point and refuses;
  // one stamped T + 5 is already overridden. Two versions of step 3 at T + 20 with values 3 and 4
  // cannot be ordered and refuse, unless a version at T + 21 settles the point.
  const Case cases[] = {
      {"newer points appended",
       two,
       {pt("a", 3, 3, T + 20), pt("b", 0, 4, T + 30)},
       false,
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 10), pt("a", 3, 3, T + 20), pt("b", 0, 4, T + 30)},
       false,
       0,
       T + 30},
      {"repeats keep their old inserted_ms; the watermark follows the read",
       two,
       {pt("a", 1, 1, T + 50), pt("a", 2, 2, T + 60)},
       false,
       two,
       false,
       0,
       T + 60},
      {"the watermark stops at now - 15 s",
       two,
       {pt("a", 2, 2, kNowMs - 100)},
       false,
       two,
       false,
       0,
       cap},
      {"the watermark never moves back",
       two,
       {pt("a", 2, 2, T - 500)},
       false,
       two,
       false,
       0,
       T + 10},
      {"a changed value refuses", two, {pt("a", 2, 9, T + 20)}, true, {}, false, 0, 0},
      {"a changed timestamp refuses", two, {pt("a", 2, 2, T + 20, 7)}, true, {}, false, 0, 0},
      {"a NULL not older than the point refuses",
       two,
       {null_pt("a", 2, T + 10)},
       true,
       {},
       false,
       0,
       0},
      {"an older NULL is superseded", two, {null_pt("a", 2, T + 5)}, false, two, false, 0, T + 10},
      {"a NULL at a new step is nothing",
       two,
       {null_pt("a", 7, T + 40)},
       false,
       two,
       false,
       0,
       T + 40},
      {"a new point inside the tag's range refuses",
       {pt("a", 1, 1, T), pt("a", 3, 3, T)},
       {pt("a", 2, 2, T + 20)},
       true,
       {},
       false,
       0,
       0},
      {"a new point before the tag's first refuses",
       two,
       {pt("a", 0, 2, T + 20)},
       true,
       {},
       false,
       0,
       0},
      {"a new tag may start at any step",
       two,
       {pt("0", -5, 1, T + 20)},
       false,
       {pt("0", -5, 1, T + 20), pt("a", 1, 1, T), pt("a", 2, 2, T + 10)},
       false,
       0,
       T + 20},
      {"equal versions that disagree refuse",
       two,
       {pt("a", 3, 3, T + 20), pt("a", 3, 4, T + 20)},
       true,
       {},
       false,
       0,
       0},
      {"a newer third version clears the conflict",
       two,
       {pt("a", 3, 3, T + 20), pt("a", 3, 4, T + 20), pt("a", 3, 5, T + 21)},
       false,
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 10), pt("a", 3, 5, T + 21)},
       false,
       0,
       T + 21},
      {"a conflict is judged when its point ends",
       two,
       {pt("a", 3, 3, T + 20), pt("a", 3, 4, T + 20), pt("a", 4, 5, T + 30)},
       true,
       {},
       false,
       0,
       0},
      {"equal versions that agree are one",
       two,
       {pt("a", 3, 3, T + 20), pt("a", 3, 3, T + 20)},
       false,
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 10), pt("a", 3, 3, T + 20)},
       false,
       0,
       T + 20},
      {"an older version of a new point is dropped",
       two,
       {pt("a", 3, 9, T + 19), pt("a", 3, 3, T + 20)},
       false,
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 10), pt("a", 3, 3, T + 20)},
       false,
       0,
       T + 20},
      {"a point not newer than the newest is late",
       two,
       {pt("b", 1, 1, T + 10)},
       false,
       {pt("a", 1, 1, T), pt("a", 2, 2, T + 10), pt("b", 1, 1, T + 10)},
       true,
       2,
       T + 10},
      {"an empty series takes any point without a new version",
       {},
       {pt("a", 1, 1, T)},
       false,
       {pt("a", 1, 1, T)},
       false,
       0,
       T},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nolt::metrics::Registry reg;
    // Hides the fixture's clock so that each case starts at kNowMs again; the advance at the end
    // of a case would otherwise move the limit that cap was computed from.
    auto clock = std::make_shared<nolt::async::ManualClock>(kNowMs);
    caches::SeriesCache c(1 << 20, clock, reg);
    auto before = c.insert_series_entry(key, tc.cached, clock->now(), caches::SeriesOrigin::miss);
    auto filled = clock->now();
    auto after = c.rewrite_series_entry(key, tc.delta, filled, 0);
    // This counter counts refusals that call for a full read, not successful extensions.
    EXPECT_EQ(reg.counter("vadr2_series_cache_rewrites_total").value(), tc.refused ? 1u : 0u);
    // Both the original fill and an extension happened at the start time, so after 250 ms the
    // entry is stale either way and the touch reveals its watermark and generation.
    clock->advance(250ms);
    auto touch = c.touch_series_entry(key);
    ASSERT_EQ(touch.kind, Kind::stale);
    EXPECT_EQ(touch.generation, 0u);  // an extension keeps the generation
    if (tc.refused) {
      EXPECT_FALSE(after);
      // A refusal leaves the entry as it was, with the watermark of its first fill.
      EXPECT_EQ(touch.watermark_ms, before->newest_inserted_ms.value_or(0));
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_TRUE(same_points(after->points, tc.points));
    EXPECT_EQ(after->digest, digest_of(tc.points));
    // Checks both directions: a case that must keep the version fails on a new one, and the late
    // case fails on a kept one.
    EXPECT_EQ(after->version != before->version, tc.new_version);
    EXPECT_EQ(after->origin, tc.origin);
    EXPECT_EQ(touch.watermark_ms, tc.watermark);
    EXPECT_EQ(c.total_bytes(), tc.points.size() * 72 + 64);
  }
}

TEST_F(SeriesCacheTest, ExtensionOfAReplacedOrMissingEntryIsNothingAndUncounted) {
  auto c = cache();
  EXPECT_FALSE(c->rewrite_series_entry(key, std::vector{pt("", 1, 1, T)}, clock->now(), 0));
  c->insert_series_entry(key, {}, clock->now(), caches::SeriesOrigin::miss);
  c->insert_series_entry(key, {}, clock->now(), caches::SeriesOrigin::miss);  // generation 1 now
  // The second insertion raised the generation to 1, so this delta was read for a series that has
  // since been replaced. It is dropped, which is not a refusal and is not counted.
  EXPECT_FALSE(c->rewrite_series_entry(key, std::vector{pt("", 1, 1, T)}, clock->now(), 0));
  EXPECT_EQ(counter("vadr2_series_cache_rewrites_total"), 0u);
  // An empty delta confirms: fresh again, same series.
  clock->advance(300ms);
  auto confirmed = c->rewrite_series_entry(key, {}, clock->now(), 1);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(c->touch_series_entry(key).kind, Kind::fresh);
}

TEST_F(SeriesCacheTest, AnExtensionBeyondTheCapDropsTheEntry) {
  // Room for one point, 136 bytes; the second makes 208.
  auto c = cache(72 + 64);
  c->insert_series_entry(key, {pt("", 1, 1, T)}, clock->now(), caches::SeriesOrigin::miss);
  auto grown = c->rewrite_series_entry(key, std::vector{pt("", 2, 1, T + 1)}, clock->now(), 0);
  // The merged series is still returned although it can no longer be stored, as with an oversized
  // insertion.
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->points.size(), 2u);
  EXPECT_EQ(c->entry_count(), 0u);
  EXPECT_EQ(c->total_bytes(), 0u);
  EXPECT_EQ(counter("vadr2_series_cache_oversized_total"), 1u);
}

TEST_F(SeriesCacheTest, LineageOfASeries) {
  auto c = cache();
  auto empty = c->insert_series_entry(key, {}, clock->now(), caches::SeriesOrigin::rewrite);
  EXPECT_TRUE(empty->lineage().known);
  // With no points the watermark is the smallest value, so any point that arrives counts as newer
  // and the version can be kept.
  EXPECT_EQ(empty->lineage().watermark, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(empty->lineage().generation, empty->version);
  EXPECT_EQ(empty->lineage().reason, 1);
  // Builds a series without a cache. Its version is still higher than that of the one inserted
  // before, so versions can be compared across both ways of making one.
  auto one =
      caches::SeriesCache::make_series_entry({pt("", 1, 1, T + 3)}, caches::SeriesOrigin::miss);
  EXPECT_EQ(one->lineage().watermark, T + 3);
  EXPECT_GT(one->version, empty->version);
}

// The stored history of one series: every version ever written, each visible at once but
// stamped up to 10 s in the past (a late insert), as the engine's FINAL and since-reads see it.
struct Model {
  struct Version {
    VersionedRawPoint row;
    // Breaks ties between versions of a point with equal insertion times: the one written later
    // wins.
    int order;
  };
  std::vector<Version> versions;
  int next_order = 0;

  void write(VersionedRawPoint row) { versions.push_back({std::move(row), next_order++}); }
  // Keeps the newest version of each tag and step. The map is ordered by tag and then step, the
  // order in which the served series is compared. The pointers stay valid because versions does
  // not change during the call.
  std::vector<VersionedRawPoint> final_read() const {
    std::map<std::pair<std::string, int64_t>, const Version*> newest;
    for (const auto& v : versions) {
      auto& slot = newest[{v.row.tag, v.row.step}];
      if (!slot || v.row.inserted_ms > slot->row.inserted_ms ||
          (v.row.inserted_ms == slot->row.inserted_ms && v.order > slot->order)) {
        slot = &v;
      }
    }
    std::vector<VersionedRawPoint> out;
    for (const auto& [k, v] : newest) {
      // A NULL that wins removes its point altogether; the read does not fall back to an older
      // version with a value.
      if (v->row.is_value) out.push_back(v->row);
    }
    return out;
  }
  // Returns all versions after the given time, NULLs and superseded ones included, because the
  // extension has to see them to judge a point.
  std::vector<VersionedRawPoint> since(int64_t since_ms, std::mt19937& rng) const {
    std::vector<VersionedRawPoint> out;
    for (const auto& v : versions) {
      if (v.row.inserted_ms > since_ms) out.push_back(v.row);
    }
    std::shuffle(out.begin(), out.end(), rng);  // no order among versions of one point
    // Sorts by tag and step alone. Being stable, it keeps the shuffled order among versions of one
    // point, so the extension cannot rely on their order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.tag, a.step) < std::tie(b.tag, b.step);
    });
    return out;
  }
};

TEST_F(SeriesCacheTest, RandomisedHistoryServesTheFinalRead) {
  // A fixed seed makes a failing round and operation repeatable.
  std::mt19937 rng(1234);
  uint64_t extended = 0, refused = 0, evicted = 0;
  const std::string tags[] = {"", "a", "b"};
  for (int round = 0; round < 40; ++round) {
    nolt::metrics::Registry reg;
    // A small cap so evictions and re-reads happen.
    caches::SeriesCache c(round % 3 == 0 ? 10 * 72 + 64 : 1 << 20, clock, reg);
    Model model;
    caches::SeriesKey other{"p", "r", "other"};
    // The series served by the previous lookup of this round, against which a kept version is
    // checked.
    caches::CachedSeriesPtr last;
    int64_t max_step = 0;
    for (int op = 0; op < 200; ++op) {
      int what = rng() % 10;
      if (what < 4) {
        const std::string& tag = tags[rng() % 3];
        // One write in four goes to a step from 0 to the highest so far and may replace a point or
        // land late; the others take the next step. The highest step is shared by the three tags,
        // so each tag has gaps.
        int64_t step = rng() % 4 == 0 ? rng() % (max_step + 1) : ++max_step;
        // Stamps the row up to 9999 ms in the past, which lies inside the 15 seconds by which the
        // watermark stays behind the clock.
        int64_t inserted = clock->epoch_ms() - static_cast<int64_t>(rng() % 10000);
        int kind = rng() % 6;
        if (kind == 0) {
          model.write(null_pt(tag, step, inserted));
        } else {
          // With three possible values a rewritten point often repeats its old value, so both
          // harmless repeats and real changes occur. Kind 1 changes the timestamp instead.
          model.write(pt(tag, step, static_cast<float>(rng() % 3), inserted, kind == 1 ? 5 : 1000));
        }
        // The write is recorded after its rows became visible, later than any read before it.
        clock->advance(1ns);
        RunKey run{"p", "r"};
        c.note_run_writes({&run, 1});
      } else if (what < 6) {
        clock->advance(std::chrono::milliseconds(rng() % 2000));
      } else if (what == 6) {
        // The content does not matter here. The entry is there for its size, 64 to 568 bytes,
        // which can push the tested series out under the small cap.
        c.insert_series_entry(other, std::vector<VersionedRawPoint>(rng() % 8, pt("", 1, 1, T)),
                              clock->now(), caches::SeriesOrigin::miss);
      } else {
        // One lookup: serve fresh, extend when stale, read in full otherwise.
        auto touch = c.touch_series_entry(key);
        caches::CachedSeriesPtr served = touch.series;
        if (touch.kind == Kind::stale) {
          // Reads from one second before the watermark, so the delta may contain points that the
          // series already holds and has to recognise as repeats.
          served = c.rewrite_series_entry(key, model.since(touch.watermark_ms - 1000, rng),
                                          clock->now(), touch.generation);
        }
        // Reached on a miss and also when the extension gave nothing; the origin records which of
        // the two led to the full read.
        if (!served) {
          served = c.insert_series_entry(key, model.final_read(), clock->now(),
                                         touch.kind == Kind::stale ? caches::SeriesOrigin::rewrite
                                                                   : caches::SeriesOrigin::miss);
        }
        auto expect = model.final_read();
        // Leaves out the insertion time. A repeated point keeps its old one in the cache while the
        // model's final read reports the later one, and both are right.
        auto visible = [](const VersionedRawPoint& p) {
          return std::tuple(p.tag, p.step, p.timestamp_ms, std::bit_cast<uint32_t>(p.value));
        };
        ASSERT_TRUE(
            std::equal(served->points.begin(), served->points.end(), expect.begin(), expect.end(),
                       [&](const auto& a, const auto& b) { return visible(a) == visible(b); }))
            << "round " << round << " op " << op << " kind " << int(touch.kind) << "\n"
            << dump(served->points) << "expected\n"
            << dump(expect);
        EXPECT_EQ(served->digest, digest_of(served->points));
        // A kept version only appended points newer than its previous newest_inserted_ms.
        if (last && served->version == last->version) {
          for (const auto& p : last->points) {
            auto it =
                std::find_if(served->points.begin(), served->points.end(),
                             [&](const auto& q) { return q.tag == p.tag && q.step == p.step; });
            // Guards the dereference below: under a kept version no earlier point may vanish.
            ASSERT_NE(it, served->points.end());
            EXPECT_TRUE(same_points({*it}, {p}));
          }
          for (const auto& q : served->points) {
            bool old = std::any_of(last->points.begin(), last->points.end(), [&](const auto& p) {
              return q.tag == p.tag && q.step == p.step;
            });
            if (!old) {
              // A reader that keeps its points by version can fetch what is new by insertion time,
              // which works only if each added point is later than the earlier watermark.
              EXPECT_GT(q.inserted_ms, last->lineage().watermark);
            }
          }
        }
        last = served;
        // Counts stale lookups that ended with a non-empty series, whether the extension or the
        // full read supplied it.
        extended += touch.kind == Kind::stale && served->points.size() > 0;
      }
    }
    // Each round has its own registry, so the totals are added up here before it goes away.
    refused += reg.counter("vadr2_series_cache_rewrites_total").value();
    evicted += reg.counter("vadr2_series_cache_evictions_total").value();
  }
  // The history exercised every path.
  EXPECT_GT(extended, 50u);
  // These lower bounds keep the test meaningful: if a changed mix of operations hardly led to
  // refusals or evictions, the comparisons above could pass without covering them.
  EXPECT_GT(refused, 20u);
  EXPECT_GT(evicted, 20u);
}

}  // namespace
}  // namespace nolt_server
