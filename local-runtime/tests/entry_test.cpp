// The `nolt` program as a process: exit statuses, the single "error: " line, the prologue's
// order and the commands' first steps.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/commands/main.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::Ran;
using test::TempDir;

// The arguments are taken by value so that the program's own path can be put in front as argv[0];
// callers pass just what follows the name.
Ran nolt(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), NOLT_BINARY);
  return test::run_program(args, env);
}

// A command line the parser refuses exits with 2, while a command that fails later exits with 1,
// as the tests below expect. Callers can tell the two apart by status alone.
TEST(Entry, ParserOutcomes) {
  Ran none = nolt({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Usage"), std::string::npos);

  Ran version = nolt({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "nolt 2026.9.26\n");

  // A refused argument ends before the prologue: the legacy variable is never looked at.
  Ran usage = nolt({"ports", "--dashboard", "20000"}, {{"VADR2_LOCAL_ROOT", ""}});
  // The same empty VADR2_LOCAL_ROOT makes the first case of the next test fail with status 1 and
  // an error naming it. Status 2 and a stderr without that name therefore show that parsing
  // stopped the run first.
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.find("VADR2_LOCAL_ROOT"), std::string::npos);
}

TEST(Entry, PrologueFailuresAreOneErrorLine) {
  TempDir dir;
  const std::string root = dir / "root";
  // An empty `env` is also a marker: the loop below runs such a case under another user id and
  // passes on just `args[0]`, so it can hold no more than the command word.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // Several cases break two things at once to pin the order of the checks. The first `__supervise`
  // case has a usable NOLT_LOCAL_ROOT and descriptor numbers that are accepted, yet the old
  // variable is what gets reported. The `status` case sets two VADR2_ names and expects
  // VADR2_SERIES_CACHE to be named. The value " YeS " counts as yes after trimming and case
  // folding: `start` gets past the variable and stops at the missing artifacts, where "2" is
  // refused as a value.
  const Case cases[] = {
      {{"__supervise", "--lock-fd", "190", "--ready-fd", "191"},
       {{"VADR2_LOCAL_ROOT", ""}, {"NOLT_LOCAL_ROOT", root}},
       "error: VADR2_LOCAL_ROOT is no longer supported; use NOLT_LOCAL_ROOT\n"},
      {{"status"},
       {{"VADR2_IMPORT_ENABLED", "1"}, {"VADR2_SERIES_CACHE", "1"}},
       "error: VADR2_SERIES_CACHE is no longer supported; use NOLT_SERIES_CACHE\n"},
      {{"start"},
       {{"NOLT_LOCAL_NO_INSTALL", "2"}, {"NOLT_LOCAL_ROOT", root}},
       "error: NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got \"2\"\n"},
      {{"ensure"},
       {{"NOLT_LOCAL_NO_INSTALL", "2"}, {"NOLT_LOCAL_ROOT", root}},
       "error: NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got \"2\"\n"},
      {{"open", "--no-browser"},
       {{"NOLT_LOCAL_NO_INSTALL", "2"}, {"NOLT_LOCAL_ROOT", root}},
       "error: NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got \"2\"\n"},
      {{"start"},
       {{"NOLT_LOCAL_NO_INSTALL", " YeS "}, {"NOLT_LOCAL_ROOT", root}},
       "error: local database artifacts are not installed; run `nolt install`\n"},
      {{"stop"}, {{"NOLT_LOCAL_ROOT", ""}}, "error: NOLT_LOCAL_ROOT must be an absolute path\n"},
      {{"doctor"}, {}, "error: cannot determine per-user nolt-local-runtime directories\n"},
      {{"__supervise", "--lock-fd", "3", "--ready-fd", "4"},
       {{"NOLT_LOCAL_ROOT", root}},
       "error: invalid inherited supervisor descriptors\n"},
      {{"__supervise", "--lock-fd", "190", "--ready-fd", "192"},
       {{"NOLT_LOCAL_ROOT", root}},
       "error: invalid inherited supervisor descriptors\n"},
  };
  for (const Case& c : cases) {
    // Without HOME and with an unknown user id there is no home directory: run as nobody's uid
    // only where the case leaves the roots to the XDG branch.
    std::map<std::string, std::string> env = c.env;
    // Root has a home directory in the user database even when HOME is unset, so `doctor` would
    // find its directories. Switching to uid 54321 takes that fallback away.
    Ran ran = c.env.empty() && ::geteuid() == 0
                  ? test::run_program({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321",
                                       "--clear-groups", NOLT_BINARY, c.args[0]},
                                      env)
                  : nolt(c.args, env);
    // An ordinary user cannot change uid and has a home of their own, so the result of the case
    // without variables is not judged there.
    if (c.env.empty() && ::geteuid() != 0) continue;
    EXPECT_EQ(ran.status, 1) << c.err;
    EXPECT_EQ(ran.err, c.err);
    EXPECT_TRUE(ran.out.empty()) << ran.out;
  }
}

// Three runs against one root: no manifest yet, a manifest with another identity, then the
// matching one. The order matters, because the manifest is written between the first and the
// second run.
TEST(Entry, OpenChecksTheExpectedIdentityFirst) {
  TempDir dir;
  const std::string root = dir / "root";
  ManagedRoots roots = *roots_under_local_root(root);
  ASSERT_TRUE(prepare_managed_roots(roots));
  // A well-formed version 4 UUID, so the parser accepts it and the refusal comes from the
  // comparison with the installed identity.
  const std::string other = "00000000-0000-4000-8000-000000000000";

  // With no manifest there is nothing to compare against. The expected error keeps the cause, down
  // to the path and errno, behind the refusal to install a replacement.
  Ran missing = nolt({"open", "--expected-installation-uuid", other, "--no-browser"},
                     {{"NOLT_LOCAL_ROOT", root}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            fmt::format("error: the expected local installation is unavailable; refusing to "
                        "install a replacement: open manifest {}/state/runtime.json: No such file "
                        "or directory (os error 2)\n",
                        root));

  // The UUID stored for the installation also goes into the manifest, so the last run can name an
  // identity that matches.
  Uuid uuid = *ensure_installation_uuid(roots);
  ArtifactPair catalog = *load_artifact_catalog(current_platform());
  RuntimeManifest m =
      new_runtime_manifest("2026.9.26", catalog.postgresql, catalog.clickhouse, uuid, 20000, 20001);
  ASSERT_TRUE(write_runtime_manifest(m, runtime_manifest_path(roots)));

  // This run leaves out --no-browser: the mismatch has to end the command before the dashboard is
  // opened.
  Ran changed =
      nolt({"open", "--expected-installation-uuid", other, "p"}, {{"NOLT_LOCAL_ROOT", root}});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err,
            "error: local nolt installation identity changed; refusing to open the dashboard\n");

  Ran same =
      nolt({"open", "--expected-installation-uuid", to_string(uuid)}, {{"NOLT_LOCAL_ROOT", root}});
  // The identity matches: open goes on to install, which the shipped catalog refuses.
  EXPECT_EQ(same.err, fmt::format("error: {}\n", kCatalogNotFrozen));
}

// The shipped catalog is not frozen: every road to an installation refuses it at once and
// leaves no directory behind, while status and doctor still report.
TEST(Entry, UnfrozenCatalogRefusesEveryInstall) {
  TempDir dir;
  const std::string root = dir / "root";
  const std::vector<std::vector<std::string>> installs = {
      {"install"}, {"start"}, {"ensure", "--json"}, {"open", "--no-browser", "p", "r"}};
  // The root is checked inside the loop, so a command that created it would be named in the
  // failure. It also means that each command starts with no root present.
  for (const auto& args : installs) {
    Ran r = nolt(args, {{"NOLT_LOCAL_ROOT", root}});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, fmt::format("error: {}\n", kCatalogNotFrozen)) << args[0];
    EXPECT_TRUE(r.out.empty()) << args[0] << ": " << r.out;
    EXPECT_FALSE(std::filesystem::exists(root)) << args[0];
  }
  // Not being installed is an answer for `status`, which exits with 0 and writes to stdout.
  // `doctor` treats the same state as a failed check: the report goes to stdout and the summary
  // error to stderr.
  Ran status = nolt({"status"}, {{"NOLT_LOCAL_ROOT", root}});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "local runtime is not installed; run `nolt install`\n");
  Ran doctor = nolt({"doctor"}, {{"NOLT_LOCAL_ROOT", root}});
  EXPECT_EQ(doctor.err, "error: local runtime has failed checks\n");
  EXPECT_NE(doctor.out.find("FAIL runtime-state        local runtime is not installed"),
            std::string::npos)
      << doctor.out;
}

