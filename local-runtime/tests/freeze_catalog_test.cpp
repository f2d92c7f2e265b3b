// The catalog freeze: where the digests stand in a catalog's text, then nolt-freeze-catalog end
// to end against tests/fixtures/artifact_server.py and the test archives. A zeroed copy of the
// test catalog freezes into the test catalog itself; every fault (a size that is not the pinned
// one, a 404, a short body, a certificate not trusted, a catalog the decoder refuses, a signal)
// stops it with the catalog unchanged and nothing left in its work directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "local-runtime/src/catalog.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/freeze/digest_spots.h"
#include "local-runtime/tests/artifact_server.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using freeze::find_digest_spots;
using test::ArtifactServer;
using test::Ran;
using test::TempDir;

// Each case feeds one catalog text to `find_digest_spots`, then cuts the reported offset and
// length out of that same text. Comparing raw characters rather than decoded values is what proves
// a spot can be overwritten in place without disturbing its surroundings.
TEST(DigestSpots, FollowTheDocumentAsTheDecoderReadsIt) {
  struct Case {
    std::string text;      // $A and $B stand for two digests
    std::string platform;  // of clickhouse
    std::string sha256;    // the raw text at each spot
    // Nullopt covers both a target without the member and one whose installed digest is null.
    std::optional<std::string> installed;
  };
  // A catalog whose clickhouse targets are `targets`.
  auto ch = [](std::string_view targets) {
    // The format string doubles literal braces: after `"targets": ` the run `{{{}}}}}` gives one
    // opening brace, the targets, then two closing braces that end the targets and the clickhouse
    // record. The postgresql record is an array with no targets, so the cases need only look at
    // clickhouse.
    return fmt::format(
        R"({{"schema_version": 1, "clickhouse": {{"version": "1", "base_url": "https://x", )"
        R"("targets": {{{}}}}}, "postgresql": ["1", "https://x", {{}}]}})",
        targets);
  };
  const Case cases[] = {
      {ch(R"("l": {"filename": "f", "size": 1, "sha256": "$A", "installed_sha256": "$B",
                   "format": "executable"})"),
       "l", "$A", "$B"},
      // Records as arrays, by member position.
      {ch(R"("l": ["f", 1, "$A", "$B", "executable"])"), "l", "$A", "$B"},
      {R"([1, ["1", "https://x", {}], ["1", "https://x", {"l": ["f", 1, "$A", null, "x"]}]])", "l",
       "$A", std::nullopt},
      // A repeated platform key is its last target, whose installed digest is absent.
      {ch(R"("l": {"sha256": "$B", "installed_sha256": "$B"}, "l": {"sha256": "$A"})"), "l", "$A",
       std::nullopt},
      // Keys with escapes are the keys they decode to; a value with escapes keeps its raw text.
      {ch(R"("\u006c": {"sha\u0032\u0035\u0036": "\u0061$A"})"), "l", "\\u0061$A", std::nullopt},
      // Digest-named members anywhere else are not the target's.
      {ch(R"("l": {"x": {"sha256": "$B"}, "y": [{"installed_sha256": "$B"}], "sha256": "$A",
                   "z": "]}\"{"})"),
       "l", "$A", std::nullopt},
  };
  auto digests = [](std::string text) {
    return test::replace_all(test::replace_all(std::move(text), "$A", std::string(64, 'a')), "$B",
                             std::string(64, 'b'));
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string text = digests(cases[i].text);
    auto spots = find_digest_spots(text);
    ASSERT_TRUE(spots) << i << ": " << spots.error().to_string();
    // Spots are keyed by artifact name and platform. The assertion on the next line must stay
    // ahead of the uses of `it`, which would otherwise dereference the end iterator.
    auto it = spots->find({"clickhouse", cases[i].platform});
    ASSERT_NE(it, spots->end()) << i;
    // Offsets count from the start of `text`, so the substring has to come from the very string
    // that was searched.
    auto at = [&](const std::optional<freeze::DigestSpot>& spot) -> std::optional<std::string> {
      if (!spot) return std::nullopt;
      return text.substr(spot->offset, spot->length);
    };
    EXPECT_EQ(at(it->second.sha256), digests(cases[i].sha256)) << i;
    EXPECT_EQ(at(it->second.installed_sha256),
              cases[i].installed ? std::optional(digests(*cases[i].installed)) : std::nullopt)
        << i;
  }
}

