// InitRun, ImportRun, RenameRun and TerminateRun against PostgreSQL with a frozen database
// clock: each method's refusals as one table in the order of its checks, the answers built from
// the stored rows, the publications and the watchdog notices of a success, and TerminateRun
// refusing a run that another database writer took away.
#include <gtest/gtest.h>

#include "nolt-server/src/query/run_writes.h"
#include "nolt-server/tests/lifecycle_writes_support.h"

namespace nolt_server::query {
namespace {

using nolt::StatusCode;
using testing::at_ms;
using testing::kDay;
using testing::kNow;

// Carries one expected refusal: what labels the case in a failure, while code and message are
// compared for exact equality, so a reworded server message breaks the table that quotes it.
struct Refusal {
  std::string what;
  StatusCode code;
  std::string message;
};

// The ASSERT returns from this helper alone. An answer that wrongly succeeds therefore skips the
// two reads of error(), while the caller's loop still goes on to its next case.
template <typename T>
void expect_refused(const nolt::StatusResult<T>& answer, const Refusal& r) {
  ASSERT_FALSE(answer) << r.what;
  EXPECT_EQ(answer.error().code, r.code) << r.what;
  EXPECT_EQ(answer.error().message, r.message) << r.what;
}

// Fills the request without checking anything, so the tables can build malformed ids and names and
// leave the judging to init_run.
nolt::InitRunRequest init_request(std::string project, std::string run, std::string name) {
  nolt::InitRunRequest r;
  r.set_project_id(std::move(project));
  r.set_run_id(std::move(run));
  r.set_run_name(std::move(name));
  return r;
}
nolt::ImportRunRequest import_request(std::string project, std::string run, std::string name,
                                      int64_t created_at_ms) {
  nolt::ImportRunRequest r;
  r.set_project_id(std::move(project));
  r.set_run_id(std::move(run));
  r.set_run_name(std::move(name));
  r.set_created_at_ms(created_at_ms);
  return r;
}
nolt::RenameRunRequest rename_request(std::string project, std::string run, std::string name) {
  nolt::RenameRunRequest r;
  r.set_project_id(std::move(project));
  r.set_run_id(std::move(run));
  r.set_run_name(std::move(name));
  return r;
}
// The code is a signed 32-bit value and is set even when it is 0, which lets a test tell an exit
// code of 0 from an absent one.
nolt::TerminateRunRequest terminate_request(std::string project, std::string run, int32_t code) {
  nolt::TerminateRunRequest r;
  r.set_project_id(std::move(project));
  r.set_run_id(std::move(run));
  r.set_exit_code(code);
  return r;
}

// Held once because the InitRun and RenameRun tables expect the same text; exact comparison makes
// a difference between the two methods show up.
const std::string kBadIds = "project_id/run_id must be at most 256 bytes with no NUL bytes";
const std::string kBadName =
    "run_name must be 1..=2048 UTF-8 bytes after trimming, with no NUL bytes";
const std::string kImportOff = "bulk import is disabled on this server (set NOLT_IMPORT_ENABLED=1)";
const std::string kBadCreated =
    "created_at_ms must be a nonzero epoch-milliseconds timestamp inside the storable range";

// Gives each test the three states the methods tell apart: p/live is active, p/trashed has a
// deletion time, and p/purged exists as a tombstone with no row in runs. The publications and
// notices_ come from the base fixture.
class RunWritesTest : public testing::LifecycleWritesTest {
 protected:
  void SetUp() override {
    LifecycleWritesTest::SetUp();
    // The ingest time, nine seconds before the frozen clock, is read back by the rename test and
    // replaced by a newer one in the termination test, so changing it affects both.
    seed({.run_id = "live", .ordinal = 1, .ingested = at_ms(kNow - 9000)});
    seed({.run_id = "trashed", .ordinal = 2, .deleted = at_ms(kNow - kDay)});
    run("INSERT INTO run_ids (run_id, project_id) VALUES ('live', 'p'), ('trashed', 'p')");
    run("INSERT INTO purged_runs (project_id, run_id) VALUES ('p', 'purged')");
    // Ordinals 1 and 2 are taken by the seeded runs, so the counter has to stand at 3; the first
    // run that a test creates is then expected to get ordinal 3.
    run("UPDATE projects SET next_run_ordinal = 3");
  }
  // Unwraps a success. It returns a value, so it cannot use ASSERT; on an error it records the
  // failure and hands back a default T, and the test continues on empty fields instead of reading
  // a missing value.
  template <typename T>
  T ok(nolt::StatusResult<T> answer) {
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(T{});
  }
};

TEST_F(RunWritesTest, InitRunRefusals) {
  const Refusal reserved{"", StatusCode::invalid_argument, "project_id 'trash' is reserved"};
  // The malformed requests come first and need no stored run. The later ones have valid fields and
  // depend on the seeded rows: live belongs to p, so asking for it in q gives already_exists,
  // while trashed and purged give failed_precondition with the state in parentheses. The 257-byte
  // id is one byte over the limit of 256.
  struct Case {
    nolt::InitRunRequest request;
    Refusal refusal;
  } cases[] = {
      {init_request("", "r", ""),
       {"empty id", StatusCode::invalid_argument, "project_id and run_id are required"}},
      {init_request("p", std::string(257, 'r'), ""),
       {"long id", StatusCode::invalid_argument, kBadIds}},
      {init_request("p", "..", ""),
       {"dot id", StatusCode::invalid_argument,
        "project_id and run_id cannot be '.' or '..' because browsers normalize URL path "
        "segments"}},
      {init_request("trash", "r", ""), reserved},
      {init_request("p", "r", "  \t "), {"blank name", StatusCode::invalid_argument, kBadName}},
      {init_request("q", "live", "n"),
       {"other project", StatusCode::already_exists,
        "run id \"live\" already belongs to another project and cannot be initialized in \"q\""}},
      {init_request("p", "trashed", "n"),
       {"trashed", StatusCode::failed_precondition,
        "run p/trashed cannot be initialized (Trashed)"}},
      {init_request("p", "purged", "n"),
       {"purged", StatusCode::failed_precondition, "run p/purged cannot be initialized (Purged)"}},
  };
  // The cases run against one database in turn, so a refusal that wrote something could change the
  // answer of a later case.
  for (auto& c : cases) expect_refused(block_on(init_run(stores_, c.request)), c.refusal);
  // A refusal must be invisible outside the call: no version change is published and no lifecycle
  // notice is sent.
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(RunWritesTest, InitRunCreatesThenResumes) {
  // The spaces around the name are trimmed before it is stored, so both the answer and the notice
  // carry "first".
  auto first = ok(block_on(init_run(stores_, init_request("p", "new", "  first  "))));
  EXPECT_EQ(first.run().run_name(), "first");
  EXPECT_EQ(first.run().ordinal(), 3u);
  ASSERT_TRUE(first.has_rich_writer_epoch());
  // A new run starts at writer epoch 1 and the second InitRun of the same run answers 2, so two
  // successive writers of one run can be told apart by their epochs.
  EXPECT_EQ(first.rich_writer_epoch(), 1u);
  auto second = ok(block_on(init_run(stores_, init_request("p", "new", "second"))));
  EXPECT_EQ(second.run().run_name(), "first") << "a resumed run keeps its name";
  // Resuming reuses the stored ordinal; a second ordinal taken from the counter would show here as
  // 4.
  EXPECT_EQ(second.run().ordinal(), 3u);
  EXPECT_EQ(second.rich_writer_epoch(), 2u);
  EXPECT_EQ(published().size(), 2u);
  // Stops the test before notices_[0] is read from an empty list.
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0].event(), nolt::RUN_LIFECYCLE_EVENT_INITIALIZED);
  EXPECT_EQ(notices_[0].run_name(), "first");
  // The exit code has explicit presence: an initialization leaves it unset, whereas a termination
  // sets it even for 0.
  EXPECT_FALSE(notices_[0].has_exit_code());
  EXPECT_EQ(notices_[0].status(), 0);