// Only start, ensure and open read the install permission.
TEST(Entry, OtherCommandsIgnoreTheInstallPermission) {
  // The value "2" is one that `start`, `ensure` and `open` refuse in the table above. Here both
  // commands must get as far as their own outcome, which for `install` is the catalog's refusal.
  TempDir dir;
  std::map<std::string, std::string> env = {{"NOLT_LOCAL_NO_INSTALL", "2"},
                                            {"NOLT_LOCAL_ROOT", dir / "root"}};
  Ran status = nolt({"status"}, env);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "local runtime is not installed; run `nolt install`\n");
  Ran install = nolt({"install"}, env);
  EXPECT_EQ(install.status, 1);
  EXPECT_EQ(install.err, fmt::format("error: {}\n", kCatalogNotFrozen));
}

// The command runs inside the test process, because a child's descriptors could not be inspected
// after it had ended.
TEST(Entry, SuperviseClosesTheInheritedDescriptors) {
  TempDir dir;
  test::ScopedEnv env({{"NOLT_LOCAL_ROOT", dir / "root"}});
  int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  int ready = ::open((dir / "ready").c_str(), O_RDWR | O_CREAT, 0600);
  // The numbers are fixed by the command, so the files are moved onto exactly 190 and 191. The
  // first descriptors are then closed, which leaves these as the sole copies.
  ASSERT_EQ(::dup2(lock, 190), 190);
  ASSERT_EQ(::dup2(ready, 191), 191);
  ::close(lock);
  ::close(ready);

  // Descriptors other than 190 and 191 are refused without touching either.
  auto wrong = commands::run_command(commands::cli::Supervise{190, 192});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid inherited supervisor descriptors");
  // F_GETFD gives 0 for an open descriptor without close-on-exec, which is how dup2 leaves it. A
  // closed one gives -1, so 0 here shows both that it is open and that its flag is unchanged.
  EXPECT_EQ(::fcntl(190, F_GETFD), 0);
  EXPECT_EQ(::fcntl(191, F_GETFD), 0);

  // The state root is missing, so the supervisor's log cannot be opened; both descriptors are
  // closed all the same.
  auto r = commands::run_command(commands::cli::Supervise{190, 191});
  // A failure this early must still release both descriptors, since the caller has handed them
  // over and a leaked lock descriptor could keep its lock held.
  ASSERT_FALSE(r);
  std::string log = dir / "root/state/supervisor.log";
  EXPECT_EQ(r.error().to_string(), "open log " + log + ": No such file or directory (os error 2)");
  EXPECT_EQ(::fcntl(190, F_GETFD), -1);
  EXPECT_EQ(::fcntl(191, F_GETFD), -1);
}

