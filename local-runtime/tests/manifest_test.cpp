/*
 * Checks how the runtime manifest is written, read back and validated before use. A fixed sample
 * is compared byte for byte with a golden text, and that text, edited one place at a time, then
 * feeds the reader to pin its error messages and positions. Later tests go through real files for
 * permissions, the temporary file and symlinks, then through the load checks against an artifact
 * catalog and the current launcher version. The last test covers the version ordering on which the
 * downgrade check rests.
 */
#include "local-runtime/src/manifest.h"

#include <sys/stat.h>

#include <filesystem>

#include "local-runtime/src/identity.h"
#include "local-runtime/src/semver.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// 64 characters, the length of a SHA-256 digest in hex.
const std::string kDigest(64, 'a');

// The PostgreSQL entry has no installed digest and the ClickHouse entry has one, so the golden
// text shows both null and a string for `installed_sha256`.
ArtifactPair catalog() {
  ResolvedArtifact pg{"17.10.0",    "pg.tgz", "https://x/pg.tgz",         kDigest, std::nullopt,
                      "postgresql", 1,        ArtifactFormat::tar_gz_tree};
  ResolvedArtifact ch{"25.3.14.14",
                      "ch.tgz",
                      "https://x/ch.tgz",
                      kDigest,
                      std::string(64, 'b'),
                      "clickhouse",
                      1,
                      ArtifactFormat::tar_gz_clickhouse};
  return {pg, ch};
}

// For valid literals only, since the parse result is dereferenced unchecked.
Uuid uuid(std::string_view text) {
  return *parse_uuid(text);
}

// Must stay in step with kGolden: a value changed here has to change there as well.
RuntimeManifest sample() {
  auto c = catalog();
  return new_runtime_manifest("2026.9.26", c.postgresql, c.clickhouse,
                              uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"), 20000, 20001);
}

ProcessIdentity process(uint32_t pid) {
  return {pid, 1000, "/usr/bin/x", "boot:7"};
}

// The exact bytes, including member order, two-blank indentation and the final newline.
// ReadFailures also counts lines and columns in this text, so a member added or moved here shifts
// the positions expected there.
const std::string kGolden = R"({
  "format_version": 1,
  "launcher_version": "2026.9.26",
  "protocol_min": 2,
  "protocol_max": 2,
  "data_schema_generation": 1,
  "installation_uuid": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "postgresql": {
    "version": "17.10.0",
    "archive_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "installed_sha256": null
  },
  "clickhouse": {
    "version": "25.3.14.14",
    "archive_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "installed_sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
  },
  "dashboard_port": 20000,
  "cdn_port": 20001,
  "launching": null,
  "running": null,
  "degraded_reason": null
}
)";

TEST(Manifest, WriterGoldenBytes) {
  EXPECT_EQ(*runtime_manifest_text(sample()), kGolden);
  RuntimeManifest m = sample();
  m.launching = LaunchIntent{process(7), 1700000000000, {}};
  // The search text covers the whole nested object, so it also fixes the deeper indentation and
  // the empty array printed as [] on one line.
  std::string text = *runtime_manifest_text(m);
  EXPECT_NE(text.find("  \"launching\": {\n    \"supervisor\": {\n      \"pid\": 7,\n      "
                      "\"owner_uid\": 1000,\n      \"executable\": \"/usr/bin/x\",\n      "
                      "\"start_identity\": \"boot:7\"\n    },\n    \"started_at_unix_ms\": "
                      "1700000000000,\n    \"child_process_groups\": []\n  },\n"),
            std::string::npos)
      << text;
}

