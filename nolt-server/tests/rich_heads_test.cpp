// Rich mutation heads: the compare-and-set over a sequence of publications of one point (first,
// repeat, conflict, older, newer, epochs below and above the run's), the unsigned 64-bit maximum,
// the refusals before any statement, and the version parser.
#include <gtest/gtest.h>

#include "nolt-server/src/pg/rich_heads.h"
#include "nolt-server/src/pg/schema.h"
#include "nolt-server/tests/pg_support.h"

namespace nolt_server::pg {
namespace {

using nolt::testing::TextRows;
using testing::PgPoolTest;
using Kind = RichHeadOutcome::Kind;

// The epoch fills the high 32 bits and the sequence the low 32, so comparing two versions as plain
// integers ranks the epoch first. v(1, 5) is 4294967296 + 5 = 4294967301, and v(2, 1) = 8589934593
// beats it. A sequence must fit in 32 bits, or it would spill into the epoch.
constexpr uint64_t v(uint64_t epoch, uint64_t sequence) {
  return (epoch << 32) | sequence;
}

class RichHeadsTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    ASSERT_TRUE(block_on(ensure_postgres_schema(pool())));
    // Run 'r' stands at epoch 3, which leaves room for versions below, at and above it. Run 'max'
    // holds the largest 32-bit epoch, so even UINT64_MAX does not lie beyond its run.
    run("INSERT INTO projects (project_id) VALUES ('p');"
        "INSERT INTO runs (project_id, run_id, run_name, ordinal, rich_writer_epoch) VALUES"
        " ('p', 'r', 'n', 1, 3), ('p', 'max', 'n', 2, 4294967295)");
  }
  nolt::Result<RichHeadOutcome> publish(const std::string& run_id, int64_t step,
                                        const std::string& resource, uint64_t version) {
    // Project, metric and tag are fixed, so two calls address the same point exactly when run id
    // and step agree.
    RichPointKey point{"p", run_id, "images", "tag", step};
    return block_on(compare_and_set_rich_head(pool(), point, resource, version));
  }
  TextRows heads() {
    // The version is read as text, so values above the signed 64-bit range are compared digit for
    // digit.
    return rows(
        "SELECT run_id, step, mutation_version::TEXT, public_resource_id FROM rich_mutation_heads"
        " ORDER BY run_id, step");
  }
};

TEST_F(RichHeadsTest, PublicationsOfOnePointCompeteByVersion) {
  // The rows run in order against one stored head, so each starts from the stored values of the
  // row before. Inserting or moving a row changes what the later ones compete with.
  struct Step {
    const char* what;
    uint64_t version;
    const char* resource;
    Kind kind;
    uint64_t head_version;      // Superseded
    const char* head_resource;  // ResourceConflict
    uint32_t run_epoch;         // EpochAhead
    const char* stored_version;
    const char* stored_resource;
  } steps[] = {
      {"first publication", v(1, 1), "k1", Kind::Applied, 0, "", 0, "4294967297", "k1"},
      {"the same again", v(1, 1), "k1", Kind::AlreadyApplied, 0, "", 0, "4294967297", "k1"},
      {"same version, other key", v(1, 1), "k2", Kind::ResourceConflict, 0, "k1", 0, "4294967297",
       "k1"},
      {"newer sequence", v(1, 5), "k5", Kind::Applied, 0, "", 0, "4294967301", "k5"},
      {"older sequence", v(1, 4), "k4", Kind::Superseded, v(1, 5), "", 0, "4294967301", "k5"},
      {"epoch beyond the run's", v(4, 1), "k41", Kind::EpochAhead, 0, "", 3, "4294967301", "k5"},
      {"a later epoch outranks any sequence", v(2, 1), "k21", Kind::Applied, 0, "", 0, "8589934593",
       "k21"},
      {"the run's own epoch", v(3, 1), "k31", Kind::Applied, 0, "", 0, "12884901889", "k31"},
      {"an older epoch loses", v(2, 9), "k29", Kind::Superseded, v(3, 1), "", 0, "12884901889",
       "k31"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = publish("r", 7, s.resource, s.version);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(static_cast<int>(r->kind), static_cast<int>(s.kind));
    if (s.kind == Kind::Superseded) {
      EXPECT_EQ(r->head_version, s.head_version);
    }
    if (s.kind == Kind::ResourceConflict) {
      EXPECT_EQ(r->head_resource_id, s.head_resource);
    }
    if (s.kind == Kind::EpochAhead) {
      EXPECT_EQ(r->run_epoch, s.run_epoch);
    }
    // The whole table is compared after each step: a losing publication must leave the stored row
    // as it was, and a winning one must replace it rather than add a second.
    EXPECT_EQ(heads(), (TextRows{{"r", "7", s.stored_version, s.stored_resource}}));
  }
  // Another step of the same metric is another point.
  auto other = publish("r", 8, "k", v(1, 1));
  // v(1, 1) is lower than the v(3, 1) now stored for step 7, yet it is applied, because versions
  // compete only within one point.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Kind::Applied);
  EXPECT_EQ(heads().size(), 2u);
}

TEST_F(RichHeadsTest, TheWholeUnsignedRangeIsExact) {
  const uint64_t max = UINT64_MAX;
  auto first = publish("max", 1, "top", max);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, Kind::Applied);
  EXPECT_EQ(heads(), (TextRows{{"max", "1", "18446744073709551615", "top"}}));
  auto again = publish("max", 1, "top", max);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::AlreadyApplied);
  // One less than the maximum keeps the same epoch and lowers the sequence to 4294967294. A detour
  // through a double would round both to the same number and lose the difference.
  auto below = publish("max", 1, "lower", max - 1);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->kind, Kind::Superseded);
  EXPECT_EQ(below->head_version, max);
}

TEST_F(RichHeadsTest, RefusalsChangeNoHead) {
  // Stores a head first, so that "unchanged" is checked against a table that is not empty.
  ASSERT_TRUE(publish("r", 1, "k", v(1, 1)));
  const auto before = heads();
  // A run without a row: the client's row-not-found error, and no head for it.
  auto no_run = publish("ghost", 1, "k", v(1, 1));
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error().kind(), nolt::ErrorKind::not_found);
  EXPECT_EQ(heads(), before);

  // Epoch or sequence 0 is refused before any connection is taken.
  pool().close();
  // The last value is epoch 0 with the largest sequence, so a test for a nonzero whole number
  // would let it through. With the pool closed, the exact message below shows that the version
  // check came first.
  for (uint64_t bad : {v(1, 0), v(0, 1), uint64_t{0}, uint64_t{4294967295}}) {
    auto r = publish("r", 1, "k", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(),
              "mutation version must contain nonzero epoch and sequence fields");
  }
}

TEST(RichHeadVersionText, OnlyPlainUnsignedDecimalsParse) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    // Turns the result into an optional so that a refusal compares equal to nullopt; which error
    // was given is not checked. The third case is one past UINT64_MAX and must be refused, not
    // wrapped to 0.
    auto r = parse_u64_decimal(c.text);
    EXPECT_EQ(r ? std::optional<uint64_t>(*r) : std::nullopt, c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace nolt_server::pg
