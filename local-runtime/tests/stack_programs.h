// The stack's programs installed for a test: Debian's PostgreSQL 15 copied into the installed
// layout of `pg_version`, the ClickHouse stand-in as the installed clickhouse of `ch_version`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "local-runtime/src/paths.h"

namespace nolt_local::test {

inline void install_stack_programs(const ManagedRoots& roots, std::string_view pg_version,
                                   std::string_view ch_version, const std::string& standin) {
  namespace fs = std::filesystem;
  const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::path pg = postgresql_artifact_dir(roots, pg_version);
  fs::create_directories(pg);
  fs::copy("/usr/lib/postgresql/15/bin", pg / "bin", copy);
  fs::copy("/usr/lib/postgresql/15/lib", pg / "lib", copy);
  fs::copy("/usr/share/postgresql/15", pg / "share", copy);
  fs::path ch = clickhouse_binary_path(roots, ch_version);
  fs::create_directories(ch.parent_path());
  fs::copy_file(standin, ch);
}

}  // namespace nolt_local::test
