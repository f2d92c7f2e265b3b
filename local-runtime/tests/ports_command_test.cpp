// `nolt ports`: replacing the pinned pair only while no stack holds runtime.lock, with both new
// ports bound once as proof, and printing the recorded pair.
#include "local-runtime/src/commands/ports_command.h"

#include <filesystem>

#include "common/testing/ports.h"
#include "local-runtime/src/commands/cli.h"
#include "local-runtime/src/locks.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/supervisor/pinned_listener.h"
#include "local-runtime/tests/fresh_manifest.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::TempDir;

// An installation with prepared roots and a manifest that pins ports 20001 and 20002. dir is
// declared before roots because members are initialised in that order and roots is built from it.
struct Installed {
  TempDir dir;
  ManagedRoots roots = roots_under_local_root(dir / "nolt").value();
  Installed() {
    // The manifest lives under the state root, so the directories have to exist before it is
    // written.
    EXPECT_TRUE(prepare_managed_roots(roots));
    auto m = test::fresh_manifest(roots, 20001, 20002);
    EXPECT_TRUE(write_runtime_manifest(m, runtime_manifest_path(roots)));
  }
  // The lock lasts as long as the returned descriptor. If the lock is not obtained, std::get or
  // value() throws, so a test cannot carry on without it.
  nolt::UniqueFd hold(const std::string& path) {
    return std::move(std::get<nolt::UniqueFd>(try_lock_file(path).value()));
  }
};

TEST(PortsCommand, ReplacesWhileStopped) {
  Installed in;
  EXPECT_EQ(commands::render_pinned_ports(in.roots).value(),
            "dashboard: http://127.0.0.1:20001\nCDN: http://127.0.0.1:20002\n");
  // Gives the first of two adjacent free ports, hence a + 1 for the second.
  uint16_t a = nolt::testing::free_ports(2);
  uint16_t b = a + 1;
  ASSERT_TRUE(commands::replace_pinned_ports(in.roots, a, b));
  EXPECT_EQ(commands::render_pinned_ports(in.roots).value(),
            fmt::format("dashboard: http://127.0.0.1:{}\nCDN: http://127.0.0.1:{}\n", a, b));
}

TEST(PortsCommand, Refusals) {
  Installed in;
  // Kept to compare at the end, proving that none of the refusals changed the recorded pair.
  const std::string before = commands::render_pinned_ports(in.roots).value();
  {
    // The runtime lock alone reads as a running stack; with the start lock held as well, the
    // message changes to the `nolt stop --hold` one. Both are released at the end of this block,
    // so the later refusals are not hidden by the lock errors.
    auto runtime = in.hold(runtime_lock_path(in.roots));
    auto r = commands::replace_pinned_ports(in.roots, 25001, 25002);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "the local stack is running or starting; stop it with `nolt stop` first");
    auto start = in.hold(start_lock_path(in.roots));
    r = commands::replace_pinned_ports(in.roots, 25001, 25002);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "the local stack is held by `nolt stop --hold`; release it first");
  }
  // The first pair fails for being equal, the second because 80 is below 1024.
  for (auto [d, c] : {std::pair<uint16_t, uint16_t>{25001, 25001}, {80, 25002}}) {
    auto r = commands::replace_pinned_ports(in.roots, d, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "browser ports must be distinct non-system ports");
  }
  uint16_t taken = nolt::testing::free_ports(2);
  auto squatter = supervisor::bind_pinned_listener("squatter", taken).value();
  // The dashboard gets the free port and the CDN the occupied one, so the message must name the
  // CDN.
  auto r = commands::replace_pinned_ports(in.roots, taken + 1, taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("bind pinned CDN port {}; free it, or pick new ports with `nolt ports "
                        "--dashboard <port> --cdn <port>`: Address already in use (os error 98)",
                        taken));
  EXPECT_EQ(commands::render_pinned_ports(in.roots).value(), before);
}

TEST(PortsCommand, WithoutManifestFailsWithTheReadersError) {
  TempDir dir;
  ManagedRoots roots = roots_under_local_root(dir / "nolt").value();
  auto r = commands::render_pinned_ports(roots);
  ASSERT_FALSE(r);
  // Just the start is compared, since the rest depends on the temporary path.
  EXPECT_TRUE(r.error().to_string().starts_with("open manifest ")) << r.error().to_string();
}

}  // namespace
}  // namespace nolt_local