  stores_.notify = nullptr;  // no watchdog: nothing is built
  // The run still initializes without a notifier; the count staying at 2 shows that no third
  // notice appeared.
  ok(block_on(init_run(stores_, init_request("p", "live", "x"))));
  EXPECT_EQ(notices_.size(), 2u);
}

TEST_F(RunWritesTest, ImportRunRefusalsComeInTheirOrder) {
  const Refusal off{"off", StatusCode::failed_precondition, kImportOff};
  // Everything in this request is wrong, yet the answer is the disabled one, so the switch is
  // checked before the time, the ids and the name.
  expect_refused(block_on(import_run(stores_, import_request("", "", "", 0))), off);
  stores_.import_enabled = true;
  // The first request has a zero time and empty ids and is refused for its time, which puts the
  // time check before the id check. The last two use the time 1, which passes, so they reach the
  // id check and the state check.
  struct Case {
    nolt::ImportRunRequest request;
    Refusal refusal;
  } cases[] = {
      {import_request("", "", "", 0),
       {"zero time first", StatusCode::invalid_argument, kBadCreated}},
      {import_request("p", "r", "n", 9000000000000001),
       {"time past range", StatusCode::invalid_argument, kBadCreated}},
      {import_request("", "r", "n", 1),
       {"empty id", StatusCode::invalid_argument, "project_id and run_id are required"}},
      {import_request("p", "trashed", "n", 1),
       {"trashed", StatusCode::failed_precondition,
        "run p/trashed cannot be initialized (Trashed)"}},
  };
  for (auto& c : cases) expect_refused(block_on(import_run(stores_, c.request)), c.refusal);
}

TEST_F(RunWritesTest, ImportRunStampsANewRunAndKeepsAnActiveOne) {
  stores_.import_enabled = true;
  // The caller's creation time is stored instead of the frozen clock's, which is what separates an
  // import from an initialization.
  auto created = ok(block_on(import_run(stores_, import_request("p", "imp", "n", 1600000000000))));
  EXPECT_EQ(created.run().created_at_ms(), 1600000000000);
  // Ends the run by plain SQL instead of TerminateRun, which leaves the run's version at 0 and
  // sends no notice. Both are checked below, so any change seen there must come from the second
  // import.
  run("UPDATE runs SET exit_code = 3, terminated_at = now() WHERE run_id = 'imp'");
  auto again = ok(block_on(import_run(stores_, import_request("p", "imp", "m", 1500000000000))));
  // The second import offers an earlier time, 1500000000000, and another name; the stored time
  // wins because the run already exists.
  EXPECT_EQ(again.run().created_at_ms(), 1600000000000);
  EXPECT_TRUE(again.run().has_terminated_at_ms()) << "an import does not clear the run's end";
  EXPECT_EQ(scalar("SELECT version FROM runs WHERE run_id = 'imp'"), 0);
  EXPECT_TRUE(notices_.empty()) << "ImportRun sends no notice";
  std::string wire;
  // Protobuf matches fields by number, not by message type. Reading the import answer as an
  // InitRunResponse would therefore turn a stray field 2 into a writer epoch.
  ASSERT_TRUE(again.SerializeToString(&wire));
  nolt::InitRunResponse as_init;
  ASSERT_TRUE(as_init.ParseFromString(wire));
  EXPECT_FALSE(as_init.has_rich_writer_epoch()) << "no field 2";
}

TEST_F(RunWritesTest, RenameRunRefusals) {
  // The request with a NUL in its id also has a blank name and is refused for the id, so ids are
  // checked before names. Its string needs the explicit length 3, as a plain literal would end at
  // the NUL and give "a". A purged run answers not_found exactly like one that never existed,
  // while a trashed run is reported as unavailable.
  struct Case {
    nolt::RenameRunRequest request;
    Refusal refusal;
  } cases[] = {
      {rename_request("p", "", "n"),
       {"empty id", StatusCode::invalid_argument, "project_id and run_id are required"}},
      {rename_request("p", std::string("a\0b", 3), " "),
       {"nul id", StatusCode::invalid_argument, kBadIds}},
      {rename_request("p", "live", std::string(2049, 'n')),
       {"long name", StatusCode::invalid_argument, kBadName}},
      {rename_request("p", "never", "n"),
       {"missing", StatusCode::not_found, "run p/never was not found"}},
      {rename_request("p", "purged", "n"),
       {"purged", StatusCode::not_found, "run p/purged was not found"}},
      {rename_request("p", "trashed", "n"),
       {"trashed", StatusCode::failed_precondition, "run p/trashed is unavailable (Trashed)"}},
  };
  for (auto& c : cases) expect_refused(block_on(rename_run(stores_, c.request)), c.refusal);
  EXPECT_TRUE(published().empty());
}

TEST_F(RunWritesTest, RenameRunPublishesOnlyAChange) {
  // The new name is trimmed like that of InitRun, so " better " with its spaces and "better" count
  // as the same name in the second call.
  auto renamed = ok(block_on(rename_run(stores_, rename_request("p", "live", "  better "))));
  EXPECT_EQ(renamed.run().run_name(), "better");
  // The rename request carries no ingest time, so this value shows that the answer was built from
  // the stored row.
  EXPECT_EQ(renamed.run().last_ingested_at_ms(), kNow - 9000);
  auto changes = published();
  ASSERT_EQ(changes.size(), 1u);
  // A rename moves the project's version from 0 to 1 and leaves the run's version out of the
  // publication.
  EXPECT_EQ(changes[0].project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 1}}));
  EXPECT_TRUE(changes[0].run_versions.empty());
  EXPECT_FALSE(changes[0].global_version);

  auto same = ok(block_on(rename_run(stores_, rename_request("p", "live", "better"))));
  EXPECT_EQ(same.run().run_name(), "better");
  // published() hands over what arrived since its previous call, so the first rename's change is
  // not seen again here.
  EXPECT_TRUE(published().empty()) << "an unchanged name publishes nothing";
  EXPECT_EQ(scalar("SELECT version FROM projects WHERE project_id = 'p'"), 1);
}

