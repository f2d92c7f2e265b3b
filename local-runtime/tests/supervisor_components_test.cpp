// Component process faults, each with a small fixture: a failed recording, a leader that leaves
// a grandchild in its group, one that ignores SIGTERM, failing checked commands; and process
// identities against the real and a fake process table.
#include "local-runtime/src/supervisor/components.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-runtime/src/private_files.h"
#include "local-runtime/src/process_identity.h"
#include "local-runtime/tests/fake_process_table.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::run_io_for;

supervisor::Command shell(std::string script) {
  supervisor::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.new_process_group = true;
  return c;
}

// A leader with no children of its own, so that its group ends with it.
supervisor::Command sleeper(std::string seconds = "30") {
  supervisor::Command c;
  c.program = "/bin/sleep";
  c.args = {std::move(seconds)};
  return c;
}

void kill_group(pid_t group) {
  ::kill(-group, SIGKILL);
}

supervisor::RuntimeContext context_in(const test::TempDir& dir) {
  supervisor::RuntimeContext ctx;
  ctx.roots = {dir / "data", dir / "state", dir / "cache"};
  ::mkdir(ctx.roots.state.c_str(), 0700);
  ctx.manifest.format_version = 1;
  ctx.manifest.launching = LaunchIntent{};
  return ctx;
}

TEST(ComponentProcesses, RecordedGroupIsWrittenBeforeTheStartGoesOn) {
  test::TempDir dir;
  auto ctx = context_in(dir);
  supervisor::ComponentProcesses procs;
  auto started = run_io_for(procs.spawn_recorded_child(ctx, shell("sleep 30"), "PostgreSQL"));
  ASSERT_TRUE(started && *started) << (*started).error().to_string();
  auto& c = **started;
  EXPECT_EQ(c.process_group, *c.child.pid());
  EXPECT_EQ(::getpgid(c.process_group), c.process_group);
  auto on_disk = read_runtime_manifest_file(runtime_manifest_path(ctx.roots));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->launching->child_process_groups,
            std::vector<uint32_t>{static_cast<uint32_t>(c.process_group)});
  kill_group(c.process_group);
  auto status = run_io_for(c.child.wait());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(format_exit_status(**status), "signal: 9 (SIGKILL)");
  // Reaped once; the handle keeps the status and forgets the pid.
  EXPECT_EQ(c.child.pid(), std::nullopt);
  EXPECT_EQ(child_pid_or_error(c.child, "PostgreSQL").error().to_string(),
            "PostgreSQL has no process id");
}

TEST(ComponentProcesses, FailedRecordingTerminatesAndReturnsTheWriteError) {
  test::TempDir dir;
  auto ctx = context_in(dir);
  ASSERT_EQ(::mkdir(runtime_manifest_path(ctx.roots).c_str(), 0700), 0);
  auto expected = write_runtime_manifest(ctx.manifest, runtime_manifest_path(ctx.roots));
  ASSERT_FALSE(expected);
  supervisor::ComponentProcesses procs;
  auto started = run_io_for(procs.spawn_recorded_child(ctx, sleeper(), "ClickHouse"));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().to_string(), expected.error().to_string());
  // The pid stays appended in memory; the group received SIGTERM and is gone.
  ASSERT_EQ(ctx.manifest.launching->child_process_groups.size(), 1u);
  pid_t group = static_cast<pid_t>(ctx.manifest.launching->child_process_groups[0]);
  EXPECT_TRUE(supervisor::probe_process_group(group, "ClickHouse"));
}

TEST(ComponentProcesses, MissingLaunchIntent) {
  test::TempDir dir;
  auto ctx = context_in(dir);
  ctx.manifest.launching.reset();
  supervisor::ComponentProcesses procs;
  auto started = run_io_for(procs.spawn_recorded_child(ctx, shell("exit 0"), "initdb"));
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().to_string(), "launch intent is missing");
}

