/*
 * Checks how an installation gets its UUID and how that UUID picks two browser ports. The identity
 * tests run ensure_installation_uuid on throwaway data roots: an empty root gets a new UUID on
 * disk, a root holding data without its matching metadata is refused, and forked processes racing
 * on one root must agree. The port tests feed fixed 128-bit values and mostly fake probes to
 * pick_browser_ports, so the expected pairs can be worked out by hand. The helpers outcome and
 * picked fold a value or an error into one string for a single comparison.
 */
#include "local-runtime/src/identity.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "local-runtime/src/ports.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct Fixture {
  TempDir dir;
  // Declared after dir because the paths are built from it. Only the data root is created below.
  ManagedRoots roots{dir / "data", dir / "state", dir / "cache"};
  Fixture() { ::mkdir(roots.data.c_str(), 0700); }
};

std::string outcome(const nolt::Result<Uuid>& r) {
  return r ? to_string(*r) : r.error().to_string();
}

TEST(Identity, CreatedIntoAnEmptyDataRoot) {
  Fixture f;
  auto uuid = ensure_installation_uuid(f.roots);
  ASSERT_TRUE(uuid) << uuid.error().to_string();
  // The high four bits of byte 6 hold the UUID version, 4 for random; the top two bits of byte 8
  // hold the variant, binary 10.
  EXPECT_EQ(uuid->bytes[6] >> 4, 4);
  EXPECT_EQ(uuid->bytes[8] >> 6, 2);
  const std::string path = installation_uuid_path(f.roots);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 36 characters of hyphenated text plus a newline.
  EXPECT_EQ(st.st_size, 37);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(f.roots.data + "/.installation.uuid.tmp"));
  // Adopted afterwards, never replaced.
  EXPECT_EQ(outcome(ensure_installation_uuid(f.roots)), to_string(*uuid));
}

TEST(Identity, Refusals) {
  {
    Fixture f;
    f.dir.write("data/installation.uuid", "67e55044-10b1-426f-9247-bb680e5fe0c8\n");
    ::mkdir((f.roots.data + "/postgresql").c_str(), 0700);
    EXPECT_EQ(
        outcome(ensure_installation_uuid(f.roots)),
        "data exists without a runtime manifest; refusing to assign current runtime metadata");
  }
  {
    Fixture f;
    ::mkdir((f.roots.data + "/postgresql").c_str(), 0700);
    // Without the UUID file, an existing postgresql directory alone is enough to count as data.
    EXPECT_EQ(
        outcome(ensure_installation_uuid(f.roots)),
        "data exists without an installation UUID; refusing to create a replacement identity");
  }
  {
    // A leftover temporary alone is removed and is no data.
    Fixture f;
    f.dir.write("data/.installation.uuid.tmp", "partial");
    EXPECT_TRUE(ensure_installation_uuid(f.roots));
    EXPECT_FALSE(fs::exists(f.roots.data + "/.installation.uuid.tmp"));
  }
  {
    Fixture f;
    // The same leftover with mode 0644 is refused, not removed: permissions matter even for a file
    // about to be discarded.
    f.dir.write("data/.installation.uuid.tmp", "partial", 0644);
    EXPECT_EQ(outcome(ensure_installation_uuid(f.roots)),
              f.roots.data + "/.installation.uuid.tmp grants group or other access");
  }
}

TEST(Identity, ReadForms) {
  TempDir dir;
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {u + "\n", u},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", u},
      {"{" + u + "}", u},
      {"urn:uuid:" + u, u},
      {"67e5504410b1426f9247bb680e5fe0c8", u},
      {"\n\n  " + u + "  \n\n", u},
      {u + "x", "parse installation UUID: invalid UUID"},
      {"", "parse installation UUID: invalid UUID"},
      {"\xff", "read installation UUID " + (dir / "id") + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("id", c.text);
    // Compares only the start, so a parse error may carry further detail after "invalid UUID".
    EXPECT_TRUE(outcome(read_installation_uuid(path)).starts_with(c.expected)) << c.text;
  }
  EXPECT_EQ(
      outcome(read_installation_uuid(dir / "missing")),
      "read installation UUID " + (dir / "missing") + ": No such file or directory (os error 2)");
  // The target still holds the invalid byte of the last case, so this message shows that the link
  // is refused before its content is judged.
  fs::create_symlink(dir / "id", dir / "link");
  EXPECT_EQ(outcome(read_installation_uuid(dir / "link")),
            "refusing symlinked path " + (dir / "link"));
}

