// The line index, window selection, chunk matching, line assembly and search of text windows,
// checked against a plain split of the concatenated text: random texts (LF, CR, CRLF, empty
// points, several metrics and tags) for every offset and limit, plus the index's edge cases as
// data.
#include <algorithm>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "nolt-server/src/caches/text_index_cache.h"
#include "nolt-server/src/query/lowercase.h"
#include "nolt-server/src/query/text_window.h"
#include "nolt-server/tests/support/text_index_rows.h"

namespace nolt_server::query {
namespace {

// Passed to build_text_index as the wall clock. Rows made by stats() default to an insertion 60 s
// earlier, well before the cap of 15 s behind this clock.
constexpr int64_t kNowMs = 1'700'000'000'000;

// Step, metric and tag together are the key of a point. The helpers match on the whole key, so a
// list of points must not hold the same key twice.
struct Point {
  int64_t step;
  std::string metric;
  std::string tag;
  std::string raw;  // before normalization
};

// Turns CR and CRLF into one line feed each, so "a\r\n\rb" becomes "a\n\nb". The length check
// keeps a CR at the very end from reading past the text. It works on one point at a time: a CR
// that ends one point and a line feed that starts the next stay two line breaks.
std::string normalized(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// The index row is made from the normalized text, the same form chunks_of() later returns, so the
// two agree on length and line feeds.
clickhouse::TextIndexRow stats(const Point& p, int64_t inserted = kNowMs - 60'000) {
  return testing::text_index_row(p.step, p.metric, p.tag, normalized(p.raw), inserted);
}

// What both sides of a comparison are reduced to. The tag is left out, and of() checks the line
// number separately.
struct Line {
  int64_t step;
  std::string metric;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

// The plain model: concatenate in (step, metric, tag) order and split at line feeds; a line
// belongs to the point whose line feed ends it, an unterminated last line to the last point with
// text.
std::vector<Line> plain_lines(std::vector<Point> points) {
  // The vector is taken by value, so sorting it here leaves the caller's order alone.
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return std::tie(a.step, a.metric, a.tag) < std::tie(b.step, b.metric, b.tag);
  });
  std::vector<Line> lines;
  std::string pending;
  // Points into the sorted vector, which does not change after the sort, so the pointer stays
  // valid. Empty texts do not move it: "a" at step 1 followed by "" at step 2 gives a line at step
  // 1.
  const Point* last_text = nullptr;
  for (const auto& p : points) {
    std::string t = normalized(p.raw);
    if (!t.empty()) last_text = &p;
    for (char c : t) {
      if (c == '\n') {
        // The line may have begun in earlier points. With "a" at step 1 and "b\n" at step 2,
        // pending holds "ab" and the line is credited to step 2.
        lines.push_back({p.step, p.metric, std::move(pending)});
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next line.
        pending.clear();
      } else {
        pending.push_back(c);
      }
    }
  }
  // A text that ends in a line feed adds no empty line after it. Pending text implies that some
  // point had text, so last_text is set here.
  if (!pending.empty()) lines.push_back({last_text->step, last_text->metric, pending});
  return lines;
}

// Reduces answer lines to Line and checks on the way that their numbers run without a gap from
// first_index. out.size() is read before the push, so it is the position of the current line.
std::vector<Line> of(const std::vector<nolt::TextLine>& lines, uint64_t first_index) {
  std::vector<Line> out;
  for (const auto& l : lines) {
    EXPECT_EQ(l.line_index(), first_index + out.size());
    out.push_back({l.step(), l.metric_name(), l.text()});
  }
  return out;
}

// Plays the part of the chunk read: for each selected record, in record order, it returns the
// normalized text of the point with the same key.
std::vector<TextChunkDataRow> chunks_of(std::span<const caches::TextIndexRecord> records,
                                        const std::vector<Point>& points) {
  std::vector<TextChunkDataRow> out;
  for (const auto& r : records) {
    for (const auto& p : points) {
      if (p.step == r.step && p.metric == r.metric_name && p.tag == r.tag) {
        out.push_back({p.step, p.metric, p.tag, normalized(p.raw)});
      }
    }
  }
  return out;
}

// Runs the whole path of a window request: select records from the index, fetch their chunks,
// match the two, then assemble lines. A failed assembly is reported here and gives an empty list,
// so the caller can go on to its own comparison.
std::vector<nolt::TextLine> window_lines(const caches::TextIndex& index,
                                         const std::vector<Point>& points, uint64_t offset,
                                         uint32_t limit) {
  auto records = text_index_window(index, offset, limit);
  auto chunks = chunks_of(records, points);
  auto lines =
      assemble_window_lines(match_window_chunks(records, chunks), index.total_lines, offset, limit);
  EXPECT_TRUE(lines);
  return lines ? *lines : std::vector<nolt::TextLine>{};
}

// Draws up to 11 points of up to 4 pieces each. Few steps, metrics and tags make shared steps and
// ties in the sort order common, and the pieces mix the three line endings with letters of both
// cases.
std::vector<Point> random_points(std::mt19937& rng) {
  const char* pieces[] = {"a", "B", "\n", "\r", "\r\n", "\xc3\x89", "x y"};
  std::vector<Point> points;
  int n = rng() % 12;
  for (int i = 0; i < n; ++i) {
    // The cast comes before the subtraction because rng() is unsigned and 0 - 1 would wrap. Steps
    // run from -1 to 4, so negative ones are covered too.
    Point p{static_cast<int64_t>(rng() % 6) - 1, rng() % 2 ? "m1" : "m2", rng() % 3 ? "" : "t", ""};
    int len = rng() % 5;
    for (int j = 0; j < len; ++j) p.raw += pieces[rng() % 7];
    // A repeated key is dropped: chunks_of() would return both texts for one record, and the plain
    // model would count both.
    bool dup = std::any_of(points.begin(), points.end(), [&](const Point& q) {
      return q.step == p.step && q.metric == p.metric && q.tag == p.tag;
    });
    if (!dup) points.push_back(p);
  }
  return points;
}

TEST(TextWindowModel, RandomTextsMatchAPlainSplitForEveryOffsetAndLimit) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    auto points = random_points(rng);
    std::vector<clickhouse::TextIndexRow> rows;
    for (const auto& p : points) rows.push_back(stats(p));
    // The rows reach the index in random order, so the result must not depend on the order of the
    // input.
    std::shuffle(rows.begin(), rows.end(), rng);
    auto index = caches::build_text_index(rows, 0, kNowMs);
    auto expect = plain_lines(points);
    ASSERT_EQ(index->total_lines, expect.size()) << "round " << round;
    // Runs one past the line count, so offsets at the end and beyond it are tried as well and must
    // give no lines.
    for (uint64_t offset = 0; offset <= expect.size() + 1; ++offset) {
      // The small limits put window edges between and inside points. 2000 is more than any round
      // can hold, as 11 points of 4 pieces have at most 44 line feeds.
      for (uint32_t limit : {1u, 2u, 3u, 2000u}) {
        auto got = of(window_lines(*index, points, offset, limit), offset);
        std::vector<Line> want;
        for (uint64_t i = offset; i < expect.size() && i < offset + limit; ++i) {
          want.push_back(expect[i]);
        }
        ASSERT_EQ(got, want) << "round " << round << " offset " << offset << " limit " << limit;
      }
    }
    // Search: the matching lines, numbered in text order.
    for (std::string search : {"a", "b", "\xc3\xa9", "X Y", "zz"}) {
      std::vector<Line> matches;
      for (const auto& l : expect) {
        // Both sides are folded, so the search for a small e with acute finds the capital one, "b"
        // finds "B" and "X Y" finds "x y". No piece contains a z, so "zz" covers the empty result.
        if (lowercase_utf8(l.text).find(lowercase_utf8(search)) != std::string::npos) {
          matches.push_back(l);
        }
      }
      std::vector<Point> sorted = points;
      // Chunks are pushed into the search window in text order, since a line can span several
      // points and matches are numbered as they come.
      std::sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) {
        return std::tie(a.step, a.metric, a.tag) < std::tie(b.step, b.metric, b.tag);
      });
      for (uint64_t offset : {0u, 1u, 3u}) {
        for (uint32_t limit : {1u, 2u, 2000u}) {
          TextSearchWindow w(search, offset, limit);
          for (const auto& p : sorted) {
            ASSERT_TRUE(w.push_search_chunk({p.step, p.metric, normalized(p.raw)}));
          }
          auto answer = w.finish_text_search();
          ASSERT_TRUE(answer);
          // The total counts all matches, not just those inside the offset and limit.
          EXPECT_EQ(answer->total_lines(), matches.size());
          // The first point counts even if its text is empty or matches nothing; without points
          // the step is 0.
          EXPECT_EQ(answer->first_step(), sorted.empty() ? 0 : sorted.front().step);
          std::vector<nolt::TextLine> got(answer->lines().begin(), answer->lines().end());
          std::vector<Line> want;
          for (uint64_t i = offset; i < matches.size() && i < offset + limit; ++i) {
            want.push_back(matches[i]);
          }
          ASSERT_EQ(of(got, offset), want) << "round " << round << " search " << search;
        }
      }
    }
  }
}