// --- nolt-freeze-catalog end to end ---

std::string file_text(const std::string& path) {
  // The fallback is no valid catalog, so a file that cannot be read shows up as a failed
  // comparison with catalog text and not as an aborted test.
  return read_whole_file(path).value_or("<unreadable>");
}

// A closing newline is kept and does not count as the start of another line: for "a\nb\n" the end
// is 3, the search backwards from 2 finds the newline at 1, and the result is "b\n". Text without
// an earlier newline comes back whole.
std::string last_line(const std::string& text) {
  size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

// The quotes in the pattern limit it to strings of exactly 64 lowercase hex digits. Each is
// replaced by one of equal length, so everything else in the catalog keeps its place and a freeze
// can restore the text byte for byte.
std::string zeroed(const std::string& catalog) {
  return std::regex_replace(catalog, std::regex("\"[0-9a-f]{64}\""),
                            "\"" + std::string(64, '0') + "\"");
}

// One test's private directory, with the paths and the command line for running the tool in it.
// Members are initialised in declaration order and the paths are built from `dir`, so `dir` must
// stay first.
struct Freeze {
  TempDir dir;
  std::string served = dir / "served";
  // Given to the tool as TMPDIR, so its work directories land where the tests can watch them and
  // check that they are gone.
  std::string tmp = dir / "tmp";
  std::string catalog_path = dir / "catalog.json";
  std::string expected = file_text(test::artifacts_path("catalog.json"));

  // The archives are linked under their own names instead of copied. The catalog file is not made
  // here; each test writes the one it needs before running the tool.
  Freeze() {
    fs::create_directories(tmp);
    fs::create_directories(served);
    for (const auto& entry : fs::directory_iterator(test::artifacts_path("archives"))) {
      fs::create_symlink(entry.path(), served + "/" + entry.path().filename().string());
    }
  }
  // The caller owns the server and must keep it alive while the tool runs, since the port in the
  // command line belongs to it.
  std::unique_ptr<ArtifactServer> serve(std::vector<std::string> extra = {}) {
    return std::make_unique<ArtifactServer>(served, dir / "requests.log", std::move(extra));
  }
  // Both base URLs in the catalog are overridden to point at the local server. A fault mode
  // becomes the first path segment for one artifact only, so the other can still download
  // normally.
  std::vector<std::string> argv(const ArtifactServer& server, std::string pg_mode = "",
                                std::string ch_mode = "") const {
    auto base = [&](const std::string& mode) {
      return fmt::format("https://localhost:{}{}", server.port(), mode.empty() ? "" : "/" + mode);
    };
    return {NOLT_FREEZE_CATALOG,
            "--catalog",
            catalog_path,
            "--base-url",
            "postgresql=" + base(pg_mode),
            "--base-url",
            "clickhouse=" + base(ch_mode),
            "--ca-file",
            test::artifacts_path("ca.pem")};
  }
  Ran run(const std::vector<std::string>& args) const {
    return test::run_program(args, {{"TMPDIR", tmp}});
  }
  // Nothing of a run is left beside the catalog or in the work area.
  void expect_no_leftovers() const {
    EXPECT_TRUE(fs::is_empty(tmp));
    // This sibling lies outside `tmp`, so the emptiness check above would not notice it.
    EXPECT_FALSE(fs::exists(catalog_path + ".freezing"));
  }
};

TEST(FreezeCatalog, AZeroedTestCatalogFreezesIntoTheTestCatalog) {
  Freeze f;
  auto server = f.serve();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the tool starts.
  std::ofstream(f.catalog_path) << zeroed(f.expected);
  // Guards against an empty proof: if zeroing changed nothing, the comparison after the run would
  // pass without any digest being written.
  ASSERT_NE(file_text(f.catalog_path), f.expected);

  Ran r = f.run(f.argv(*server));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_text(f.catalog_path), f.expected);
  f.expect_no_leftovers();
  // Progress names each file with its bytes and rate; the digests go to standard output.
  auto pg = decode_catalog(f.expected, current_platform()).value().postgresql;
  EXPECT_NE(
      r.err.find(fmt::format("fetching postgresql {} for linux-x86_64: https://localhost:{}/{}",
                             pg.version, server->port(), pg.filename)),
      std::string::npos)
      << r.err;
  // Time and rate differ from run to run, so they are matched by pattern while the name and byte
  // count must be exact.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(pg.filename + ": " + std::to_string(pg.size) +
                                                  " bytes in [0-9.]+ s, "
                                                  "[0-9.]+ MB/s\n")))
      << r.err;
  EXPECT_NE(r.out.find("postgresql linux-x86_64 sha256 " + pg.sha256 + "\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("froze " + f.catalog_path + "\n")) << r.out;

  // Safe to run again: the same digests, and the file is not rewritten.
  struct stat before {};
  ::stat(f.catalog_path.c_str(), &before);
  // The catalog now holds the right digests, so this run downloads from the same server and should
  // find nothing to change.
  Ran again = f.run(f.argv(*server));
  ASSERT_EQ(again.status, 0) << again.err;
  struct stat after {};
  ::stat(f.catalog_path.c_str(), &after);
  // A file put in place by a rename would bring its own inode number, so an equal number shows
  // that the catalog was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(file_text(f.catalog_path), f.expected);
  EXPECT_TRUE(again.out.ends_with(f.catalog_path + " already holds these digests\n")) << again.out;
}

// Both platforms, every format: the second platform's PostgreSQL tree and a ClickHouse
// "executable", whose installed digest is that of the file itself.
TEST(FreezeCatalog, EveryPlatformAndFormat) {
  Freeze f;
  ArtifactPair test_pair = decode_catalog(f.expected, current_platform()).value();
  // The second platform's names lead to the same bytes as the first's, so the digests expected for
  // both are already known from the test catalog.
  fs::create_symlink(f.served + "/" + test_pair.postgresql.filename, f.served + "/pg-mac.tar.gz");
  fs::create_symlink(f.served + "/" + test_pair.clickhouse.filename, f.served + "/ch-mac");
  // $1 to $6 are the digests, in the order they stand.
  const std::string pinned = R"({
  "schema_version": 1,
  "postgresql": {"version": "$PG_VERSION", "base_url": "https://example.invalid", "targets": {
    "macos-arm64": {"filename": "pg-mac.tar.gz", "size": $PG_SIZE, "sha256": "$1",
                    "format": "tar-gz-tree"},
    "linux-x86_64": {"filename": "$PG_FILE", "size": $PG_SIZE, "sha256": "$2",
                     "format": "tar-gz-tree"}}},
  "clickhouse": {"version": "25.3.14.14", "base_url": "https://example.invalid", "targets": {
    "linux-x86_64": ["$CH_FILE", $CH_SIZE, "$3", "$4", "tar-gz-clickhouse"],
    "macos-arm64": ["ch-mac", $CH_SIZE, "$5", "$6", "executable"]}}
}
)";
  // Builds the input and the expected output from one template, so any difference in spacing,
  // member order or record style is a failure.
  auto fill = [&](const std::vector<std::string>& digests) {
    std::string text = pinned;
    text = test::replace_all(text, "$PG_VERSION", test_pair.postgresql.version);
    text = test::replace_all(text, "$PG_FILE", test_pair.postgresql.filename);
    text = test::replace_all(text, "$PG_SIZE", std::to_string(test_pair.postgresql.size));
    text = test::replace_all(text, "$CH_FILE", test_pair.clickhouse.filename);
    text = test::replace_all(text, "$CH_SIZE", std::to_string(test_pair.clickhouse.size));
    // Placeholders are replaced from $1 upwards. This works because there are fewer than ten: with
    // a tenth, replacing $1 would also hit the start of $10.
    for (size_t i = 0; i < digests.size(); ++i) {
      text = test::replace_all(text, fmt::format("${}", i + 1), digests[i]);
    }
    return text;
  };
  std::ofstream(f.catalog_path) << fill(std::vector<std::string>(6, std::string(64, '0')));
  auto server = f.serve();
  Ran r = f.run(f.argv(*server));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& pg = test_pair.postgresql.sha256;
  const std::string& ch = test_pair.clickhouse.sha256;
  // In template order: the PostgreSQL archive twice, macOS then Linux; the Linux ClickHouse
  // archive and its installed digest; then the macOS file's digest twice, because an executable is
  // installed as downloaded.
  EXPECT_EQ(file_text(f.catalog_path),
            fill({pg, pg, ch, *test_pair.clickhouse.installed_sha256, ch, ch}));
  f.expect_no_leftovers();
  // The build's platform first, then the others.
  EXPECT_LT(r.err.find("for linux-x86_64"), r.err.find("for macos-arm64")) << r.err;
}

