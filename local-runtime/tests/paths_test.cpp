/*
 * Checks how the managed data, state and cache roots are derived from the environment, and how the
 * private-file helpers create, accept, refuse or remove paths on a real filesystem.
 * resolve_managed_roots takes no arguments, so a test sets variables through ScopedEnv first and
 * then resolves. Where directories matter, the resolved roots go on to prepare_managed_roots,
 * which is the step that creates them. Results are turned into plain text, so one string
 * comparison covers both success and the exact error message.
 */
#include "local-runtime/src/paths.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "local-runtime/src/private_files.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Puts the roots in the order data, state, cache, so a table row can hold either three paths or an
// error in one expected string.
std::string roots_text(const nolt::Result<ManagedRoots>& r) {
  return r ? fmt::format("{} | {} | {}", r->data, r->state, r->cache) : r.error().to_string();
}

mode_t mode_of(const std::string& p) {
  // Zeroed first, so a path that cannot be inspected gives mode 0, which fails the comparisons
  // with 0700.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the setuid, setgid and sticky bits as well as the permissions, so a stray special bit
  // also fails a comparison with 0700.
  return st.st_mode & 07777;
}

std::string error_of(const nolt::Result<void>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(ManagedRoots, LocalRootTable) {
  TempDir dir;
  fs::create_directory(dir / "real");
  // The link tells the two rules apart. For link/x/y the nearest existing ancestor is link, which
  // resolves to real, giving real/x/y. For link alone just the parent is resolved, so the link's
  // name survives.
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The expected strings use this path unresolved, so the temporary directory must itself contain
  // no symlink, or the canonicalised results would differ.
  const std::string t = dir.path();
  struct Case {
    // nullopt leaves the variable unset, which is not the same as empty: an empty legacy value is
    // refused, while nullopt lets resolution go on to the local root.
    std::optional<std::string> legacy, local;
    std::string expected;  // "{}" stands for the temporary directory
  };
  const Case cases[] = {
      {std::nullopt, "", "NOLT_LOCAL_ROOT must be an absolute path"},
      {std::nullopt, "relative/x", "NOLT_LOCAL_ROOT must be an absolute path"},
      {std::nullopt, "/", "NOLT_LOCAL_ROOT must be a normalized path below the filesystem root"},
      {std::nullopt, "//", "NOLT_LOCAL_ROOT must be a normalized path below the filesystem root"},
      {std::nullopt, "/a/../b",
       "NOLT_LOCAL_ROOT must be a normalized path below the filesystem root"},
      {std::nullopt, t + "/a//b/", t + "/a/b/data | " + t + "/a/b/state | " + t + "/a/b/cache"},
      {std::nullopt, t + "/a/./b", t + "/a/b/data | " + t + "/a/b/state | " + t + "/a/b/cache"},
      // Only the nearest existing ancestor is canonicalised, never the root's own name.
      {std::nullopt, t + "/link/x/y",
       t + "/real/x/y/data | " + t + "/real/x/y/state | " + t + "/real/x/y/cache"},
      {std::nullopt, t + "/link", t + "/link/data | " + t + "/link/state | " + t + "/link/cache"},
      {"", t + "/ok", "VADR2_LOCAL_ROOT is no longer supported; use NOLT_LOCAL_ROOT"},
      // Paths are bytes: a name that is not UTF-8 is kept as it is.
      {std::nullopt, t + "/\xff",
       t + "/\xff/data | " + t + "/\xff/state | " + t + "/\xff/cache"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"VADR2_LOCAL_ROOT", c.legacy}, {"NOLT_LOCAL_ROOT", c.local}});
    EXPECT_EQ(roots_text(resolve_managed_roots()), c.expected) << c.local.value_or("-");
  }
}