TEST(TextWindowModel, IndexEdgeCases) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    uint64_t total_lines;
    // In these cases line_start is the number of line feeds before the text and line_end the
    // number up to its end. An unterminated "a" therefore has {0, 0}, and "a\nb" has {0, 1}
    // although it touches two lines.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (line_start, line_end) per record
  };
  const Case cases[] = {
      {"a letter, then a letter and a line feed",
       {{1, "m", "", "a"}, {2, "m", "", "b\n"}},
       1,
       {{0, 0}, {0, 1}}},
      {"two one-letter texts share line 0",
       {{1, "m", "", "a"}, {2, "m", "", "b"}},
       1,
       {{0, 0}, {0, 0}}},
      {"a letter, a line feed and a letter", {{1, "m", "", "a\nb"}}, 2, {{0, 1}}},
      {"no text points", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<clickhouse::TextIndexRow> rows;
    for (const auto& p : c.points) rows.push_back(stats(p));
    auto index = caches::build_text_index(rows, 0, kNowMs);
    EXPECT_EQ(index->total_lines, c.total_lines);
    EXPECT_EQ(index->first_step, c.points.empty() ? 0 : c.points.front().step);
    ASSERT_EQ(index->records.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(index->records[i].line_start, c.ranges[i].first);
      EXPECT_EQ(index->records[i].line_end, c.ranges[i].second);
    }
  }
  // A newer numeric version removes the point; the newest inserted_ms (text or not) and the
  // previous watermark set the watermark, at most 15 s before the wall clock.
  auto text = stats({1, "m", "", "a\n"}, kNowMs - 60'000);
  // Same key as the text row but inserted 10 s later, so it is the version that counts.
  auto numeric = text;
  numeric.is_text = 0;
  numeric.inserted_ms = kNowMs - 50'000;
  auto index = caches::build_text_index({text, numeric}, 0, kNowMs);
  EXPECT_TRUE(index->records.empty());
  EXPECT_EQ(index->watermark_ms, kNowMs - 50'000);
  // The previous watermark equals the clock, so the cap applies and the result is 15 s earlier.
  EXPECT_EQ(caches::build_text_index({text}, kNowMs, kNowMs)->watermark_ms, kNowMs - 15'000);
  // With a clock of -5 the result is -15'000 and not -15'005, the same as for a clock of 0.
  EXPECT_EQ(caches::build_text_index({}, 0, -5)->watermark_ms, -15'000);
}

TEST(TextWindowModel, WindowSkipsLeadingRecordsThatPutNothingOnItsFirstLine) {
  std::vector<Point> points{{1, "m", "", "0\n1\n2\n3\n"}, {2, "m", "", ""}, {3, "m", "", "x\n"}};
  std::vector<clickhouse::TextIndexRow> rows;
  for (const auto& p : points) rows.push_back(stats(p));
  auto index = caches::build_text_index(rows, 0, kNowMs);
  auto window = caches::text_index_window(*index, 4, 1);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].step, 3);
  EXPECT_TRUE(text_index_window(*index, index->total_lines, 5).empty());
}

// A point rewritten after the index was built (its length or line feeds differ) counts as
// missing: the text before it is dropped and numbering resumes at the next point's line_start.
TEST(TextWindowModel, RewrittenOrMissingChunksLeaveGapsNotShiftedLines) {
  std::vector<Point> indexed{
      {1, "m", "", "x"}, {2, "m", "", "y\n"}, {3, "m", "", "z\n"}, {4, "m", "", "w"}};
  std::vector<clickhouse::TextIndexRow> rows;
  for (const auto& p : indexed) rows.push_back(stats(p));
  auto index = caches::build_text_index(rows, 0, kNowMs);
  ASSERT_EQ(index->total_lines, 3u);
  struct Case {
    const char* name;
    std::vector<TextChunkDataRow> chunks;
    std::vector<std::pair<uint64_t, std::string>> lines;
  };
  // "yy" has the indexed length of 2 but no line feed, so length alone would not reveal the
  // rewrite. When the second point is refused, the pending "x" goes with it and "z" keeps its
  // number 1.
  const Case cases[] = {
      {"all present",
       {{1, "m", "", "x"}, {2, "m", "", "y\n"}, {3, "m", "", "z\n"}, {4, "m", "", "w"}},
       {{0, "xy"}, {1, "z"}, {2, "w"}}},
      {"the second point rewritten with more lines",
       {{1, "m", "", "x"}, {2, "m", "", "y\n\n\n"}, {3, "m", "", "z\n"}, {4, "m", "", "w"}},
       {{1, "z"}, {2, "w"}}},
      {"the second point rewritten at the same length",
       {{1, "m", "", "x"}, {2, "m", "", "yy"}, {3, "m", "", "z\n"}, {4, "m", "", "w"}},
       {{1, "z"}, {2, "w"}}},
      {"the last point missing",
       {{1, "m", "", "x"}, {2, "m", "", "y\n"}, {3, "m", "", "z\n"}},
       {{0, "xy"}, {1, "z"}}},
      {"an unknown chunk is ignored",
       {{1, "m", "", "x"},
        {1, "m", "q", "junk\n"},
        {2, "m", "", "y\n"},
        {3, "m", "", "z\n"},
        {4, "m", "", "w"}},
       {{0, "xy"}, {1, "z"}, {2, "w"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = caches::text_index_window(*index, 0, 10);
    auto lines =
        assemble_window_lines(match_window_chunks(records, c.chunks), index->total_lines, 0, 10);
    ASSERT_TRUE(lines);
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto& l : *lines) got.emplace_back(l.line_index(), l.text());
    EXPECT_EQ(got, c.lines);
  }
}

TEST(TextWindowModel, BudgetAndCaseFolding) {
  // One byte over the budget, in a single chunk: the push itself must fail instead of cutting the
  // text short.
  std::string big(kTextWindowBudget + 1, 'a');
  TextSearchWindow search("a", 0, 10);
  auto pushed = search.push_search_chunk({1, "m", big});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code, nolt::StatusCode::resource_exhausted);
  EXPECT_EQ(pushed.error().message, "text window exceeds the 8 MiB payload limit");
  EXPECT_EQ(lowercase_utf8("CAF\xc3\x89 \xce\xa3"), "caf\xc3\xa9 \xcf\x83");
  TextSearchWindow word("LOSS", 0, 10);
  ASSERT_TRUE(word.push_search_chunk({1, "m", "the loss fell\nnothing\nLoss"}));
  auto answer = word.finish_text_search();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->lines_size(), 2);
  EXPECT_EQ(answer->lines(0).text(), "the loss fell");
  EXPECT_EQ(answer->lines(1).text(), "Loss");
  // Search results are numbered among the matches, so this is 1 although "Loss" is the third line
  // of the text. It has no line feed either, and still has to be found.
  EXPECT_EQ(answer->lines(1).line_index(), 1u);
}

}  // namespace
}  // namespace nolt_server::query