// A supervisor whose set-up fails reports it on 191 as the failure readiness line. In a child:
// the entry moves the process's output into supervisor.log.
TEST(Entry, SuperviseReportsAFailedSetUp) {
  TempDir dir;
  // Unlike the test above, the state directory exists, so the log can be opened and the failure
  // comes later, when there is a readiness channel to report on.
  std::string state = dir / "root/state";
  std::filesystem::create_directories(state);
  ::chmod((dir / "root").c_str(), 0700);
  ::chmod(state.c_str(), 0700);
  // The child gets channel[1] as descriptor 191, and the parent reads the readiness line from
  // channel[0].
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    test::ScopedEnv env({{"NOLT_LOCAL_ROOT", dir / "root"}});
    int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
    // Exit status 3 marks a child that could not arrange its descriptors, apart from the statuses
    // that describe the command's result.
    if (::dup2(lock, 190) != 190 || ::dup2(channel[1], 191) != 191) _exit(3);
    ::close(channel[0]);
    auto r = commands::run_command(commands::cli::Supervise{190, 191});
    // The child's status carries the result: 0 if the command succeeded, 1 if it failed with both
    // descriptors closed, 2 if it failed and left one open. _exit skips the exit handlers and
    // buffered output inherited from the test process.
    _exit(r ? 0 : (::fcntl(190, F_GETFD) == -1 && ::fcntl(191, F_GETFD) == -1 ? 1 : 2));
  }
  ::close(channel[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  // The child has ended and the parent has closed its own copy of channel[1], so no writer is left
  // and reading can reach end of file.
  std::string line = test::drain(channel[0]);
  // Just the frame of the line is compared, from the opening fields to the closing newline; the
  // detail text is left free.
  EXPECT_TRUE(line.starts_with("{\"ok\":false,\"detail\":\"")) << line;
  EXPECT_TRUE(line.ends_with("\"}\n")) << line;
  EXPECT_TRUE(std::filesystem::exists(state + "/supervisor.log"));
}

}  // namespace
}  // namespace nolt_local

namespace nolt_local {
namespace {

// A SIGTERM sent the moment the hold line appears releases the hold (exit 0), never kills.
TEST(Entry, StopHoldReleasedBySigtermRightAfterItsLine) {
  TempDir dir;
  const std::string root = dir / "root";
  ManagedRoots roots = *roots_under_local_root(root);
  ASSERT_TRUE(prepare_managed_roots(roots));
  ArtifactPair catalog = *load_artifact_catalog(current_platform());
  // The manifest makes the root look installed, though this test starts no servers, so `stop
  // --hold` can go straight to holding.
  ASSERT_TRUE(write_runtime_manifest(
      new_runtime_manifest("2026.9.26", catalog.postgresql, catalog.clickhouse,
                           *ensure_installation_uuid(roots), 20000, 20001),
      runtime_manifest_path(roots)));
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // The process is started by hand because `nolt` returns only once the program has ended, and
  // here the parent needs the pid while it is still running.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    test::ScopedEnv env({{"NOLT_LOCAL_ROOT", root}});
    ::execl(NOLT_BINARY, NOLT_BINARY, "stop", "--hold", nullptr);
    _exit(127);
  }
  ::close(err[1]);
  // Reading one byte at a time stops exactly at the newline, so the signal follows with as little
  // delay as possible. If the child dies early, the read returns 0 and the partial line shows up
  // in the comparison.
  std::string line;
  char c;
  while (::read(err[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  EXPECT_EQ(line, "local stack is stopped and held; press Ctrl-C to release it");
  ::kill(pid, SIGTERM);
  // The read end stays open until the child has been reaped, so anything more it writes to stderr
  // cannot raise SIGPIPE and change the status.
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(err[0]);
  // A SIGTERM that arrived before the program was ready for it would kill the process, and
  // WIFEXITED would be false. Exit status 0 thus proves that the signal was already handled when
  // the line appeared.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace nolt_local