// With no local root, the roots come from HOME and the XDG variables. The second row shows that an
// empty or relative XDG value falls back to the default under HOME, whereas a relative HOME is an
// error.
TEST(ManagedRoots, PerUserTable) {
  struct Case {
    std::optional<std::string> home, data, state, cache;
    std::string expected;
  };
  // The data root has a further data component after the application directory, which the state
  // and cache roots lack.
  const std::string share = "/home/u/.local/share/nolt-local-runtime/data";
  // Overlap is judged on the finished roots, not on the variables. With XDG_DATA_HOME=/x the data
  // root is /x/nolt-local-runtime/data; a state home of that same path yields
  // /x/nolt-local-runtime/data/nolt-local-runtime, which lies inside it. A ".." component is
  // refused rather than folded away, even where folding would give a usable path.
  const Case cases[] = {
      {"/home/u", std::nullopt, std::nullopt, std::nullopt,
       share + " | /home/u/.local/state/nolt-local-runtime | /home/u/.cache/nolt-local-runtime"},
      {"/home/u", "", "rel/state", "rel",
       share + " | /home/u/.local/state/nolt-local-runtime | /home/u/.cache/nolt-local-runtime"},
      {"/home/u", "/d", "/s", "/c",
       "/d/nolt-local-runtime/data | /s/nolt-local-runtime | /c/nolt-local-runtime"},
      {"/home/u", "/x", "/x/nolt-local-runtime/data", std::nullopt,
       "managed roots must not overlap: /x/nolt-local-runtime/data and "
       "/x/nolt-local-runtime/data/nolt-local-runtime"},
      {"/home/u", std::nullopt, "/home/u/.local/share/nolt-local-runtime/data/..", std::nullopt,
       "managed path must be normalized"},
      {"/home/u", "/home/u/../u/share", std::nullopt, std::nullopt,
       "managed path must be normalized"},
      {"/home/u", "/a", "/b", "/a/nolt-local-runtime/data/c",
       "managed roots must not overlap: /a/nolt-local-runtime/data and "
       "/a/nolt-local-runtime/data/c/nolt-local-runtime"},
      {"relative", std::nullopt, std::nullopt, std::nullopt, "managed path must be absolute"},
  };
  for (const Case& c : cases) {
    // The local root has to be unset here, because it would otherwise decide the roots and the
    // per-user variables would go untested.
    ScopedEnv env({{"NOLT_LOCAL_ROOT", std::nullopt},
                   {"HOME", c.home},
                   {"XDG_DATA_HOME", c.data},
                   {"XDG_STATE_HOME", c.state},
                   {"XDG_CACHE_HOME", c.cache}});
    EXPECT_EQ(roots_text(resolve_managed_roots()), c.expected) << c.home.value_or("-");
  }
  // Without HOME the password database names the home directory.
  ScopedEnv env({{"NOLT_LOCAL_ROOT", std::nullopt},
                 {"HOME", ""},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"XDG_STATE_HOME", std::nullopt},
                 {"XDG_CACHE_HOME", std::nullopt}});
  auto roots = resolve_managed_roots();
  ASSERT_TRUE(roots) << roots.error().to_string();
  // The home directory depends on the account running the test, so just the fixed end of the path
  // is compared.
  EXPECT_TRUE(roots->state.ends_with("/.local/state/nolt-local-runtime")) << roots->state;
}

TEST(ManagedRoots, PathHelpers) {
  // Fields are filled in the order data, state, cache. The three different prefixes show which
  // root a helper builds on: binaries, manifest, lock and generations under state, databases and
  // CDN files under data, downloads under cache.
  ManagedRoots r{"/d", "/s", "/c"};
  EXPECT_EQ(postgres_binary_path(r, "17.10.0"), "/s/artifacts/postgresql/17.10.0/bin/postgres");
  EXPECT_EQ(clickhouse_binary_path(r, "25.3"), "/s/artifacts/clickhouse/25.3/clickhouse");
  EXPECT_EQ(runtime_manifest_path(r), "/s/runtime.json");
  EXPECT_EQ(install_lock_path(r), "/s/install.lock");
  EXPECT_EQ(generations_dir(r), "/s/generations");
  EXPECT_EQ(cdn_data_dir(r), "/d/cdn");
  EXPECT_EQ(postgresql_data_dir(r), "/d/postgresql");
  EXPECT_EQ(clickhouse_data_dir(r), "/d/clickhouse");
  EXPECT_EQ(downloads_dir(r), "/c/downloads");
}

TEST(PrivateFiles, PrepareBelowALinkedAncestorCreatesPrivateDirectories) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The root resolves to real/x/y, where neither x nor y exists yet, so preparing must create the
  // parents as well as the three roots.
  ScopedEnv env({{"NOLT_LOCAL_ROOT", dir / "link/x/y"}});
  auto roots = resolve_managed_roots();
  ASSERT_TRUE(roots);
  ASSERT_EQ(error_of(prepare_managed_roots(*roots)), "ok");
  // The parents x and y are checked too: a wider mode there would expose the path to the private
  // roots below.
  for (const char* p :
       {"real/x", "real/x/y", "real/x/y/data", "real/x/y/state", "real/x/y/cache"}) {
    EXPECT_EQ(mode_of(dir / p), 0700u) << p;
  }
  // An existing private directory is accepted as it is.
  EXPECT_EQ(error_of(create_private_dir(roots->state)), "ok");
}

