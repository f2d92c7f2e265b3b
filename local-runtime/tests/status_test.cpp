// Status and doctor on states built on disk: the roots, runtime.json, the installed binaries,
// the lock files held by this process and a fake process table; golden text and JSON.
#include "local-runtime/src/commands/status.h"

#include <filesystem>

#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/commands/doctor.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/tests/fake_process_table.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A fixed clock in milliseconds, so that the launch cases can sit exactly on the time budget and
// one millisecond past it.
constexpr uint64_t kNow = 1'800'000'000'000;

// One machine state per instance, in its own temporary directory. Nothing exists under the roots
// until a helper makes it, which is what lets an untouched Disk stand for a fresh machine. Cases
// usually call manifest(), edit the result, then install() it, and take locks last.
struct Disk {
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above roots.
  ManagedRoots roots = roots_under_local_root(dir / "nolt").value();
  test::FakeTable table;
  ArtifactPair catalog = load_artifact_catalog(current_platform()).value();
  // Owns the lock descriptors, so that the locks last as long as the Disk and are still held when
  // status is gathered.
  std::vector<nolt::UniqueFd> held;

  // The flags pick which roots exist, for the partly present cases. Calling it again on existing
  // roots is harmless.
  void make_roots(bool data = true, bool state = true, bool cache = true) {
    for (auto [want, path] :
         {std::pair{data, roots.data}, {state, roots.state}, {cache, roots.cache}}) {
      if (!want) continue;
      fs::create_directories(path);
      // create_directories leaves modes to the umask, often 0755, so each directory from the root
      // up to, but not including, the temporary directory is set to 0700. The length test ends the
      // walk, as every path below the temporary directory is longer than its own.
      for (fs::path p = path; p.string().size() > dir.path().size(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all);
      }
    }
  }
  // Makes the roots and the installation identity first.
  RuntimeManifest manifest() {
    make_roots();
    // Kept so that the expected text can name the same installation as the manifest.
    uuid = ensure_installation_uuid(roots).value();
    return new_runtime_manifest(std::string(commands::kNoltVersion), catalog.postgresql,
                                catalog.clickhouse, uuid, 20001, 20002);
  }
  Uuid uuid;
  // Puts small shell scripts where the two binaries belong, then writes the manifest. The method
  // must return void because it uses ASSERT_TRUE, which on failure leaves only this method and not
  // the calling test.
  void install(const RuntimeManifest& m) {
    make_roots();
    for (const std::string& bin : {postgres_binary_path(roots, m.postgresql.version),
                                   clickhouse_binary_path(roots, m.clickhouse.version)}) {
      fs::create_directories(fs::path(bin).parent_path());
      // Both binaries must lie below roots.state, because reaching that path is what ends the
      // walk.
      for (fs::path p = fs::path(bin).parent_path(); p != roots.state; p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all);
      }
      // The postgres script prints a version line, 17.10, to go with the recorded 17.10.0; the
      // ClickHouse script prints nothing.
      std::string name = fs::path(bin).filename();
      std::string body =
          name == "postgres" ? "#!/bin/sh\necho 'postgres (PostgreSQL) 17.10'\n" : "#!/bin/sh\n";
      dir.write(fs::path(bin).lexically_relative(dir.path()).string(), body, 0700);
    }
    ASSERT_TRUE(write_runtime_manifest(m, runtime_manifest_path(roots)));
  }
  // Call it once the roots exist. If the lock was not obtained, std::get throws, so a case cannot
  // go on without the lock it depends on.
  void hold(const std::string& lock) {
    auto attempt = try_lock_file(lock).value();
    held.push_back(std::move(std::get<nolt::UniqueFd>(attempt)));
  }
  // Returns the same record either way; only a live process also gets a table entry. For pid 1004
  // both sides carry "start-1004", and a case can change one side to imitate a reused pid.
  ProcessIdentity process(uint32_t pid, bool live) {
    if (live) table.entries[static_cast<pid_t>(pid)] = {"/x", 0, "start-" + std::to_string(pid)};
    return {pid, 0, "/x", "start-" + std::to_string(pid)};
  }
  // All four processes are recorded whatever the flags say; the flags decide which of them the
  // fake table knows.
  RunningStack stack(bool sup, bool pg, bool ch, bool server) {
    RunningStack r;
    r.supervisor = process(1001, sup);
    r.postgresql = process(1002, pg);
    r.clickhouse = process(1003, ch);
    r.server = process(1004, server);
    // The running case expects this address and port in its text.
    r.dashboard_addr = {"127.0.0.1", false, 20001};
    r.cdn_addr = {"127.0.0.1", false, 20002};
    r.native_socket = "/run/n";
    r.upload_socket = "/run/u";
    r.control_socket = "/run/c";
    r.supervisor_secret = "/s";
    return r;
  }
  commands::RuntimeStatus status() {
    return commands::gather_runtime_status(roots, {&table, kNow});
  }
};