// Each case pairs a catalog and a server fault with the exact start of the error it must cause.
// Some faults are found before any request, some in the TLS handshake and some during the
// transfer, and `requested` tells these apart.
TEST(FreezeCatalog, FaultsLeaveTheCatalogUnchanged) {
  Freeze f;
  const std::string frozen = f.expected;
  const ArtifactPair pair = decode_catalog(frozen, current_platform()).value();
  const std::string& pg_file = pair.postgresql.filename;
  const uint64_t pg_size = pair.postgresql.size;
  const std::string pg_size_line = fmt::format("\"size\": {},", pg_size);
  // One byte either way exercises two checks. With the size one too large, the length the server
  // states already disagrees before the transfer; with it one too small and no length stated, only
  // counting the received bytes can reveal it.
  auto with_pg_size = [&](uint64_t size) {
    return test::replace_all(zeroed(frozen), pg_size_line, fmt::format("\"size\": {},", size));
  };
  // The newline and indentation go together with the member and its comma, so what remains is
  // still valid JSON. The pattern looks for zeros, hence it must run on the zeroed text.
  const std::string no_installed =
      std::regex_replace(zeroed(frozen), std::regex("\n *\"installed_sha256\": \"0+\","), "");
  const std::string no_size = test::replace_all(zeroed(frozen), pg_size_line, "");
  const std::string size_zero = with_pg_size(0);

  std::string escaped = zeroed(frozen);
  escaped.replace(escaped.find("\"sha256\": \"0"), 12, "\"sha256\": \"\\u0030");

  struct Case {
    std::string name;
    std::string catalog;
    std::string error;                // after "error: {catalog} left unchanged: "; {port}
    std::string pg_mode, ch_mode;     // fault modes: the first path segment
    std::vector<std::string> server;  // extra options of the artifact server
    // False also for the certificate cases: there the connection is made but fails before a
    // request can be sent.
    bool requested = true;            // an HTTP request reaches the server
  };
  const std::string pg = "postgresql linux-x86_64: ";
  const std::string untrusted = "TLS handshake: certificate verify failed (SSL routines)";
  // The certificate and its key share a base name, so both options come from one argument.
  auto cert = [](std::string name) {
    return std::vector<std::string>{"--cert", test::artifacts_path(name + ".pem"), "--key",
                                    test::artifacts_path(name + ".key")};
  };
  // Designated initialisers must follow the declaration order of `Case`. In the formatted errors
  // `{{port}}` comes out as `{port}`, which the loop fills in later because the port is known only
  // once that case's server runs.
  const Case cases[] = {
      {.name = "pinned size larger than the file",
       .catalog = with_pg_size(pg_size + 1),
       .error = pg + fmt::format("download length mismatch before transfer: expected {}, got {}",
                                 pg_size + 1, pg_size)},
      {.name = "pinned size smaller, length not stated",
       .catalog = with_pg_size(pg_size - 1),
       .error = pg + fmt::format("download exceeded expected size {}", pg_size - 1),
       .pg_mode = "chunked"},
      {.name = "404",
       .catalog = zeroed(frozen),
       .error = pg + fmt::format("download https://localhost:{{port}}/404/{}: HTTP status 404 "
                                 "Not Found",
                                 pg_file),
       .pg_mode = "404"},
      {.name = "truncated body",
       .catalog = zeroed(frozen),
       .error =
           pg + fmt::format("download length mismatch: expected {}, got {}", pg_size, pg_size - 1),
       .pg_mode = "short"},
      {.name = "ClickHouse fails after PostgreSQL came whole",
       .catalog = zeroed(frozen),
       .error = fmt::format("clickhouse linux-x86_64: download https://localhost:{{port}}/404/{}: "
                            "HTTP status 404 Not Found",
                            pair.clickhouse.filename),
       .ch_mode = "404"},
      {.name = "certificate of a CA not trusted",
       .catalog = zeroed(frozen),
       .error = pg + fmt::format("download https://localhost:{{port}}/{}: {}", pg_file, untrusted),
       .server = cert("foreign-server"),
       .requested = false},
      {.name = "certificate for another name",
       .catalog = zeroed(frozen),
       .error = pg + fmt::format("download https://localhost:{{port}}/{}: {}", pg_file, untrusted),
       .server = cert("wrong-host"),
       .requested = false},
      // Refused before any request: the decoder's own messages, and digests it cannot write.
      {.name = "a catalog member missing",
       .catalog = no_size,
       .error = decode_catalog(no_size, current_platform()).error().to_string(),
       .requested = false},
      {.name = "a size of zero",
       .catalog = size_zero,
       .error = "postgresql has an invalid archive size",
       .requested = false},
      {.name = "a digest written with escapes",
       .catalog = escaped,
       .error = "postgresql linux-x86_64 has its `sha256` written with escapes; write the 64 "
                "digits plainly",
       .requested = false},
      {.name = "no installed digest to freeze",
       .catalog = no_installed,
       .error = "clickhouse linux-x86_64 has no `installed_sha256` to freeze; give the target "
                "one (64 zeros)",
       .requested = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log path is the same for every case, so the old log goes before the new server starts;
    // otherwise earlier requests would count for this case.
    fs::remove(f.dir / "requests.log");
    std::ofstream(f.catalog_path, std::ios::trunc) << c.catalog;
    // Started anew for each case, since the certificate options are fixed at launch.
    auto server = f.serve(c.server);
    Ran r = f.run(f.argv(*server, c.pg_mode, c.ch_mode));
    EXPECT_EQ(r.status, 1);
    const std::string error =
        fmt::format("error: {} left unchanged: {}", f.catalog_path,
                    test::replace_all(c.error, "{port}", std::to_string(server->port())));
    // Only the last line is compared, as progress lines may precede it, and only its beginning, so
    // further detail after the expected text is allowed.
    EXPECT_TRUE(last_line(r.err).starts_with(error)) << r.err << "\nwanted: " << error;
    // Holds even where PostgreSQL arrived whole before ClickHouse failed: no digest is printed for
    // a run that does not finish.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(file_text(f.catalog_path), c.catalog);
    EXPECT_EQ(server->requests().empty(), !c.requested);
    f.expect_no_leftovers();
  }
}

// A signal in the middle of a download removes it and leaves the catalog as it was.
TEST(FreezeCatalog, InterruptedRunLeavesTheCatalog) {
  Freeze f;
  const std::string catalog = zeroed(f.expected);
  std::ofstream(f.catalog_path) << catalog;
  auto server = f.serve();
  // Only PostgreSQL is given the stalling mode, which holds the tool in its download long enough
  // to be signalled.
  std::vector<std::string> args = f.argv(*server, "stall");
  // The pointers refer into the strings of `args`, so that vector must outlive the spawn and stay
  // unmodified. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_tmp = "TMPDIR=" + f.tmp;
  // This is the child's whole environment; nothing is inherited from the test.
  char* envp[] = {env_tmp.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, (f.dir / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The program is spawned directly because the test needs its pid while it is still running.
  // posix_spawn returns an error number, with 0 for success.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);

  // The stalled body: the archive's file exists in the work directory.
  auto downloading = [&] {
    // The work directory's name is not known in advance, so every entry under TMPDIR is tried.
    for (const auto& work : fs::directory_iterator(f.tmp)) {
      if (fs::exists(work.path() / "archive")) return true;
    }
    return false;
  };
  // Polls for at most 200 times 50 ms, about ten seconds, and stops as soon as the file appears.
  for (int i = 0; i < 200 && !downloading(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not an assertion that returns early, so the child is still signalled and reaped when the
  // download never began.
  EXPECT_TRUE(downloading());
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The tool must exit by itself with 128 + 15 = 143. Death by the signal would make WIFEXITED
  // false, and would mean it had no chance to clean up.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) << st;
  EXPECT_EQ(
      last_line(file_text(f.dir / "stderr")),
      fmt::format("error: interrupted by signal {}; {} left unchanged\n", SIGTERM, f.catalog_path));
  EXPECT_EQ(file_text(f.catalog_path), catalog);
  f.expect_no_leftovers();
}

}  // namespace
}  // namespace nolt_local