TEST(ComponentProcesses, SpawnFailureIsNotRecorded) {
  test::TempDir dir;
  auto ctx = context_in(dir);
  supervisor::Command c;
  c.program = dir / "missing";
  supervisor::ComponentProcesses procs;
  auto started = run_io_for(procs.spawn_recorded_child(ctx, c, "nolt-server"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->error().to_string(),
            "start nolt-server: No such file or directory (os error 2)");
  EXPECT_TRUE(ctx.manifest.launching->child_process_groups.empty());
}

TEST(ComponentProcesses, ExitedLeaderNotSignalledOnlyProbed) {
  // The leader exits by itself and leaves a grandchild; it is asked without waiting, which reaps
  // it, and the probe reports the grandchild.
  auto child = spawn_child(shell("sleep 30 & exit 0"));
  ASSERT_TRUE(child);
  pid_t group = *child->pid();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, group, &info, WEXITED | WNOWAIT), 0);
  supervisor::ComponentProcesses procs;
  auto reported = run_io_for(
      procs.terminate_after_startup_failure(*child, "ClickHouse", nolt::Error("start failed")));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->to_string(),
            fmt::format("ClickHouse process group {} still has a live member", group));
  EXPECT_EQ(child->pid(), std::nullopt);
  kill_group(group);

  // Without a grandchild the start error itself comes back.
  auto lone = spawn_child(shell("exit 3"));
  ASSERT_TRUE(lone);
  ASSERT_EQ(::waitid(P_PID, *lone->pid(), &info, WEXITED | WNOWAIT), 0);
  reported = run_io_for(
      procs.terminate_after_startup_failure(*lone, "ClickHouse", nolt::Error("start failed")));
  EXPECT_EQ(reported->to_string(), "start failed");
}

TEST(ComponentProcesses, IgnoredSigtermHoldsFailClosed) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  supervisor::Command c = shell("trap '' TERM; echo ready; exec >&-; while :; do sleep 0.05; done");
  c.fds = {{ready[1], 1}};
  auto child = spawn_child(c);
  ::close(ready[1]);
  ASSERT_TRUE(child);
  pid_t group = *child->pid();
  // The trap is in place once the shell says so.
  EXPECT_EQ(test::drain(ready[0]), "ready\n");
  supervisor::ComponentProcesses procs(100ms);
  testing::internal::CaptureStderr();
  auto reported = run_io_for(procs.terminate_after_startup_failure(
                                 *child, "nolt-server", nolt::Error("ready probe failed")),
                             800ms);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(reported) << "the hold completed";
  EXPECT_EQ(err,
            "nolt-server ignored SIGTERM after startup failure: ready probe failed; retaining "
            "child handles and the runtime lock for fail-closed diagnosis\n");
  EXPECT_TRUE(child->pid().has_value());
  kill_group(group);
  ::waitpid(group, nullptr, 0);
}