// The versions are written out here, so a change of the catalog's versions needs a change here
// too.
std::string installed_tail(const Uuid& uuid) {
  return fmt::format("installation: {}\nPostgreSQL: 17.10.0\nClickHouse: 25.3.14.14\n", uuid);
}

// The expected text holds placeholders because the installation identity and the binary's path are
// known only after the case has built its Disk.
TEST(Status, StatesOnDisk) {
  struct Case {
    std::string name;
    std::function<void(Disk&)> make;
    commands::RuntimeState state;
    std::string text;  // {tail}: the three installed lines
  };
  std::vector<Case> cases = {
      {"fresh machine", [](Disk&) {}, commands::RuntimeState::not_installed,
       "local runtime is not installed; run `nolt install`\n"},
      {"data root alone", [](Disk& d) { d.make_roots(true, false, false); },
       commands::RuntimeState::invalid,
       "runtime state is invalid: managed runtime roots are only partially present\n"},
      {"cache root alone", [](Disk& d) { d.make_roots(false, false, true); },
       commands::RuntimeState::invalid,
       "runtime state is invalid: managed runtime roots are only partially present\n"},
      {"roots without manifest", [](Disk& d) { d.make_roots(); }, commands::RuntimeState::invalid,
       "runtime state is invalid: partial installation has no manifest; run `nolt doctor` "
       "before resuming with `nolt install`\n"},
      {"installed, cache absent",
       [](Disk& d) {
         // A missing cache root alone does not make an installation partial, unlike a missing
         // state root.
         d.install(d.manifest());
         fs::remove_all(d.roots.cache);
       },
       commands::RuntimeState::stopped,
       "database artifacts are installed and the local stack is stopped\n{tail}"},
      {"binary missing",
       [](Disk& d) {
         d.install(d.manifest());
         // The manifest still records ClickHouse, so the state is invalid and the installed lines
         // are not expected.
         fs::remove(clickhouse_binary_path(d.roots, "25.3.14.14"));
       },
       commands::RuntimeState::invalid,
       "runtime state is invalid: installed binary is missing or non-regular: {ch}\n"},
      {"held by stop",
       [](Disk& d) {
         d.install(d.manifest());
         // No stack is recorded here, so a busy start lock means a hold. With a recorded stack the
         // same lock means stopping, as a later case shows.
         d.hold(start_lock_path(d.roots));
       },
       commands::RuntimeState::stopped, "local stack is stopped and held by `nolt stop`\n{tail}"},
      {"stopped after a failure",
       [](Disk& d) {
         auto m = d.manifest();
         // Neither a running nor a launching record is set, so the stored reason alone makes the
         // state degraded.
         m.degraded_reason = "ClickHouse exited";
         d.install(m);
       },
       commands::RuntimeState::degraded,
       "local stack stopped after a failure: ClickHouse exited; the next start retries\n{tail}"},
      {"running",
       [](Disk& d) {
         auto m = d.manifest();
         m.running = d.stack(true, true, true, true);
         d.install(m);
       },
       commands::RuntimeState::running, "local stack is running at 127.0.0.1:20001\n{tail}"},
      {"server replaced by another process",
       [](Disk& d) {
         auto m = d.manifest();
         m.running = d.stack(true, true, true, true);
         // The pid is still in use but its start identity no longer equals the recorded
         // "start-1004". Three live processes out of four count as partly running.
         d.table.entries[1004].start_identity = "later";
         d.install(m);
       },
       commands::RuntimeState::invalid,
       "the recorded local stack is only partly running; run `nolt doctor`\n{tail}"},
      {"stack exited",
       [](Disk& d) {
         auto m = d.manifest();
         // With all four gone the state is degraded, not invalid, since the next start can recover
         // it.
         m.running = d.stack(false, false, false, false);
         d.install(m);
       },
       commands::RuntimeState::degraded,
       "the recorded local stack exited; the next start recovers it\n{tail}"},
      {"partly running while a stop holds start.lock",
       [](Disk& d) {
         auto m = d.manifest();
         m.running = d.stack(true, false, true, false);
         d.install(m);
         // Without this lock, two live processes out of four would be reported as partly running
         // and invalid.
         d.hold(start_lock_path(d.roots));
       },
       commands::RuntimeState::stopping, "local stack is stopping\n{tail}"},
      {"pid 0 recorded is not running",
       [](Disk& d) {
         auto m = d.manifest();
         m.running = d.stack(true, true, true, true);
         m.running->server.pid = 0;
         // The table gets a matching entry for pid 0, so a plain lookup would find the server
         // alive. Only a rule that rejects the pid itself gives the expected result.
         d.table.entries[0] = {"/x", 0, m.running->server.start_identity};
         d.install(m);
       },
       commands::RuntimeState::invalid,
       "the recorded local stack is only partly running; run `nolt doctor`\n{tail}"},
      {"launch within its budget",
       [](Disk& d) {
         auto m = d.manifest();
         // The age equals the budget exactly, which still counts as starting; the next case is one
         // millisecond older and is invalid.
         m.launching = LaunchIntent{d.process(1001, true), kNow - commands::kLaunchBudgetMs, {}};
         d.install(m);
         d.hold(runtime_lock_path(d.roots));
       },
       commands::RuntimeState::starting, "local stack is starting\n{tail}"},
      {"launch past its budget",
       [](Disk& d) {
         auto m = d.manifest();
         m.launching =
             LaunchIntent{d.process(1001, true), kNow - commands::kLaunchBudgetMs - 1, {}};
         d.install(m);
         d.hold(runtime_lock_path(d.roots));
       },
       commands::RuntimeState::invalid,
       "a launch has not finished within its time budget; its supervisor is holding a component "
       "it could not stop. Run `nolt doctor`\n{tail}"},
      {"launch interrupted",
       [](Disk& d) {
         auto m = d.manifest();
         // The launch is recorded as begun at kNow, so its age cannot be the cause: the supervisor
         // is dead and no lock is held.
         m.launching = LaunchIntent{d.process(1001, false), kNow, {}};
         d.install(m);
       },
       commands::RuntimeState::degraded,
       "a launch was interrupted; the next start retries once its processes are gone\n{tail}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Disk d;
    k.make(d);
    commands::RuntimeStatus s = d.status();
    EXPECT_EQ(s.state, k.state);
    std::string want = k.text;
    // The 6 is the length of "{tail}", and the 4 below that of "{ch}"; change them along with the
    // placeholders.
    if (auto at = want.find("{tail}"); at != std::string::npos)
      want.replace(at, 6, installed_tail(d.uuid));
    if (auto at = want.find("{ch}"); at != std::string::npos) {
      want.replace(at, 4, clickhouse_binary_path(d.roots, "25.3.14.14"));
    }
    EXPECT_EQ(render_runtime_status(s, false).value(), want);
    // The JSON is parsed and checked by field here; its exact layout is pinned by the next test.
    auto parsed = nlohmann::json::parse(render_runtime_status(s, true).value());
    EXPECT_EQ(parsed["state"], std::string(to_string(k.state)));
    EXPECT_EQ(parsed["manifest"].is_null(), !s.manifest);
    // Status never creates a directory.
    if (k.name == "fresh machine") {
      EXPECT_FALSE(fs::exists(d.dir / "nolt"));
    }
  }
}

// Compares the raw string, so key order, indentation and the final newline are all part of the
// expected output.
TEST(Status, JsonGoldenWhenNotInstalled) {
  Disk d;
  EXPECT_EQ(render_runtime_status(d.status(), true).value(),
            "{\n  \"state\": \"not_installed\",\n  \"manifest\": null,\n  \"detail\": \"local "
            "runtime is not installed; run `nolt install`\"\n}\n");
}

// An absent cache root passes while absent data and state roots fail, and the failed roots cause
// the manifest check to be skipped. The platform is spelled out, so the test expects to run on
// linux-x86_64.
TEST(Doctor, FreshMachine) {
  Disk d;
  commands::DoctorReport r = commands::run_doctor_checks(d.roots, {&d.table, kNow});
  EXPECT_FALSE(r.healthy);
  std::string text = render_doctor_report(r, false).value();
  EXPECT_EQ(
      text,
      fmt::format("ok platform             linux-x86_64\n"
                  "FAIL data-root            {0}: No such file or directory (os error 2)\n"
                  "FAIL state-root           {1}: No such file or directory (os error 2)\n"
                  "ok cache-root           {2} is absent and will be recreated on demand\n"
                  "FAIL manifest-identity    skipped because a managed root is unsafe\n"
                  "FAIL runtime-state        local runtime is not installed; run `nolt install`\n",
                  d.roots.data, d.roots.state, d.roots.cache));
  // ordered_json keeps the keys in the order they were printed; the plain json type would sort
  // them and the dump below would start with "detail".
  auto json = nlohmann::ordered_json::parse(render_doctor_report(r, true).value());
  EXPECT_EQ(json["healthy"], false);
  EXPECT_EQ(json["checks"].size(), 6u);
  EXPECT_EQ(json["checks"][0].dump(),
            R"({"name":"platform","healthy":true,"detail":"linux-x86_64"})");
}

TEST(Doctor, InstalledWithTheBinaryChecks) {
  Disk d;
  d.install(d.manifest());
  commands::DoctorReport r = commands::run_doctor_checks(d.roots, {&d.table, kNow});
  // An ASSERT, because the checks are indexed up to 7 below. The two binary checks bring the six
  // of a fresh machine to eight.
  ASSERT_EQ(r.checks.size(), 8u);
  std::vector<std::string> names;
  for (const auto& c : r.checks) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"platform", "data-root", "state-root", "cache-root",
                                             "manifest-identity", "postgresql-binary",
                                             "clickhouse-binary", "runtime-state"}));
  EXPECT_TRUE(r.checks[4].healthy) << r.checks[4].detail;
  EXPECT_TRUE(r.checks[5].healthy) << r.checks[5].detail;
  // The shipped catalog's digests are not frozen to anything real.
  EXPECT_FALSE(r.checks[6].healthy);
  // Only the start of the message is compared, which leaves the rest of the digest text open.
  EXPECT_TRUE(
      r.checks[6].detail.starts_with("installed ClickHouse SHA-256 mismatch: expected 0000"))
      << r.checks[6].detail;
  // A stopped stack is a healthy runtime state, so the ClickHouse digest is what makes the whole
  // report unhealthy.
  EXPECT_TRUE(r.checks[7].healthy);
  EXPECT_FALSE(r.healthy);
}

}  // namespace
}  // namespace nolt_local
