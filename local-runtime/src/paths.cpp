/*
 * Decides where the runtime keeps its data, state and cache, and derives the other locations from
 * those three roots. resolve_managed_roots reads the environment and takes either one explicit
 * root or the per-user directories; both ways end in a check that no root contains another.
 * Resolving creates nothing: prepare_managed_roots makes the directories and has to run before
 * anything is stored in them. The helpers at the end only join names and do not look at the disk.
 */
#include "local-runtime/src/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/core/os_error.h"
#include "common/core/path.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local {
namespace {

constexpr std::string_view kAppDir = "nolt-local-runtime";

// "/" followed by the names; nullopt when a component is "..".
std::optional<std::string> normal_form(const nolt::path::Components& c) {
  std::string out;
  for (std::string_view part : c.parts) {
    // ".." is refused rather than folded away, because after a symlink the parent on disk can
    // differ from the parent in the text.
    if (part == "..") return std::nullopt;
    out += '/';
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A non-empty HOME wins; the password database is asked only when it is unset or empty.
std::optional<std::string> home_directory() {
  if (auto home = env_raw("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no fixed limit, so 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buf, so it is copied before the buffer goes away.
  return std::string(found->pw_dir);
}

std::string xdg_home(const char* name, const std::string& home, std::string_view fallback) {
  // An empty or relative value is ignored, and the fallback below the home directory is used.
  if (auto v = env_raw(name); v && v->starts_with('/')) return *v;
  return join_path(home, fallback);
}

}  // namespace

// Adds a slash only where one is missing: "/a" and "/a/" joined with "b" both give "/a/b". An
// empty base gives "/b".
std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

nolt::Result<std::string> check_managed_path(std::string_view path) {
  auto c = nolt::path::components(path);
  if (!c.absolute) return nolt::fail("managed path must be absolute");
  auto normal = normal_form(c);
  if (!normal) return nolt::fail("managed path must be normalized");
  return *normal;
}

nolt::Result<void> check_roots_disjoint(const ManagedRoots& roots) {
  const std::pair<const std::string*, const std::string*> pairs[] = {
      {&roots.data, &roots.state}, {&roots.data, &roots.cache}, {&roots.state, &roots.cache}};
  for (auto [a, b] : pairs) {
    // Tested in both directions, since either path may be the outer one.
    if (nolt::path::starts_with(*a, *b) || nolt::path::starts_with(*b, *a)) {
      return nolt::fail("managed roots must not overlap: {} and {}", shown(*a), shown(*b));
    }
  }
  return {};
}

// Finds the real location of a root that may not exist yet. It climbs to the nearest existing
// ancestor, resolves symlinks there and puts the missing names back. For "/srv/link/a/b", where
// "/srv/link" leads to "/real" and "a" is missing, the result is "/real/a/b" with data, state and
// cache below it.
nolt::Result<ManagedRoots> roots_under_local_root(std::string_view root_text) {
  std::string root = NOLT_TRY(check_managed_path(root_text));
  auto parent = nolt::path::parent(root);
  if (!parent) return nolt::fail("managed path has no parent");
  if (!nolt::path::names_entry(root)) return nolt::fail("managed path has no name");
  // The last name is set aside at once and not resolved, so a symlink at the root itself is not
  // followed here.
  std::vector<std::string> pending{std::string(nolt::path::components(root).parts.back())};
  std::string candidate = *parent;
  std::string resolved;
  while (true) {
    auto canonical = canonical_path(candidate);
    if (canonical) {
      resolved = *canonical;
      break;
    }
    // Only a missing path justifies climbing further; a permission error or a link loop ends the
    // search.
    if (canonical.error() != ENOENT) {
      return std::unexpected(nolt::os_error(canonical.error())
                                 .context("resolve managed path parent {}", shown(candidate)));
    }
    auto up = nolt::path::parent(candidate);
    if (!nolt::path::names_entry(candidate) || !up) {
      return nolt::fail("managed path has no existing ancestor");
    }
    pending.emplace_back(nolt::path::components(candidate).parts.back());
    candidate = *up;
  }
  // Names were collected from the innermost outwards, so they are added in reverse: "b", "a"
  // becomes "a/b".
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) resolved = join_path(resolved, *it);
  ManagedRoots roots{join_path(resolved, "data"), join_path(resolved, "state"),
                     join_path(resolved, "cache")};
  NOLT_TRY(check_roots_disjoint(roots));
  return roots;
}

nolt::Result<ManagedRoots> resolve_managed_roots() {
  // Merely being set is enough to fail, even with an empty value, so an old setting is not
  // silently ignored.
  if (std::getenv("VADR2_LOCAL_ROOT") != nullptr) {
    return nolt::fail("VADR2_LOCAL_ROOT is no longer supported; use NOLT_LOCAL_ROOT");
  }
  if (auto local = env_raw("NOLT_LOCAL_ROOT")) {
    auto c = nolt::path::components(*local);
    if (!c.absolute) return nolt::fail("NOLT_LOCAL_ROOT must be an absolute path");
    // "/" has no components and is refused here, as the three roots need a directory of their own.
    if (c.parts.empty() || !normal_form(c)) {
      return nolt::fail("NOLT_LOCAL_ROOT must be a normalized path below the filesystem root");
    }
    return roots_under_local_root(*local);
  }
  auto home = home_directory();
  if (!home) return nolt::fail("cannot determine per-user nolt-local-runtime directories");
  std::string data_home = xdg_home("XDG_DATA_HOME", *home, ".local/share");
  std::string state_home = xdg_home("XDG_STATE_HOME", *home, ".local/state");
  std::string cache_home = xdg_home("XDG_CACHE_HOME", *home, ".cache");
  ManagedRoots roots;
  // Data gets an extra "data" level that state and cache lack. If XDG_DATA_HOME and XDG_STATE_HOME
  // are both "/x", data becomes "/x/nolt-local-runtime/data" inside state's
  // "/x/nolt-local-runtime", and the check below refuses the pair.
  roots.data = NOLT_TRY(check_managed_path(join_path(join_path(data_home, kAppDir), "data")));
  roots.state = NOLT_TRY(check_managed_path(join_path(state_home, kAppDir)));
  roots.cache = NOLT_TRY(check_managed_path(join_path(cache_home, kAppDir)));
  NOLT_TRY(check_roots_disjoint(roots));
  return roots;
}

nolt::Result<void> prepare_managed_roots(const ManagedRoots& roots) {
  // Checked again because the caller may have filled the struct itself, and before the first
  // directory is created.
  NOLT_TRY(check_roots_disjoint(roots));
  for (const std::string* root : {&roots.data, &roots.state, &roots.cache}) {
    NOLT_TRY(create_private_dir(*root));
  }
  return {};
}

std::string generations_dir(const ManagedRoots& r) {
  return join_path(r.state, "generations");
}
std::string install_lock_path(const ManagedRoots& r) {
  return join_path(r.state, "install.lock");
}
std::string runtime_manifest_path(const ManagedRoots& r) {
  return join_path(r.state, "runtime.json");
}
std::string artifacts_dir(const ManagedRoots& r) {
  return join_path(r.state, "artifacts");
}
// The version is part of the path, so different versions can lie side by side.
std::string postgresql_artifact_dir(const ManagedRoots& r, std::string_view version) {
  return join_path(join_path(artifacts_dir(r), "postgresql"), version);
}
std::string clickhouse_artifact_dir(const ManagedRoots& r, std::string_view version) {
  return join_path(join_path(artifacts_dir(r), "clickhouse"), version);
}
std::string postgres_binary_path(const ManagedRoots& r, std::string_view version) {
  return join_path(postgresql_artifact_dir(r, version), "bin/postgres");
}
std::string clickhouse_binary_path(const ManagedRoots& r, std::string_view version) {
  return join_path(clickhouse_artifact_dir(r, version), "clickhouse");
}
std::string postgresql_data_dir(const ManagedRoots& r) {
  return join_path(r.data, "postgresql");
}
std::string clickhouse_data_dir(const ManagedRoots& r) {
  return join_path(r.data, "clickhouse");
}
std::string cdn_data_dir(const ManagedRoots& r) {
  return join_path(r.data, "cdn");
}
// Downloads belong to the cache root, apart from the installed artifacts in the state root.
std::string downloads_dir(const ManagedRoots& r) {
  return join_path(r.cache, "downloads");
}

}  // namespace nolt_local