TEST(ComponentProcesses, StaleReadinessDoesNotEndTheWait) {
  // A connection whose peer closed has its event picked up by the reactor, then is closed before
  // that event is handled; the pidfd registered next takes its slot and receives the event. The
  // wait must still last until the child exits.
  asio::io_context io;
  auto child = spawn_child(sleeper("0.3"));
  ASSERT_TRUE(child);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto connection = std::make_unique<asio::posix::stream_descriptor>(io, pair[0]);
  connection->async_wait(asio::posix::stream_descriptor::wait_read, [](auto) {});
  std::optional<nolt::Result<std::optional<supervisor::ExitStatus>>> waited;
  auto body = [&]() -> asio::awaitable<void> {
    ::close(pair[1]);
    co_await asio::post(io, asio::use_awaitable);
    connection.reset();
    waited = co_await child->wait_for(10s);
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(20s);
  ASSERT_TRUE(waited && *waited) << "the wait failed or never ended";
  ASSERT_TRUE(waited->value().has_value()) << "the wait ended before the child did";
  EXPECT_EQ(format_exit_status(*waited->value()), "exit status: 0");
}

TEST(CheckedCommand, Outcomes) {
  struct Case {
    std::string script, error;
  } cases[] = {
      {"echo fine", ""},
      // Large outputs on both pipes must not deadlock the wait.
      {"head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0", ""},
      {"printf '  role \\377 missing\\n' >&2; exit 1",
       "createdb failed:   role \xEF\xBF\xBD missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_io_for(run_checked_command(shell(c.script), "createdb"));
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(*r) << r->error().to_string();
    } else {
      EXPECT_EQ(r->error().to_string(), c.error);
    }
  }
  supervisor::Command missing;
  missing.program = "/nonexistent/pg_ctl";
  auto r = run_io_for(run_checked_command(missing, "pg_ctl stop"));
  EXPECT_EQ(r->error().to_string(), "pg_ctl stop: No such file or directory (os error 2)");
}

using test::FakeTable;

// A pid that the table no longer has and whose group is empty: a reaped child's.
pid_t dead_pid() {
  auto child = spawn_child(shell("exit 0"));
  EXPECT_TRUE(child);
  pid_t pid = *child->pid();
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProcessIdentityTable, StatParsing) {
  std::string fields;
  for (int i = 3; i <= 30; ++i) fields += " " + std::to_string(i == 22 ? 98765 : i);
  EXPECT_EQ(parse_stat_start_time("42 (a) b) (c)" + fields), "98765");
  EXPECT_EQ(parse_stat_start_time("42 (a)" + fields.substr(0, 20)), std::nullopt);
  EXPECT_EQ(parse_stat_start_time("no parenthesis"), std::nullopt);
}

TEST(ProcessIdentityTable, RealProcess) {
  test::TempDir dir;
  std::string self = *canonical_path("/proc/self/exe");
  ASSERT_EQ(::symlink(self.c_str(), (dir / "link").c_str()), 0);
  auto id = process_identity(::getpid(), dir / "link");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->executable, self);
  EXPECT_EQ(id->owner_uid, ::geteuid());
  EXPECT_EQ(read_process_start_identity(::getpid()), id->start_identity);
  EXPECT_FALSE(recorded_process_gone(*id));
  EXPECT_EQ(process_identity(::getpid(), "/bin/sh").error().to_string(),
            fmt::format("process {} executable is {}, expected {}", ::getpid(), self,
                        *canonical_path("/bin/sh")));
}

TEST(ProcessIdentityTable, FakeTableCases) {
  const pid_t pid = 4242;
  FakeTable table;
  table.entries[pid] = {"/bin/sh", ::geteuid(), "500"};
  ProcessIdentity recorded{static_cast<uint32_t>(pid), ::geteuid(), "/bin/sh", "500"};
  EXPECT_FALSE(recorded_process_gone(recorded, table));
  table.entries[pid].start_identity = "501";  // pid reused by a later process
  EXPECT_TRUE(recorded_process_gone(recorded, table));

  // No entry: the group decides. A live group of our own counts as not gone.
  auto alive = spawn_child(shell("sleep 30"));
  ASSERT_TRUE(alive);
  recorded.pid = static_cast<uint32_t>(*alive->pid());
  EXPECT_FALSE(recorded_process_gone(recorded, table));
  kill_group(*alive->pid());
  ::waitpid(*alive->pid(), nullptr, 0);
  recorded.pid = static_cast<uint32_t>(dead_pid());
  EXPECT_TRUE(recorded_process_gone(recorded, table));

  struct Case {
    ProcessEntry entry;
    std::string error;
  } cases[] = {
      {{std::nullopt, ::geteuid(), "1"}, "process 4242 has no executable path"},
      {{"/bin/sh", std::nullopt, "1"}, "process has no effective user identity"},
      {{"/bin/sh", ::geteuid() + 1, "1"}, "process 4242 is owned by a different OS account"},
  };
  for (const auto& c : cases) {
    table.entries[pid] = c.entry;
    EXPECT_EQ(process_identity(pid, "/bin/sh", table).error().to_string(), c.error);
  }
  table.entries.clear();
  EXPECT_EQ(process_identity(pid, "/bin/sh", table).error().to_string(),
            "process 4242 is not running");
}

}  // namespace
}  // namespace nolt_local