TEST(PrivateFiles, RefusalsNameThePath) {
  TempDir dir;
  fs::create_directory(dir / "real");
  ::chmod((dir / "real").c_str(), 0700);
  // The target already has mode 0700, so the refusals of the link below come from it being a
  // symlink and not from loose permissions.
  fs::create_directory_symlink(dir / "real", dir / "link");
  {
    ScopedEnv env({{"NOLT_LOCAL_ROOT", dir / "link"}});
    // Resolving succeeds because the root's own name is left alone; it is prepare_managed_roots
    // that follows it and reports the link.
    auto roots = resolve_managed_roots();
    ASSERT_TRUE(roots);
    EXPECT_EQ(error_of(prepare_managed_roots(*roots)),
              fmt::format("{} resolves through a symlink to {}", dir / "link", dir / "real"));
  }
  ::mkdir((dir / "loose").c_str(), 0750);
  ::chmod((dir / "loose").c_str(), 0750);
  // mkdir applies the umask, so the chmod after it fixes the mode at 0750. Group read and execute
  // are enough for a refusal, even with nothing granted to others.
  EXPECT_EQ(error_of(check_private_dir(dir / "loose")),
            fmt::format("{} grants group or other access", dir / "loose"));
  // Giving a directory to another user needs root, so other accounts skip this. The mode is still
  // 0750, so the ownership message also shows that the owner is checked before the permissions.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "loose").c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of(check_private_dir(dir / "loose")),
              fmt::format("{} is not owned by the current user", dir / "loose"));
  }
  // The check looks at the link itself, so a private directory behind it does not count.
  EXPECT_EQ(error_of(check_private_dir(dir / "link")),
            fmt::format("{} is not a directory", dir / "link"));
  EXPECT_EQ(error_of(check_private_dir(dir / "none")),
            fmt::format("inspect private directory {}: No such file or directory (os error 2)",
                        dir / "none"));
  EXPECT_EQ(error_of(create_private_dir("rel")), "private directory must be an absolute path");
  std::string file = dir.write("real/f", "x", 0644);
  EXPECT_EQ(error_of(check_private_file(file)),
            fmt::format("{} grants group or other access", file));

  // The target does not exist. A check that followed the link would find nothing and answer ok, as
  // it does for the missing path below.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(error_of(refuse_symlink(dir / "dangling")),
            fmt::format("refusing symlinked path {}", dir / "dangling"));
  EXPECT_EQ(error_of(refuse_symlink(dir / "missing")), "ok");
  EXPECT_EQ(error_of(refuse_symlink("/tmp/\xff-missing")), "ok");
  // The link is created with the raw byte 0xff, but the message carries the UTF-8 replacement
  // character EF BF BD in its place. The filesystem call uses the exact bytes and the error text
  // stays valid UTF-8.
  fs::create_symlink(dir / "nowhere", dir / "bad\xff");
  EXPECT_EQ(error_of(refuse_symlink(dir / "bad\xff")),
            fmt::format("refusing symlinked path {}", dir / "bad\xEF\xBF\xBD"));
}

TEST(PrivateFiles, RemovePrivateFile) {
  TempDir dir;
  // The value says whether a file was removed, so a missing file is a success with false and not
  // an error.
  EXPECT_EQ(*remove_private_file(dir / "missing"), false);
  std::string file = dir.write("f", "x");
  EXPECT_EQ(*remove_private_file(file), true);
  EXPECT_FALSE(fs::exists(file));
  std::string target = dir.write("target", "x");
  fs::create_symlink(target, dir / "link");
  auto r = remove_private_file(dir / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), fmt::format("{} is not a regular file", dir / "link"));
  // is_symlink examines the link itself, proving that the refusal left it in place.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(PrivateFiles, ConfinedFiles) {
  TempDir dir;
  const std::string base = dir / "base";
  ::mkdir(base.c_str(), 0700);
  ::mkdir((base + "/real").c_str(), 0755);
  dir.write("base/real/bin", "x", 0755);
  // Directory links are allowed if the result stays inside: dirlink/bin resolves to base/real/bin.
  // binlink is refused although its target is also inside, because the last component must itself
  // be a regular file.
  fs::create_directory_symlink(base + "/real", base + "/dirlink");
  fs::create_symlink(base + "/real/bin", base + "/binlink");
  std::string outside = dir.write("outside", "x", 0755);
  // Points back above base, so base/up/outside resolves to the outside file and is refused,
  // although its spelling begins with base.
  fs::create_directory_symlink(dir.path(), base + "/up");
  EXPECT_EQ(error_of(check_confined_file(base, base + "/dirlink/bin")), "ok");
  EXPECT_EQ(error_of(check_confined_file(base, base + "/binlink")),
            fmt::format("{} is not a regular file", base + "/binlink"));
  EXPECT_EQ(error_of(check_confined_file(base, base + "/up/outside")),
            fmt::format("{} resolves outside {} to {}", base + "/up/outside", base, outside));
}

// The processes race through five missing levels. One that finds a level just created by another
// must accept it and go on, or its exit status would be 1.
TEST(PrivateFiles, TwoProcessesCreateOneDirectory) {
  TempDir dir;
  const std::string target = dir / "a/b/c/d/e";
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    // _exit ends the child without running the TempDir destructor or the rest of the test, which
    // belong to the parent.
    if (pid == 0) _exit(create_private_dir(target) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(mode_of(target), 0700u);
}

}  // namespace
}  // namespace nolt_local
