// The installer on the test build's real archives, served by the artifact server: a fresh
// install, a second one, installs interrupted at each stage and rebuilt on disk, and the
// version checks against small scripts.
#include "local-runtime/src/install/install.h"

#include <filesystem>
#include <sstream>

#include "local-runtime/src/file_io.h"
#include "local-runtime/tests/artifact_server.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArtifactServer;
using test::exists;
using test::TempDir;

// A private set of roots, an artifact server and a catalog for one test. Members initialize in
// declaration order, and roots and server both need dir first. None of the three roots is created
// here, so a test that finds one knows the installer made it.
struct Installer {
  TempDir dir;
  ManagedRoots roots{dir / "data", dir / "state", dir / "cache"};
  ArtifactServer server{test::artifacts_path("archives"), dir / "requests.log"};
  std::string root_pem = read_whole_file(test::artifacts_path("ca.pem")).value();
  ArtifactPair catalog;
  std::ostringstream progress;

  Installer() {
    catalog = decode_catalog(read_whole_file(test::artifacts_path("catalog.json")).value(),
                             current_platform())
                  .value();
    // Only the URLs are redirected to the local server; names, versions and digests stay those of
    // the real catalog, so verification runs on true values.
    for (ResolvedArtifact* a : {&catalog.postgresql, &catalog.clickhouse}) {
      a->url = server.url("ok", a->filename);
    }
  }
  // The options point at this object's progress stream, so the Installer must outlive the run that
  // uses them.
  install::InstallOptions options() {
    return {.download = {.https = {.roots_pem = root_pem}, .progress = &progress}};
  }
  // Goes through the entry that returns early when the runtime is already recorded. Tests that
  // need the full installation again call install_runtime instead.
  nolt::Result<RuntimeManifest> ensure(bool allowed = true) {
    return nolt::testing::run_io(ensure_installed_from(roots, catalog, allowed, options()));
  }
  size_t requests() const { return server.requests().size(); }
  std::string pg_dir() const { return postgresql_artifact_dir(roots, catalog.postgresql.version); }
  std::string ch_dir() const { return clickhouse_artifact_dir(roots, catalog.clickhouse.version); }
  // Staging is a dot-prefixed sibling of the version directory: version 17.10.0 gives
  // postgresql/.17.10.0.installing. The name is rebuilt by hand here and must follow the
  // installer's, or the checks that staging is gone would pass without testing anything.
  std::string pg_staging() const {
    return artifacts_dir(roots) + "/postgresql/." + catalog.postgresql.version + ".installing";
  }
  std::string ch_staging() const {
    return artifacts_dir(roots) + "/clickhouse/." + catalog.clickhouse.version + ".installing";
  }
};

TEST(Install, FreshThenAgainWithoutNetwork) {
  Installer in;
  auto first = in.ensure();
  ASSERT_TRUE(first) << first.error().to_string();
  // One request for each archive. The count is cumulative, so the same 2 at the end of the test
  // means that nothing was fetched again.
  EXPECT_EQ(in.requests(), 2u);
  EXPECT_TRUE(fs::is_regular_file(postgres_binary_path(in.roots, in.catalog.postgresql.version)));
  std::string ch = clickhouse_binary_path(in.roots, in.catalog.clickhouse.version);
  EXPECT_EQ(fs::status(ch).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_FALSE(exists(in.pg_staging()));
  EXPECT_FALSE(exists(in.ch_staging()));
  EXPECT_TRUE(exists(runtime_manifest_path(in.roots)));
  EXPECT_NE(in.progress.str().find("downloading postgresql " + in.catalog.postgresql.version),
            std::string::npos);

  // Present and recorded: returned as it is, with no lock, download or version check.
  auto again = in.ensure();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *first);
  // A forced reinstall re-verifies and rewrites the same identity and ports, downloading nothing.
  auto reinstall = nolt::testing::run_io(install_runtime(in.roots, in.catalog, in.options()));
  ASSERT_TRUE(reinstall) << reinstall.error().to_string();
  EXPECT_EQ(reinstall->installation_uuid, first->installation_uuid);
  EXPECT_EQ(reinstall->dashboard_port, first->dashboard_port);
  EXPECT_EQ(in.requests(), 2u);
}

// A refusal must come before any directory is made or any request sent.
TEST(Install, ForbiddenTouchesNothing) {
  Installer in;
  auto r = in.ensure(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), install::kNotInstalled);
  EXPECT_FALSE(exists(in.roots.state));
  EXPECT_FALSE(exists(in.roots.cache));
  EXPECT_EQ(in.requests(), 0u);
}

