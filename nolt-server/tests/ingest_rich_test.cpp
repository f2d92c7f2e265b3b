// PublishRichMutation end to end: unversioned media points, versioned heads and their outcomes,
// the shared refusal of unstorable requests, run states and the drain.
#include <gtest/gtest.h>

#include "nolt-server/tests/support/ingest_stack.h"

namespace nolt_server {
namespace {

using namespace std::chrono_literals;

// Packs the epoch into the high 32 bits and the sequence into the low 32, so plain integer
// comparison orders by epoch first and sequence second. For example v(2, 1) is 8589934593 and v(3,
// 1) is 12884901889.
constexpr uint64_t v(uint64_t epoch, uint64_t sequence) {
  return (epoch << 32) | sequence;
}

// Without a version the field stays unset, which makes the publication unversioned. That differs
// from an explicit 0, which is refused.
nolt::PublishRichMutationRequest publication(std::optional<uint64_t> version,
                                             std::string cdn_key = "key-1",
                                             std::string run = "r") {
  nolt::PublishRichMutationRequest r;
  r.set_project_id("p");
  r.set_run_id(std::move(run));
  r.set_metric_name("image");
  r.set_tag("t");
  r.set_step(3);
  r.set_timestamp_ms(1000);
  r.set_cdn_key(std::move(cdn_key));
  if (version) r.set_mutation_version(*version);
  return r;
}

struct Published {
  grpc::Status status;
  nolt::PublishRichMutationResponse response;
};

class RichPublishTest : public testing::IngestStack {
 protected:
  void SetUp() override {
    IngestStack::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function, so this check keeps
    // the update from running on a half-built stack.
    if (HasFatalFailure()) return;
    // Makes 2 the run's allocated epoch: versions v(2, n) are current and v(3, n) is ahead of it.
    pg_.psql("UPDATE runs SET rich_writer_epoch = 2 WHERE run_id = 'r'");
  }
  Published publish(const nolt::PublishRichMutationRequest& request) {
    grpc::ClientContext ctx;
    // A handler that hangs then fails the call after 30 s instead of blocking the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    Published out;
    out.status = stub().PublishRichMutation(&ctx, request, &out.response);
    return out;
  }
  // A plain count of the stored rows, so writing the same version a second time raises it.
  uint64_t rich_rows() { return ch_count("SELECT count() AS val FROM vadr2.rich_metrics"); }
};

TEST_F(RichPublishTest, UnversionedPointIsAnOrdinaryMediaPoint) {
  auto out = publish(publication(std::nullopt));
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.response.outcome(), 1);
  EXPECT_FALSE(out.response.has_mutation_version());
  EXPECT_EQ(ch_count("SELECT count() AS val FROM vadr2.metrics WHERE cdn_key = 'key-1'"), 1u);
  EXPECT_FALSE(bookkeeping_->empty());
}

TEST_F(RichPublishTest, HeadsDecideWhatIsWritten) {
  // The steps build on each other and their order matters. Version (2, 1) becomes the head, (2, 5)
  // overtakes it, a late (2, 1) is older than the head and writes nothing, and a repeated (2, 5)
  // equals the head and is inserted again.
  const struct {
    uint64_t version;
    const char* key;
    int outcome;
    uint64_t head;
    uint64_t rich_rows_after;
  } steps[] = {
      {v(2, 1), "key-1", 1, v(2, 1), 1},
      {v(2, 5), "key-5", 1, v(2, 5), 2},
      {v(2, 1), "key-1", 3, v(2, 5), 2},  // superseded: nothing written
      {v(2, 5), "key-5", 2, v(2, 5), 3},  // already the head: written again
  };
  for (const auto& s : steps) {
    auto out = publish(publication(s.version, s.key));
    ASSERT_TRUE(out.status.ok()) << s.version << ": " << out.status.error_message();
    EXPECT_EQ(out.response.outcome(), s.outcome) << s.version;
    // The answer names the run's current head rather than the version sent: the third step sends
    // v(2, 1) and gets v(2, 5) back.
    EXPECT_EQ(out.response.mutation_version(), s.head) << s.version;
    EXPECT_EQ(rich_rows(), s.rich_rows_after) << s.version;
  }
}

TEST_F(RichPublishTest, RefusalsAndTheirTexts) {
  pg_.psql(
      "INSERT INTO runs (project_id, run_id, run_name, ordinal, deleted_at) "
      "VALUES ('p', 'gone', 'gone', 2, now())");
  const std::string unstorable =
      "rich mutation contains an unstorable identifier, resource id, or timestamp";
  // Each case starts from the same acceptable request and changes one thing, so the refusal can
  // only be due to that change. The unchanged request is accepted after the loop.
  auto with = [](auto change) {
    auto r = publication(v(2, 9), "key-9");
    change(r);
    return r;
  };
  const struct {
    const char* name;
    nolt::PublishRichMutationRequest request;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"reserved project", with([](auto& r) { r.set_project_id("trash"); }),
       grpc::INVALID_ARGUMENT, unstorable},
      {"tag too long", with([](auto& r) { r.set_tag(std::string(2561, 't')); }),
       grpc::INVALID_ARGUMENT, unstorable},
      {"media key too long", with([](auto& r) { r.set_cdn_key(std::string(2049, 'k')); }),
       grpc::INVALID_ARGUMENT, unstorable},
      {"timestamp too late", with([](auto& r) { r.set_timestamp_ms(9000000000000001); }),
       grpc::INVALID_ARGUMENT, unstorable},
      {"version 0", with([](auto& r) { r.set_mutation_version(0); }), grpc::INVALID_ARGUMENT,
       "mutation_version must contain nonzero writer_epoch and mutation_seq fields"},
      {"sequence 0", with([](auto& r) { r.set_mutation_version(v(2, 0)); }),
       grpc::INVALID_ARGUMENT,
       "mutation_version must contain nonzero writer_epoch and mutation_seq fields"},
      {"epoch ahead", with([](auto& r) { r.set_mutation_version(v(3, 1)); }), grpc::DATA_LOSS,
       "mutation version 12884901889: uses a writer epoch newer than the run's allocated epoch 2"},
      {"trashed run", with([](auto& r) { r.set_run_id("gone"); }), grpc::FAILED_PRECONDITION,
       "run is in Trash and no longer writable"},
      {"unknown run", with([](auto& r) { r.set_run_id("nobody"); }), grpc::NOT_FOUND,
       "run does not exist"},
      {"unknown run, unversioned",
       with([](auto& r) {
         r.set_run_id("nobody");
         r.clear_mutation_version();
       }),
       grpc::NOT_FOUND, "run does not exist"},
  };
  for (const auto& c : cases) {
    auto out = publish(c.request);
    EXPECT_EQ(out.status.error_code(), c.code) << c.name;
    EXPECT_EQ(out.status.error_message(), c.message) << c.name;
  }
  ASSERT_TRUE(publish(publication(v(2, 9), "key-9")).status.ok());
  // The same version with another key is a conflict and not a repeat, because a version may name
  // only one resource. The number in the text is v(2, 9), 2 * 2^32 + 9.
  auto conflict = publish(publication(v(2, 9), "other"));
  EXPECT_EQ(conflict.status.error_code(), grpc::DATA_LOSS);
  EXPECT_EQ(conflict.status.error_message(),
            "mutation version 8589934601 already names a different resource (key-9)");
  // The refused requests for other runs must not have left a head behind.
  EXPECT_EQ(pg_.value("SELECT count(*) FROM rich_mutation_heads WHERE run_id <> 'r'"), "0");
}