TEST(Identity, RacingProcessesAgreeOnOneUuid) {
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 4; ++i) {
      int p[2];
      // The parent closes each write end before the next fork, so no later child inherits it and
      // drain sees end of file once this child exits.
      ASSERT_EQ(::pipe(p), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        auto r = ensure_installation_uuid(f.roots);
        std::string text = r ? to_string(*r) : "";
        (void)!::write(p[1], text.data(), text.size());
        // Skips destructors, so a child does not run the cleanup of the Fixture it shares with its
        // parent and siblings.
        _exit(0);
      }
      ::close(p[1]);
      children.emplace_back(pid, p[0]);
    }
    std::set<std::string> won;
    for (auto [pid, fd] : children) {
      std::string text = test::drain(fd);
      ::waitpid(pid, nullptr, 0);
      // A racer may lose on the shared temporary name; none may come back with another UUID.
      if (!text.empty()) won.insert(text);
    }
    // The set drops duplicates, so several successful racers still count as one UUID.
    ASSERT_LE(won.size(), 1u);
    auto on_disk = read_installation_uuid(installation_uuid_path(f.roots));
    ASSERT_TRUE(on_disk);
    if (!won.empty()) {
      EXPECT_EQ(*won.begin(), to_string(*on_disk));
    }
  }
}

// Stores v big-endian in the low eight bytes: 12767 is 0x31DF, giving bytes[14] = 0x31 and
// bytes[15] = 0xDF.
Uuid uuid_with_value(uint64_t v) {
  Uuid u;
  for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<uint8_t>(v >> (8 * i));
  return u;
}

std::string picked(const Uuid& u, const PortProbe& probe) {
  auto r = pick_browser_ports(u, probe);
  return r ? fmt::format("{} {}", r->first, r->second) : r.error().to_string();
}

TEST(Ports, RotationAndRefusals) {
  auto all_free = [](uint16_t) { return true; };
  // The range has 12768 ports, and the value modulo 12768 is the starting index. 12767 starts at
  // the last port and wraps to 20000 for the second; 12773 leaves 5, hence 20005.
  EXPECT_EQ(picked(uuid_with_value(0), all_free), "20000 20001");
  EXPECT_EQ(picked(uuid_with_value(12767), all_free), "32767 20000");
  EXPECT_EQ(picked(uuid_with_value(12768 + 5), all_free), "20005 20006");
  // The whole 128-bit value counts, not only its low bytes.
  Uuid high;
  high.bytes[0] = 1;  // 2^120 mod 12768
  EXPECT_EQ(first_port_index(high), 4096u);
  Uuid ones;
  ones.bytes.fill(0xff);  // (2^128 - 1) mod 12768
  // The low 64 bits alone would give 1023 here.
  EXPECT_EQ(first_port_index(ones), 1599u);

  std::vector<uint16_t> probed;
  auto second_free = [&](uint16_t p) {
    probed.push_back(p);
    return p != 20000;
  };
  EXPECT_EQ(picked(uuid_with_value(0), second_free), "20001 20002");
  // Probing goes in order, asks about each port once and stops at the second free one.
  EXPECT_EQ(probed, (std::vector<uint16_t>{20000, 20001, 20002}));

  auto only_last = [](uint16_t p) { return p == 32767; };
  // One free port is not enough; it is never handed out for both roles.
  EXPECT_EQ(picked(uuid_with_value(0), only_last), "no two free loopback ports in 20000..32768");
  auto none = [](uint16_t) { return false; };
  EXPECT_EQ(picked(uuid_with_value(3), none), "no two free loopback ports in 20000..32768");
  // Free ports found before the dashboard's index, wrapping, are never used for the CDN.
  auto wrap_only = [](uint16_t p) { return p == 32767 || p == 20000; };
  EXPECT_EQ(picked(uuid_with_value(12767), wrap_only), "32767 20000");
  // From index 0 the search for the second port walks the whole range up to its last port.
  EXPECT_EQ(picked(uuid_with_value(0), wrap_only), "20000 32767");
}

TEST(Ports, LoopbackProbe) {
  // No fake probe is passed, so this needs two free loopback ports in the range on the test
  // machine.
  auto r = pick_browser_ports(uuid_with_value(0));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(loopback_port_free(r->first));  // the pick kept nothing bound
}

TEST(Ports, Validation) {
  auto v = [](uint16_t a, uint16_t b) {
    auto r = validate_browser_ports(a, b);
    return r ? std::string("ok") : r.error().to_string();
  };
  // 1024 is the lowest port accepted; the refused pairs below put a lower port on either side, or
  // repeat one.
  EXPECT_EQ(v(1024, 1025), "ok");
  for (auto [a, b] :
       {std::pair<uint16_t, uint16_t>{1023, 2000}, {8080, 8080}, {0, 2000}, {2000, 80}}) {
    EXPECT_EQ(v(a, b), "browser ports must be distinct non-system ports");
  }
}

}  // namespace
}  // namespace nolt_local