TEST_F(RunWritesTest, TerminateRunRefusals) {
  // TerminateRun rejects empty ids but has no length or NUL check, so odd ids reach the lookup and
  // come back as not_found. The second message is built from a five-byte std::string, which keeps
  // its NUL through fmt::format. PostgreSQL text cannot hold a NUL, so no stored run can have that
  // id.
  struct Case {
    nolt::TerminateRunRequest request;
    Refusal refusal;
  } cases[] = {
      {terminate_request("", "live", 0),
       {"empty id", StatusCode::invalid_argument, "project_id and run_id are required"}},
      {terminate_request("p", std::string(300, 'r'), 0),
       {"long id is looked up", StatusCode::not_found,
        fmt::format("run p/{} was not found", std::string(300, 'r'))}},
      {terminate_request("p", std::string("li\0ve", 5), 0),
       {"nul id is looked up", StatusCode::not_found,
        fmt::format("run p/{} was not found", std::string("li\0ve", 5))}},
      {terminate_request("p", "trashed", 1),
       {"trashed", StatusCode::failed_precondition, "run p/trashed is unavailable (Trashed)"}},
  };
  for (auto& c : cases) expect_refused(block_on(terminate_run(stores_, c.request)), c.refusal);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(RunWritesTest, TerminateRunRecordsTheEndAndFoldsThePendingIngest) {
  stores_.bookkeeping = std::make_shared<ingest::IngestBookkeeping>();
  ingest::BatchSummary summary;
  summary.touches = {{"p", "live", kNow - 100, {}}};
  // The newer ingest time, kNow - 100, sits in the bookkeeping alone at this point, while the row
  // still says kNow - 9000. The termination has to write it out with the end of the run.
  record_committed_batch(*stores_.bookkeeping, summary, kNow - 100);
  ok(block_on(terminate_run(stores_, terminate_request("p", "live", 0))));
  // EXTRACT gives seconds with a fraction, so the value is scaled to milliseconds before it is
  // compared with kNow - 100.
  EXPECT_EQ(scalar("SELECT (EXTRACT(EPOCH FROM last_ingested_at) * 1000)::BIGINT FROM runs"
                   " WHERE run_id = 'live'"),
            kNow - 100);
  // Ends the run a second time with the smallest 32-bit value: a repeated termination succeeds,
  // replaces the exit code and publishes again.
  ok(block_on(terminate_run(stores_, terminate_request("p", "live", -2147483648))));
  EXPECT_EQ(scalar("SELECT exit_code FROM runs WHERE run_id = 'live'"), -2147483648);
  auto changes = published();
  ASSERT_EQ(changes.size(), 2u);
  // Each of the two terminations raised both versions by one, so the second publication names
  // version 2 for the run and for the project.
  EXPECT_EQ(changes[1].run_versions, (std::vector<std::pair<std::string, uint64_t>>{{"live", 2}}));
  EXPECT_EQ(changes[1].project_versions, (std::vector<std::pair<std::string, uint64_t>>{{"p", 2}}));
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[0].event(), nolt::RUN_LIFECYCLE_EVENT_TERMINATED);
  EXPECT_EQ(notices_[0].run_name(), "name of live");
  ASSERT_TRUE(notices_[0].has_exit_code()) << "present also when 0";
  EXPECT_EQ(notices_[0].exit_code(), 0);
  EXPECT_EQ(notices_[0].status(), 0);
}

TEST_F(RunWritesTest, TerminateRunOfARowAnotherWriterTookAwayIsNotFound) {
  // Passes the state check, then the update matches no row.
  run("CREATE FUNCTION skip_live() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.run_id = 'live' THEN RETURN NULL; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER skip_live BEFORE UPDATE ON runs FOR EACH ROW EXECUTE FUNCTION skip_live()");
  // This message has no project or run id, unlike the lookup's "run p/... was not found", which
  // shows that the refusal came from the update that matched no row. A BEFORE trigger returning
  // NULL makes PostgreSQL skip the row without an error, so the row count is the one sign of it.
  expect_refused(block_on(terminate_run(stores_, terminate_request("p", "live", 0))),
                 {"gone", StatusCode::not_found, "run was not found"});
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(notices_.empty());
}

}  // namespace
}  // namespace nolt_server::query
