// The three managed roots (data, state, cache), how they are found from the environment, and
// the names of every file of the local runtime below them. Resolution creates nothing; paths are
// byte strings and are never canonicalised except for the nearest existing ancestor of
// NOLT_LOCAL_ROOT.
#pragma once

#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt_local {

struct ManagedRoots {
  std::string data;
  std::string state;
  std::string cache;
  friend bool operator==(const ManagedRoots&, const ManagedRoots&) = default;
};

nolt::Result<ManagedRoots> resolve_managed_roots();
nolt::Result<ManagedRoots> roots_under_local_root(std::string_view root);
// The path, absolute and made only of normal names, in its normal form.
nolt::Result<std::string> check_managed_path(std::string_view path);
nolt::Result<void> check_roots_disjoint(const ManagedRoots& roots);
// check_roots_disjoint, then data, state and cache as private directories.
nolt::Result<void> prepare_managed_roots(const ManagedRoots& roots);

// "a/b" below `base`.
std::string join_path(std::string_view base, std::string_view name);

std::string generations_dir(const ManagedRoots& roots);
std::string install_lock_path(const ManagedRoots& roots);
std::string runtime_manifest_path(const ManagedRoots& roots);
std::string artifacts_dir(const ManagedRoots& roots);
std::string postgresql_artifact_dir(const ManagedRoots& roots, std::string_view version);
std::string clickhouse_artifact_dir(const ManagedRoots& roots, std::string_view version);
std::string postgres_binary_path(const ManagedRoots& roots, std::string_view version);
std::string clickhouse_binary_path(const ManagedRoots& roots, std::string_view version);
std::string postgresql_data_dir(const ManagedRoots& roots);
std::string clickhouse_data_dir(const ManagedRoots& roots);
std::string cdn_data_dir(const ManagedRoots& roots);
std::string downloads_dir(const ManagedRoots& roots);

}  // namespace nolt_local
