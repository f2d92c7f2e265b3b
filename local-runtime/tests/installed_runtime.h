// An installed runtime laid out for the stack's tests and benchmarks: managed roots under a
// directory, the stack's programs installed (stack_programs.h: copied, not linked, since
// confinement and identities need real files inside the state root), a generation, the endpoints
// under `dir`/run and a `nolt` path in `dir`/bin with nolt-server beside it pointing at `server`.
// The runtime context holds an empty launch intent. Run as the unprivileged user that will run the
// stack.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "local-runtime/src/generation_files.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/supervisor/stack_start.h"
#include "local-runtime/tests/stack_programs.h"

namespace nolt_local::test {

inline constexpr std::string_view kTestPgVersion = "15.0.0";
inline constexpr std::string_view kTestClickHouseVersion = "1.0.0";

struct InstalledRuntime {
  supervisor::RuntimeContext context;
  GenerationFiles generation;
  supervisor::StackEndpoints endpoints;
};

inline nolt::Result<InstalledRuntime> lay_out_installed_runtime(const std::string& dir,
                                                                const std::string& server,
                                                                const std::string& standin,
                                                                uint16_t clickhouse_port) {
  namespace fs = std::filesystem;
  InstalledRuntime r;
  supervisor::RuntimeContext& context = r.context;
  context.roots = NOLT_TRY(roots_under_local_root(dir + "/nolt"));
  NOLT_TRY(prepare_managed_roots(context.roots));
  context.manifest.format_version = 1;
  context.manifest.postgresql.version = kTestPgVersion;
  context.manifest.clickhouse.version = kTestClickHouseVersion;
  context.manifest.launching = LaunchIntent{};
  try {
    install_stack_programs(context.roots, kTestPgVersion, kTestClickHouseVersion, standin);
    fs::create_directories(dir + "/run/pg");
    fs::permissions(dir + "/run", fs::perms::owner_all);
    fs::permissions(dir + "/run/pg", fs::perms::owner_all);
    fs::create_directories(dir + "/bin");
    std::ofstream(dir + "/bin/nolt") << "";
    fs::create_symlink(server, dir + "/bin/nolt-server");
  } catch (const fs::filesystem_error& e) {
    return nolt::fail("lay out the installed runtime: {}", e.what());
  }
  r.generation = NOLT_TRY(prepare_generation_files(context.roots, clickhouse_port));
  r.endpoints = {dir + "/run/pg", dir + "/run/grpc.sock", dir + "/run/upload.sock",
                 dir + "/bin/nolt"};
  return r;
}

}  // namespace nolt_local::test