TEST(Install, InterruptedInstallsRebuiltOnDisk) {
  // Each case leaves what a killed run would have left after a good install was made, then
  // says how many downloads the next install makes.
  struct Case {
    // The leave step damages a finished install, downloads is the number of new requests expected,
    // and error is a substring of the expected message, or empty when the install must succeed.
    std::string name;
    std::function<void(Installer&)> leave;
    size_t downloads;
    std::string error;
  };
  std::vector<Case> cases = {
      {"staging left beside an activated product",
       [](Installer& in) {
         // The two-argument form copies the parent's attributes. The mode is then narrowed to the
         // owner, because a staging directory open to others is refused, as a later case shows.
         fs::create_directory(in.ch_staging(), fs::path(in.ch_dir()).parent_path());
         fs::permissions(in.ch_staging(), fs::perms::owner_all);
         std::ofstream(in.ch_staging() + "/clickhouse") << "half";
         fs::remove(runtime_manifest_path(in.roots));
       },
       0, ""},
      {"activated without manifest",
       [](Installer& in) { fs::remove(runtime_manifest_path(in.roots)); }, 0, ""},
      {"ClickHouse never activated, staging half made",
       [](Installer& in) {
         fs::remove_all(in.ch_dir());
         fs::create_directory(in.ch_staging());
         fs::permissions(in.ch_staging(), fs::perms::owner_all);
         fs::remove(runtime_manifest_path(in.roots));
       },
       0, ""},  // the verified archive is still in the cache
      {"ClickHouse archive gone too",
       [](Installer& in) {
         // With both the installed copy and the cached archive gone, one download is needed;
         // PostgreSQL is still in place and costs none.
         fs::remove_all(in.ch_dir());
         fs::remove(downloads_dir(in.roots) + "/" + in.catalog.clickhouse.filename);
         fs::remove(runtime_manifest_path(in.roots));
       },
       1, ""},
      {"half-made version directory",
       [](Installer& in) {
         // A version directory that exists but lacks its binaries stops the install; it is neither
         // repaired nor replaced.
         fs::remove_all(in.pg_dir() + "/bin");
         fs::remove(runtime_manifest_path(in.roots));
       },
       0, "artifact destination already exists but is incomplete: "},
      {"staging directory not private",
       [](Installer& in) {
         // The manifest stays here, so the refusal comes from the leftover staging directory
         // alone, although both products are installed.
         fs::create_directory(in.pg_staging());
         fs::permissions(in.pg_staging(), static_cast<fs::perms>(0755));
       },
       0, "grants group or other access"},
      {"ClickHouse not owner-executable",
       [](Installer& in) {
         // 0655 gives execute permission to group and others but not to the owner, so a test for
         // just any execute bit would wrongly accept it.
         fs::permissions(clickhouse_binary_path(in.roots, in.catalog.clickhouse.version),
                         static_cast<fs::perms>(0655));
       },
       0, "installed ClickHouse binary is not owner-executable"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh Installer for each case keeps damage and request counts from leaking into the next.
    Installer in;
    auto good = in.ensure();
    ASSERT_TRUE(good) << good.error().to_string();
    size_t before = in.requests();
    k.leave(in);
    // The forced entry is needed: ensure() would return the recorded runtime at once in the case
    // that only adds a staging directory.
    auto next = nolt::testing::run_io(install_runtime(in.roots, in.catalog, in.options()));
    EXPECT_EQ(in.requests() - before, k.downloads);
    if (k.error.empty()) {
      ASSERT_TRUE(next) << next.error().to_string();
      // Holds even where the manifest was deleted, because the UUID has its own file in the data
      // root.
      EXPECT_EQ(next->installation_uuid, good->installation_uuid);
      EXPECT_FALSE(exists(in.pg_staging()));
      EXPECT_FALSE(exists(in.ch_staging()));
      EXPECT_TRUE(install::installed_binaries_present(in.roots, in.catalog).value());
    } else {
      ASSERT_FALSE(next);
      EXPECT_NE(next.error().to_string().find(k.error), std::string::npos)
          << next.error().to_string();
    }
  }
}

TEST(Install, ClickhouseFailureKeepsPostgresqlAndTheOldManifest) {
  Installer in;
  ResolvedArtifact good_ch = in.catalog.clickhouse;
  // A well-formed digest that cannot match, so the failure comes after PostgreSQL is in place and
  // before ClickHouse is activated. The manifest comes last, so none exists afterwards.
  in.catalog.clickhouse.installed_sha256 = std::string(64, 'a');
  auto r = in.ensure();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("installed ClickHouse SHA-256 mismatch: expected " +
                                                std::string(64, 'a')));
  EXPECT_TRUE(fs::is_regular_file(postgres_binary_path(in.roots, in.catalog.postgresql.version)));
  EXPECT_FALSE(exists(in.ch_dir()));
  EXPECT_FALSE(exists(runtime_manifest_path(in.roots)));

  // A digest that is absent, unlike one that is wrong, has its own error: without it the binary
  // cannot be verified.
  in.catalog.clickhouse.installed_sha256.reset();
  r = in.ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ClickHouse installed digest is not frozen");

  // With the true digest back, the install resumes from what the failed attempts left: PostgreSQL
  // in place and both archives cached.
  in.catalog.clickhouse = good_ch;
  size_t before = in.requests();
  r = in.ensure();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(in.requests(), before);  // both archives were already verified in the cache
}

