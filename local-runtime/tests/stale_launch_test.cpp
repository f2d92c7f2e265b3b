// Stale launch recovery as a table of the records a dead supervisor can leave behind, with a fake
// process table for the recorded identities and real process groups for the recorded groups.
#include "local-runtime/src/supervisor/stale_launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/supervisor/child.h"
#include "local-runtime/tests/fake_process_table.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::FakeTable;

// Starts a child that leads its own process group, so the returned pid names the group as well.
// With keep_running false the child is reaped before the return, leaving neither a process nor a
// group under that pid. A kept child is the caller's to kill and reap.
pid_t spawn_group(bool keep_running) {
  supervisor::Command c;
  c.program = keep_running ? "/bin/sleep" : "/bin/true";
  // A failed ASSERT leaves the test before its final kill; the sleep then ends by itself after 30
  // seconds.
  if (keep_running) c.args = {"30"};
  c.new_process_group = true;
  auto child = spawn_child(c);
  EXPECT_TRUE(child);
  pid_t pid = *child->pid();
  if (!keep_running) ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StaleLaunch, Table) {
  const pid_t live = spawn_group(true);
  const pid_t gone = spawn_group(false);
  const pid_t gone2 = spawn_group(false);
  const pid_t supervisor = 777777;  // only the fake table knows it
  FakeTable table;
  // The recorded start identity must be "100" to match this entry. A record with the same pid and
  // "99" counts as a different, earlier process.
  table.entries[supervisor] = {"/x/nolt", ::geteuid(), "100"};
  auto identity = [](pid_t pid, std::string start) {
    return ProcessIdentity{static_cast<uint32_t>(pid), 0, "/x/nolt", std::move(start)};
  };
  // Three of the four processes are gone, so the server alone decides the outcome: stack(gone) is
  // fully stopped, while stack(supervisor) gives the server pid 777777 with start "100", which
  // matches the fake table and blocks recovery.
  auto stack = [&](pid_t server_pid) {
    RunningStack r;
    r.supervisor = identity(gone, "1");
    r.postgresql = identity(gone2, "1");
    r.clickhouse = identity(supervisor, "99");  // the pid was reused: gone
    r.server = identity(server_pid, "100");
    return r;
  };

  // On success both records are cleared and degraded_after is compared. On failure degraded_after
  // is not read, since the whole manifest must be unchanged.
  struct Case {
    std::string name;
    std::optional<LaunchIntent> launching;
    std::optional<RunningStack> running;
    std::optional<std::string> degraded;
    std::string version;
    std::string error;  // empty: success
    bool written;
    std::optional<std::string> degraded_after;
  };
  const std::string v = std::string(commands::kNoltVersion);
  // The expected errors fix which groups are listed and in what order: gone2 is left out because
  // it is dead, and a live supervisor's 777777 comes before the child groups.
  std::vector<Case> cases = {
      {"all gone, no reason", LaunchIntent{identity(gone, "1"), 5, {uint32_t(gone2)}}, std::nullopt,
       std::nullopt, v, "", true, "a previous launch was interrupted"},
      {"all gone, old reason kept", LaunchIntent{identity(gone, "1"), 5, {}}, std::nullopt,
       "disk full", v, "", true, "disk full"},
      {"dead supervisor, live group",
       LaunchIntent{identity(gone, "1"), 5, {uint32_t(gone2), uint32_t(live)}}, std::nullopt,
       std::nullopt, v,
       fmt::format("an interrupted launch left live process groups [{}]; stop them, then retry",
                   live),
       false, std::nullopt},
      {"live supervisor first", LaunchIntent{identity(supervisor, "100"), 5, {uint32_t(live)}},
       std::nullopt, std::nullopt, v,
       fmt::format("an interrupted launch left live process groups [{}, {}]; stop them, then retry",
                   supervisor, live),
       false, std::nullopt},
      {"no records, same version", std::nullopt, std::nullopt, std::nullopt, v, "", false,
       std::nullopt},
      {"no records, older version", std::nullopt, std::nullopt, std::nullopt, "2026.1.1", "", true,
       std::nullopt},
      {"running, all gone", std::nullopt, stack(gone), std::nullopt, v, "", true, std::nullopt},
      {"running, server alive", std::nullopt, stack(supervisor), std::nullopt, v,
       "the recorded local stack has no supervisor but is not provably stopped; run `nolt doctor`",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ManagedRoots roots{dir / "data", dir / "state", dir / "cache"};
    // Only the state root is created, as the manifest is the one file these cases may write.
    ASSERT_EQ(::mkdir(roots.state.c_str(), 0700), 0);
    RuntimeManifest m;
    m.format_version = 1;
    m.launcher_version = c.version;
    m.launching = c.launching;
    m.running = c.running;
    m.degraded_reason = c.degraded;
    // Recovery edits m in place, so a copy is needed to show that a refused recovery changed
    // nothing in memory.
    const RuntimeManifest before = m;
    auto r = supervisor::recover_stale_launch(roots, m, table);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(m.launching, std::nullopt);
      EXPECT_EQ(m.running, std::nullopt);
      EXPECT_EQ(m.degraded_reason, c.degraded_after);
      EXPECT_EQ(m.launcher_version, v);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(m, before);
    }
    // The test never writes the manifest itself, so a file here can only come from recovery. With
    // no records and the current version, none may appear.
    auto on_disk = read_runtime_manifest_file(runtime_manifest_path(roots));
    EXPECT_EQ(on_disk.has_value(), c.written);
    if (on_disk) {
      EXPECT_EQ(*on_disk, m);
    }
  }
  ::kill(-live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

}  // namespace
}  // namespace nolt_local