TEST(Manifest, RoundTripsAndReadsAbsentAsNull) {
  RuntimeManifest m = sample();
  m.launching = LaunchIntent{process(7), 1, {7, 8}};
  // Every field is given a value of its own where the type allows, so that two fields swapped by
  // the writer or the reader would break the comparison.
  m.running = RunningStack{uuid("00000000-0000-4000-8000-000000000001"),
                           process(1),
                           process(2),
                           process(3),
                           process(4),
                           "/run/grpc.sock",
                           "/run/upload.sock",
                           "/run/control.sock",
                           *parse_socket_addr("127.0.0.1:20000"),
                           *parse_socket_addr("[::1]:20001"),
                           "/s/supervisor.json"};
  m.degraded_reason = "why";
  auto back = decode_runtime_manifest(*runtime_manifest_text(m));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // The parts also work alone, and the reader accepts both layouts, spaced out here and compact
  // for the launch intent below.
  EXPECT_EQ(*decode_running_stack(json::pretty(*encode_running_stack(*m.running))), *m.running);
  EXPECT_EQ(*decode_launch_intent(json::compact(*encode_launch_intent(*m.launching))),
            *m.launching);
  // A missing field can be known only at the end of the object, so the position is that of the
  // closing brace, the ninth character.
  EXPECT_EQ(decode_process_identity(R"({"pid":1})").error().to_string(),
            "missing field `owner_uid` at line 1 column 9");
  EXPECT_NE(runtime_manifest_text(m)->find("\"cdn_addr\": \"[::1]:20001\""), std::string::npos);

  std::string absent = kGolden;
  for (const char* member : {"  \"launching\": null,\n", "  \"running\": null,\n"}) {
    absent.erase(absent.find(member), std::string(member).size());
  }
  // This is the last member, so the comma before it has to go with it. The 27 characters are the
  // comma, the newline, two blanks, the 17 of the quoted name, the colon and blank, and null.
  absent.replace(absent.find(",\n  \"degraded_reason\": null"), 27, "");
  auto read = decode_runtime_manifest(absent);
  ASSERT_TRUE(read) << read.error().to_string();
  // Members that were absent are written out again as null, so reading and rewriting brings back
  // the full golden text.
  EXPECT_EQ(*runtime_manifest_text(*read), kGolden);
}