TEST_F(RichPublishTest, DrainingRefusesBeforeAnyLock) {
  bookkeeping_->set_draining();
  RunKey key{"p", "r"};
  // With the run locked exclusively, a publish that asked for the run's lock would wait until its
  // deadline and fail with a different status. The immediate UNAVAILABLE thus shows that draining
  // is checked first. The guard must stay alive through the loop.
  auto held = run(locks_->lock_run_exclusive(key));
  for (auto version : {std::optional<uint64_t>(v(2, 1)), std::optional<uint64_t>()}) {
    auto out = publish(publication(version));
    EXPECT_EQ(out.status.error_code(), grpc::UNAVAILABLE);
    EXPECT_EQ(out.status.error_message(), "server shutting down");
  }
  // Neither refused request kept a flush permit, with or without a version.
  EXPECT_EQ(admission().flush_semaphore->available(), admission().flush_concurrency);
}

TEST_F(RichPublishTest, FailedRichInsertLeavesTheHeadMovedAndARetryWritesAgain) {
  // The fault fires once, so the first insert fails and the retry reaches the store.
  fault({{"match", "INSERT INTO vadr2.rich_metrics"}, {"action", "error"}, {"code", 241},
         {"message", "memory limit"}, {"times", 1}});
  auto failed = publish(publication(v(2, 1)));
  EXPECT_EQ(failed.status.error_code(), grpc::INTERNAL);
  EXPECT_TRUE(failed.status.error_message().starts_with("ClickHouse rich insert failed: "))
      << failed.status.error_message();
  EXPECT_TRUE(bookkeeping_->empty()) << "nothing bookkept after a failed insert";
  auto retried = publish(publication(v(2, 1)));
  ASSERT_TRUE(retried.status.ok()) << retried.status.error_message();
  // Outcome 2 shows that the failed attempt had already moved the head: the same version now
  // equals it. Since an equal version is written again, the retry supplies the missing row, and
  // the count of 1 shows that the failure stored none.
  EXPECT_EQ(retried.response.outcome(), 2);
  EXPECT_EQ(rich_rows(), 1u);
}

}  // namespace
}  // namespace nolt_server