TEST(Install, DegradedReasonIsCarriedOver) {
  Installer in;
  auto first = in.ensure();
  ASSERT_TRUE(first) << first.error().to_string();
  RuntimeManifest m = *first;
  m.degraded_reason = "disk trouble";
  // Written straight to the manifest, as nothing in a normal install sets a reason. The reinstall
  // rewrites the file and must read the old one first to keep it.
  ASSERT_TRUE(write_runtime_manifest(m, runtime_manifest_path(in.roots)));
  auto next = nolt::testing::run_io(install_runtime(in.roots, in.catalog, in.options()));
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->degraded_reason, "disk trouble");
}

TEST(Install, WrongFormatsAreRefused) {
  Installer in;
  in.catalog.postgresql.format = ArtifactFormat::executable;
  auto r = in.ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unexpected PostgreSQL archive format");
  // PostgreSQL gets its right format back so that the second attempt gets past it and fails on
  // ClickHouse, which must not be a tree archive.
  in.catalog.postgresql.format = ArtifactFormat::tar_gz_tree;
  in.catalog.clickhouse.format = ArtifactFormat::tar_gz_tree;
  r = in.ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unexpected ClickHouse archive format");
  // The total spans both refused attempts.
  EXPECT_EQ(in.requests(), 2u);
}

TEST(VersionCheck, OutputsAndFaults) {
  struct Case {
    std::string name;
    std::string script;  // the body of a shell script standing in for the binary
    std::string version;
    std::string error;  // "" for success
    // Generous by default so that a slow machine does not fail a case; only the hanging script
    // shortens it.
    std::chrono::milliseconds limit = 30s;
  };
  // A trailing .0 may be missing from the output, but 17.1 must not pass for 17.10.0. In the
  // hanging case exec makes sleep the checked process itself, not a child of the shell. A
  // background child that keeps the pipes open must not delay success, so the check cannot wait
  // for end of file. The flooding cases exceed a pipe's buffer: a stream left unread would block
  // the script before it exits. The cat case finishes only if stdin reaches end of file.
  std::vector<Case> cases = {
      {"x.y.0 found as x.y", "echo 'postgres (PostgreSQL) 17.10'", "17.10.0", ""},
      {"only a shorter version", "echo 'postgres (PostgreSQL) 17.1'", "17.10.0",
       "unexpected PostgreSQL version: postgres (PostgreSQL) 17.1"},
      {"fails", "echo 17.10; exit 3", "17.10.0", "PostgreSQL version check failed"},
      {"hangs", "exec sleep 30", "17.10.0", "PostgreSQL version check failed", 500ms},
      {"hangs holding the pipes open in a child", "(sleep 30 &) ; echo 17.10", "17.10.0", ""},
      {"huge output, version first", "echo 17.10; head -c 50000000 /dev/zero | tr '\\0' x; echo",
       "17.10.0", ""},
      {"not UTF-8", "printf '\\377\\376 17.10\\n'", "17.10.0", ""},
      {"reads stdin", "cat; echo 17.10", "17.10.0", ""},
      {"stderr floods too", "head -c 10000000 /dev/zero >&2; echo 17.10", "17.10.0", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    // Mode 0700 and the #! line let the kernel run the script directly, as it would the real
    // binary.
    std::string bin = dir.write("postgres", "#!/bin/sh\n" + k.script + "\n", 0700);
    auto r = install::check_postgresql_version(bin, k.version, k.limit);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), k.error);
    }
  }
  // A program that cannot be started reports the system error with its path, not a failed version
  // check.
  auto missing = install::check_clickhouse_version("/nonexistent/clickhouse", "25.3", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "execute /nonexistent/clickhouse: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nolt_local