TEST(Manifest, ReadFailures) {
  TempDir dir;
  // Gives "ok" or the error text, so each case below is a single comparison. The file is replaced
  // each time.
  auto read = [&](const std::string& text) {
    std::string path = dir.write("runtime.json", text);
    auto r = read_runtime_manifest_file(path);
    return r ? std::string("ok") : r.error().to_string();
  };
  const std::string prefix = "parse manifest " + (dir / "runtime.json") + ": ";
  // Replaces the first occurrence only. `from` must be present in the golden text, or replace
  // throws on the position that find returns.
  auto with = [](std::string from, std::string to) {
    std::string t = kGolden;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // An unknown member is skipped whatever its value, nested ones included.
  EXPECT_EQ(
      read(with("\"degraded_reason\": null", "\"degraded_reason\": null, \"later\": {\"x\": [1]}")),
      "ok");
  // No "parse manifest" prefix here: the text is well-formed, and it is the format number that is
  // refused.
  EXPECT_EQ(read(with("\"format_version\": 1", "\"format_version\": 2")),
            "unsupported runtime manifest format 2");
  EXPECT_EQ(read(with("\"format_version\": 1,", "")),
            prefix + "missing field `format_version` at line 23 column 1");
  // A number written with a fraction is refused even when it is whole. The value starts at column
  // 15 and has 7 characters, so the error stands at column 21, its last one.
  EXPECT_EQ(read(with("\"cdn_port\": 20001", "\"cdn_port\": 20001.0")),
            prefix + "invalid type: floating point `20001.0`, expected u16 at line 19 column 21");
  // An exponent makes it a floating point number too, and the message shows it expanded to
  // 20000.0.
  EXPECT_EQ(read(with("\"cdn_port\": 20001", "\"cdn_port\": 2e4")),
            prefix + "invalid type: floating point `20000.0`, expected u16 at line 19 column 17");
  // One more than 65535, the largest u16.
  EXPECT_EQ(read(with("\"dashboard_port\": 20000", "\"dashboard_port\": 65536")),
            prefix + "invalid value: integer `65536`, expected u16 at line 18 column 25");
  EXPECT_EQ(read(with("\"protocol_min\": 2", "\"protocol_min\": -1")),
            prefix + "invalid value: integer `-1`, expected u32 at line 4 column 20");
  EXPECT_EQ(read(with("67e55044-10b1-426f-9247-bb680e5fe0c8", "x")),
            prefix +
                "invalid value: string \"x\", expected a formatted UUID string at line 7 "
                "column 26");
  // A repeated member is an error even with the same value. It is noticed at the end of the second
  // name, before its value is read.
  EXPECT_EQ(read(with("\"protocol_max\": 2,", "\"protocol_max\": 2, \"protocol_max\": 2,")),
            prefix + "duplicate field `protocol_max` at line 5 column 35");
  EXPECT_EQ(read(kGolden + "x"), prefix + "trailing characters at line 24 column 1");
  // An array is accepted as a list of the members in order, so the 1 passes as `format_version`
  // and the complaint is about the length, not the type.
  EXPECT_EQ(read("[1]"),
            prefix +
                "invalid length 1, expected struct RuntimeManifest with 13 elements at line "
                "1 column 3");
  EXPECT_EQ(read(with("\"running\": null", "\"running\": {\"generation_uuid\": 5}")),
            prefix +
                "invalid type: integer `5`, expected a formatted UUID string at line 21 "
                "column 34");
  // The old object is moved to an unknown member `y`, which keeps the text well-formed and leaves
  // the wrong type as the only fault.
  EXPECT_EQ(read(with("\"postgresql\": {", "\"postgresql\": \"x\", \"y\": {")),
            prefix +
                "invalid type: string \"x\", expected struct InstalledArtifact at line 8 "
                "column 19");

  std::string running = *runtime_manifest_text([] {
    RuntimeManifest m = sample();
    m.running = RunningStack{};
    m.running->dashboard_addr = *parse_socket_addr("127.0.0.1:1");
    m.running->cdn_addr = *parse_socket_addr("127.0.0.1:2");
    return m;
  }());
  // Only a numeric address is accepted; a host name, even localhost, is not looked up.
  running.replace(running.find("127.0.0.1:1"), 11, "localhost:1");
  EXPECT_TRUE(
      read(running).ends_with("invalid value: string \"localhost:1\", expected socket "
                              "address at line 50 column 35"))
      << read(running);
}

TEST(Manifest, WriteReadAndSymlinks) {
  TempDir dir;
  const std::string path = dir / "runtime.json";
  RuntimeManifest m = sample();
  ASSERT_TRUE(write_runtime_manifest(m, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir / ".runtime.json.tmp"));
  EXPECT_EQ(*read_runtime_manifest_file(path), m);

  // A leftover temporary is replaced; one that is not a private file stops the write.
  dir.write(".runtime.json.tmp", "partial");
  m.dashboard_port = 30000;
  ASSERT_TRUE(write_runtime_manifest(m, path));
  EXPECT_EQ(read_runtime_manifest_file(path)->dashboard_port, 30000);
  // Group and others can read this leftover, so the writer refuses it. The manifest from the write
  // before must survive, which the port shows: 30000, not the sample's 20000.
  dir.write(".runtime.json.tmp", "partial", 0644);
  EXPECT_EQ(write_runtime_manifest(sample(), path).error().to_string(),
            (dir / ".runtime.json.tmp") + " grants group or other access");
  EXPECT_EQ(read_runtime_manifest_file(path)->dashboard_port, 30000);
  // Left in place, this file could stop the next write as well and hide the error that is being
  // tested.
  fs::remove(dir / ".runtime.json.tmp");

  RuntimeManifest bad = sample();
  bad.running = RunningStack{};
  // The byte 0xff occurs in no valid UTF-8 text, so the path cannot become a JSON string. The
  // write fails and the file on disk keeps its content.
  bad.running->native_socket = "/run/\xff";
  EXPECT_EQ(write_runtime_manifest(bad, path).error().to_string(),
            "serialize runtime manifest: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_runtime_manifest_file(path)->dashboard_port, 30000);

  // The target is a valid manifest, so following the link would succeed; only the check on the
  // link itself can give these errors.
  fs::rename(path, dir / "real.json");
  fs::create_symlink(dir / "real.json", path);
  EXPECT_EQ(read_runtime_manifest_file(path).error().to_string(),
            "refusing symlinked path " + path);
  EXPECT_EQ(write_runtime_manifest(m, path).error().to_string(), "refusing symlinked path " + path);
}

// Prepared roots with an installation UUID on disk. A manifest loads only if it carries the same
// UUID, which is why manifest() replaces the one from sample().
struct Installed {
  TempDir dir;
  ManagedRoots roots{dir / "data", dir / "state", dir / "cache"};
  Uuid id;
  Installed() {
    EXPECT_TRUE(prepare_managed_roots(roots));
    id = *ensure_installation_uuid(roots);
  }
  // Goes through the file on purpose, so the edited manifest must first survive writing and
  // parsing before the load checks see it.
  std::string load(const RuntimeManifest& m, std::string_view current = "2026.9.26") {
    EXPECT_TRUE(write_runtime_manifest(m, runtime_manifest_path(roots)));
    auto r = load_runtime_manifest(roots, catalog(), current);
    return r ? std::string("ok") : r.error().to_string();
  }
  RuntimeManifest manifest() {
    RuntimeManifest m = sample();
    m.installation_uuid = id;
    return m;
  }
};

TEST(Manifest, LoadValidation) {
  Installed inst;
  // Absence is no error for this variant, while plain loading reports it as a failed open.
  EXPECT_EQ(*load_runtime_manifest_if_present(inst.roots, catalog(), "2026.9.26"), std::nullopt);
  EXPECT_EQ(load_runtime_manifest(inst.roots, catalog(), "2026.9.26").error().to_string(),
            "open manifest " + runtime_manifest_path(inst.roots) +
                ": No such file or directory (os error 2)");

  struct Case {
    std::function<void(RuntimeManifest&)> edit;
    std::string expected;
  };
  // Each case makes one change to a manifest that would load. A pre-release ranks below its
  // release, so 2026.9.27-rc.1 is newer than 2026.9.26 and refused, while 2026.9.26-rc.1 is older
  // and accepted. Digests are compared with case, and 1023 is the last port of the system range.
  const Case cases[] = {
      {[](RuntimeManifest&) {}, "ok"},
      {[](RuntimeManifest& m) { m.launcher_version = "2026.10.1"; },
       "refusing launcher downgrade from 2026.10.1 to 2026.9.26"},
      {[](RuntimeManifest& m) { m.launcher_version = "2026.9.27-rc.1"; },
       "refusing launcher downgrade from 2026.9.27-rc.1 to 2026.9.26"},
      {[](RuntimeManifest& m) { m.launcher_version = "2026.9.26-rc.1"; }, "ok"},
      {[](RuntimeManifest& m) { m.launcher_version = "2026.9.25"; }, "ok"},
      {[](RuntimeManifest& m) { m.launcher_version = "2026.09.26"; },
       "active launcher version is not valid semver: invalid leading zero in minor version number"},
      {[](RuntimeManifest& m) { m.launcher_version = "2026.9"; },
       "active launcher version is not valid semver: expected MAJOR.MINOR.PATCH, got 2026.9"},
      {[](RuntimeManifest& m) {
         // The ranges only have to overlap: 1..=3 contains the 2 that this launcher speaks.
         m.protocol_min = 1;
         m.protocol_max = 3;
       },
       "ok"},
      {[](RuntimeManifest& m) {
         // Here the lower bound lies above 2, so no common version is left.
         m.protocol_min = 3;
         m.protocol_max = 3;
       },
       "runtime protocol 3..=3 is incompatible with 2..=2; delete this pre-release installation "
       "and reinstall"},
      {[](RuntimeManifest& m) { m.protocol_max = 1; },
       "runtime protocol 2..=1 is incompatible with 2..=2; delete this pre-release installation "
       "and reinstall"},
      {[](RuntimeManifest& m) { m.data_schema_generation = 2; },
       "active data schema generation 2 does not match 1"},
      {[](RuntimeManifest& m) { m.postgresql.installed_sha256 = kDigest; },
       "active PostgreSQL runtime does not match the frozen artifact catalog"},
      {[](RuntimeManifest& m) { m.clickhouse.installed_sha256.reset(); },
       "active ClickHouse runtime does not match the frozen artifact catalog"},
      {[](RuntimeManifest& m) { m.clickhouse.archive_sha256 = std::string(64, 'A'); },
       "active ClickHouse runtime does not match the frozen artifact catalog"},
      {[](RuntimeManifest& m) { m.cdn_port = m.dashboard_port; },
       "browser ports must be distinct non-system ports"},
      {[](RuntimeManifest& m) { m.dashboard_port = 1023; },
       "browser ports must be distinct non-system ports"},
      {[](RuntimeManifest& m) { m.installation_uuid.bytes[15] ^= 1; },
       "installation UUID does not match runtime manifest"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so the edits do not add up.
    RuntimeManifest m = inst.manifest();
    c.edit(m);
    EXPECT_EQ(inst.load(m), c.expected) << c.expected;
  }
  // The order applies to the running launcher as well: a release candidate may not take over from
  // its own release.
  EXPECT_EQ(inst.load(inst.manifest(), "2026.9.26-rc.1"),
            "refusing launcher downgrade from 2026.9.26 to 2026.9.26-rc.1");
  EXPECT_EQ(inst.load(inst.manifest(), "x"),
            "current launcher version is not valid semver: expected MAJOR.MINOR.PATCH, got x");
}

TEST(SemVer, Ordering) {
  // Turns the ordering into -1, 0 or 1, which the integer expectations can compare and print.
  auto cmp = [](std::string_view a, std::string_view b) {
    auto c = compare_semver(*parse_semver(a), *parse_semver(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  // When all shared parts are equal, the longer pre-release is the higher one.
  EXPECT_LT(cmp("1.0.0-alpha", "1.0.0-alpha.1"), 0);
  // A numeric part ranks below one with letters.
  EXPECT_LT(cmp("1.0.0-alpha.1", "1.0.0-alpha.beta"), 0);
  // Numeric parts compare as numbers, 2 before 11; as text "11" would come first.
  EXPECT_LT(cmp("1.0.0-beta.2", "1.0.0-beta.11"), 0);
  EXPECT_LT(cmp("1.0.0-rc.1", "1.0.0"), 0);
  // Build metadata takes part in this ordering, although the SemVer standard ignores it for
  // precedence. Versions that differ only in their build are therefore not equal here.
  EXPECT_LT(cmp("1.0.0", "1.0.0+build.1"), 0);
  EXPECT_LT(cmp("1.0.0+build.1", "1.0.0+build.2"), 0);
  EXPECT_EQ(cmp("1.2.3", "1.2.3"), 0);
  // Leading zeros are refused in the core and in numeric pre-release parts, and so are empty
  // parts, missing numbers and letters in the core.
  for (const char* bad : {"01.2.3", "1.2", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "a.b.c", ""}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  RuntimeManifest m = sample();
  // The sample already has this version, so the result is false; it is true only when the stored
  // version changes.
  EXPECT_FALSE(set_launcher_version(m, "2026.9.26"));
  EXPECT_TRUE(set_launcher_version(m, "2026.9.27"));
  EXPECT_EQ(m.launcher_version, "2026.9.27");
}

}  // namespace
}  // namespace nolt_local
