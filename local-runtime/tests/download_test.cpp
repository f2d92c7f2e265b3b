// download_artifact against tests/fixtures/artifact_server.py: server behaviour → outcome, the
// cache files left and the requests seen; then the cache states that need no network.
#include "local-runtime/src/install/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "local-runtime/src/file_io.h"
#include "local-runtime/src/install/sha256_file.h"
#include "local-runtime/tests/artifact_server.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArtifactServer;
using test::TempDir;

constexpr std::string_view kFile = "artifact.tgz";

// The generator is seeded with a fixed number, so the bytes are the same in every run and a
// failure can be repeated. Each byte is the low eight bits of one generated value.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A missing or unreadable file reads as empty text, so comparing it with the served body fails as
// an ordinary mismatch.
std::string file_text(const std::string& path) {
  return read_whole_file(path).value_or("");
}

// One private cache directory together with the artifact it should end up holding. The directory
// member must stay first: members are initialised in order of declaration, and the paths after it
// are built from it.
struct Cache {
  TempDir dir;
  ManagedRoots roots{dir / "data", dir / "state", dir / "cache"};
  std::string served = dir / "served";
  std::string log = dir / "requests.log";
  // 700 * 1024 + 13 = 716813 bytes. The number is odd, so reading in blocks of any even size ends
  // with a partial block.
  std::string body = random_bytes(700 * 1024 + 13, 7);
  ResolvedArtifact artifact;
  std::string root_pem = file_text(test::artifacts_path("ca.pem"));

  Cache() {
    fs::create_directories(served);
    fs::create_directories(downloads_dir(roots));
    // create_directories leaves the mode to the umask, so both directories are narrowed to
    // owner-only access here, whatever umask the tests run under.
    fs::permissions(dir / "cache", fs::perms::owner_all);
    fs::permissions(downloads_dir(roots), fs::perms::owner_all);
    std::ofstream(served + "/" + std::string(kFile), std::ios::binary) << body;
    // The expected digest and size come from the body itself, so an undisturbed transfer matches.
    // The URL stays empty until a test has started its server and knows the port.
    install::Sha256 sha;
    sha.update(body);
    artifact = ResolvedArtifact{.version = "1.2.3",
                                .filename = std::string(kFile),
                                .url = "",
                                .sha256 = sha.finish_hex(),
                                .product = "postgresql",
                                .size = body.size(),
                                .format = ArtifactFormat::tar_gz_tree};
  }
  std::string final_path() const { return downloads_dir(roots) + "/" + std::string(kFile); }
  // Has to match the name download_artifact gives its unfinished file, here .artifact.tgz.partial
  // beside the archive. With another name, the checks that no partial is left would pass without
  // testing anything.
  std::string partial_path() const {
    return downloads_dir(roots) + "/." + std::string(kFile) + ".partial";
  }

  struct Outcome {
    nolt::Result<std::string> result;
    std::string progress;
  };
  // The chunk timer limits the wait for body data, the hop timer the wait for a handshake or for
  // response headers. The defaults are long enough to stay out of the way; rows about timeouts
  // shorten just the one they test.
  Outcome download(std::chrono::milliseconds chunk = 5s, std::chrono::milliseconds hop = 5s) {
    std::ostringstream progress;
    install::DownloadOptions options{
        .https = {.roots_pem = root_pem, .hop_timeout = hop, .chunk_timeout = chunk},
        .progress = &progress};
    // run_io hands back the finished result, so the options and the progress stream, both local to
    // this call, are no longer in use when it returns.
    auto r = nolt::testing::run_io(download_artifact(roots, artifact, options));
    return {std::move(r), progress.str()};
  }
};

bool exists(const std::string& p) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as existing even when its target
  // does not.
  return ::lstat(p.c_str(), &st) == 0;
}

// One server behaviour and what must follow from it. The error is compared as a prefix, because
// the rest may be text from the TLS library or a digest that is not worth spelling out.
struct NetCase {
  std::string name;
  std::vector<std::string> server;  // extra server options
  std::string mode;                 // first path segment
  std::string error;                // "" for success; {url} and {size} are filled in
  // The rows follow one pattern: failures before the body arrives leave no partial file, while a
  // body that is too long, too short, stalled or corrupt leaves one behind.
  bool partial_left = false;
  std::chrono::milliseconds chunk = 5s;
  std::chrono::milliseconds hop = 5s;
  // -1 skips the check. The count matters for redirects, where every hop is a request of its own.
  int requests = -1;  // requests the server saw, when it matters
};

std::string fill(std::string text, const Cache& c, const std::string& url) {
  auto put = [&](std::string_view key, const std::string& value) {
    // Each search starts again from the beginning, so a value must not contain its own key or the
    // loop would not end. "{size}" does not match inside "{size+1}", because the closing brace is
    // part of the key; for this body the latter becomes 716814.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  };
  put("{url}", url);
  put("{size}", std::to_string(c.artifact.size));
  put("{size+1}", std::to_string(c.artifact.size + 1));
  put("{size-1}", std::to_string(c.artifact.size - 1));
  put("{sha}", c.artifact.sha256);
  return text;
}

std::vector<NetCase> net_cases() {
  std::string wrong_host[] = {"--cert", test::artifacts_path("wrong-host.pem"), "--key",
                              test::artifacts_path("wrong-host.key")};
  std::string foreign[] = {"--cert", test::artifacts_path("foreign-server.pem"), "--key",
                           test::artifacts_path("foreign-server.key")};
  // Ten redirects are followed, which makes 11 requests with the first. With eleven redirects
  // there are also 11 requests, since the last answer is refused instead of followed. The row with
  // chunks at 0.9 of the timer pairs 2700 with a limit of 3000 ms and must succeed. In redirect
  // failures {url} is still the artifact's own URL, not that of the hop that failed.
  return {
      {"length given", {}, "ok", "", false, 5s, 5s, 1},
      {"chunked", {}, "chunked", ""},
      {"not found", {}, "404", "download {url}: HTTP status 404 Not Found"},
      {"stated length one more",
       {},
       "length-plus1",
       "download length mismatch before transfer: expected {size}, got {size+1}"},
      {"one byte too many", {}, "extra-byte", "download exceeded expected size {size}", true},
      {"one byte short",
       {},
       "short",
       "download length mismatch: expected {size}, got {size-1}",
       true},
      {"wrong digest", {}, "corrupt", "artifact.tgz SHA-256 mismatch: expected {sha}, got ", true},
      {"stall", {}, "stall", "artifact download stalled", true, 300ms},
      {"chunks at 0.9 of the timer", {}, "slow-2700", "", false, 3000ms},
      {"no headers",
       {},
       "no-headers",
       "download {url}: response headers timed out",
       false,
       5s,
       300ms},
      {"huge headers", {}, "huge-headers", "download {url}: response headers: "},
      {"ten redirects", {}, "redirect-10", "", false, 5s, 5s, 11},
      {"eleven redirects",
       {},
       "redirect-11",
       "download {url}: too many redirects",
       false,
       5s,
       5s,
       11},
      {"relative redirect", {}, "relative", "", false, 5s, 5s, 2},
      {"redirect to http", {}, "to-http", "download {url}: refusing non-HTTPS URL http://"},
      {"no TLS", {"--plain"}, "ok", "download {url}: TLS handshake: "},
      {"silent server",
       {"--silent"},
       "ok",
       "download {url}: TLS handshake timed out",
       false,
       5s,
       300ms},
      {"wrong host name",
       {std::begin(wrong_host), std::end(wrong_host)},
       "ok",
       "download {url}: TLS handshake: certificate verify failed"},
      {"foreign CA named by SSL_CERT_FILE",
       {std::begin(foreign), std::end(foreign)},
       "ok",
       "download {url}: TLS handshake: certificate verify failed"},
  };
}

TEST(DownloadArtifact, ServerBehaviours) {
  // The environment names a foreign CA for the whole test. Servers with the ordinary certificate
  // must still be accepted and the foreign one refused, which shows that trust comes from the
  // given roots and not from these variables.
  test::ScopedEnv env{{"SSL_CERT_FILE", test::artifacts_path("foreign-ca.pem")},
                      {"SSL_CERT_DIR", std::string(NOLT_TEST_ARTIFACTS)}};
  for (const NetCase& k : net_cases()) {
    SCOPED_TRACE(k.name);
    // Each row gets a new cache and a new server, so neither leftover files nor logged requests
    // carry over to the next.
    Cache c;
    ArtifactServer server(c.served, c.log, k.server);
    // The URL contains the server's port, so it can be set only after the server has started.
    c.artifact.url = server.url(k.mode, kFile);
    auto out = c.download(k.chunk, k.hop);
    if (k.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().to_string();
      EXPECT_EQ(*out.result, c.final_path());
      EXPECT_EQ(file_text(c.final_path()), c.body);
      EXPECT_EQ(out.progress, fmt::format("downloading postgresql 1.2.3\nverified artifact.tgz "
                                          "({} bytes)\n",
                                          c.body.size()));
      struct stat st {};
      ASSERT_EQ(::stat(c.final_path().c_str(), &st), 0);
      // The archive must be readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_TRUE(out.result.error().to_string().starts_with(fill(k.error, c, c.artifact.url)))
          << out.result.error().to_string();
      // Whatever went wrong, nothing may appear under the final name, where a later run would look
      // for a finished archive.
      EXPECT_FALSE(exists(c.final_path()));
      // The first line is printed before connecting, since even handshake failures show it; the
      // "verified" line must be missing.
      EXPECT_EQ(out.progress, "downloading postgresql 1.2.3\n");
    }
    EXPECT_EQ(exists(c.partial_path()), k.partial_left);
    if (k.partial_left) {
      // Even when the server sends 716814 bytes, the partial file may not grow past the expected
      // 716813.
      EXPECT_LE(fs::file_size(c.partial_path()), c.artifact.size);
    }
    auto seen = server.requests();
    if (k.requests >= 0) {
      EXPECT_EQ(static_cast<int>(seen.size()), k.requests);
    }
    for (const auto& r : seen) {
      // The entry is const, and indexing a const JSON object needs the key to be present, so
      // entries without headers are passed over.
      if (!r.contains("headers")) continue;
      EXPECT_EQ(r["headers"].value("user-agent", ""), "nolt-local-runtime");
      // Length and digest are those of the plain file, so the request must not invite a compressed
      // body.
      EXPECT_FALSE(r["headers"].contains("accept-encoding"));
      EXPECT_EQ(r["headers"].value("host", ""), fmt::format("localhost:{}", server.port()));
    }
  }
}

// Uses one cache for two runs. Only the end state is fixed: the leftover is gone and the archive
// is right, whether the second run used the leftover or fetched the file again.
TEST(DownloadArtifact, FailedDownloadsPartialIsRemovedByTheNextRun) {
  Cache c;
  ArtifactServer server(c.served, c.log);
  c.artifact.url = server.url("extra-byte", kFile);
  ASSERT_FALSE(c.download().result);
  // Without this the second half could pass with no leftover to deal with.
  ASSERT_TRUE(exists(c.partial_path()));
  c.artifact.url = server.url("ok", kFile);
  auto out = c.download();
  ASSERT_TRUE(out.result) << out.result.error().to_string();
  EXPECT_FALSE(exists(c.partial_path()));
  EXPECT_EQ(file_text(c.final_path()), c.body);
}

// Cache states: what lies at the archive and partial paths → network used, lines, files after.
enum class Archive { none, good, wrong_digest, short_length, link };
// The last two hold the complete, correct bytes, so a refusal can come only from the file's mode
// or owner.
enum class Partial { none, complete, short_length, mode_0644, foreign_owner };
struct CacheCase {
  std::string name;
  Archive archive;
  Partial partial;
  std::string error;  // "" for success
  // Whether the server saw any request. Rows with an error expect none, so a bad file is refused
  // before connecting.
  bool network;
};

TEST(DownloadArtifact, CacheStates) {
  // A partial file with a bad mode is refused even beside a good archive, so it is examined in
  // that case too. A complete partial replaces a short archive without any request, while a short
  // partial always leads to one.
  std::vector<CacheCase> cases = {
      {"nothing cached", Archive::none, Partial::none, "", true},
      {"good archive, stale partial", Archive::good, Partial::short_length, "", false},
      {"good archive, no partial", Archive::good, Partial::none, "", false},
      {"good archive, partial 0644", Archive::good, Partial::mode_0644, "grants group or other",
       false},
      {"wrong digest archive", Archive::wrong_digest, Partial::none, "", true},
      {"short archive, complete partial", Archive::short_length, Partial::complete, "", false},
      {"complete partial", Archive::none, Partial::complete, "", false},
      {"short partial", Archive::none, Partial::short_length, "", true},
      {"partial 0644", Archive::none, Partial::mode_0644, "grants group or other access", false},
      {"partial of another owner", Archive::none, Partial::foreign_owner,
       "is not owned by the current user", false},
      {"archive is a link", Archive::link, Partial::none, "refusing symlinked path", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cache c;
    ArtifactServer server(c.served, c.log);
    c.artifact.url = server.url("ok", kFile);
    // The mode is set separately because a newly created file's mode depends on the umask, and
    // some rows turn on the exact bits.
    auto put = [&](const std::string& path, std::string_view bytes, mode_t mode) {
      std::ofstream(path, std::ios::binary) << bytes;
      ::chmod(path.c_str(), mode);
    };
    std::string wrong = c.body;
    // Flipping one bit keeps the length, so only the digest can tell this archive from the good
    // one.
    wrong[5] ^= 1;
    switch (k.archive) {
      case Archive::none:
        break;
      case Archive::good:
        put(c.final_path(), c.body, 0600);
        break;
      case Archive::wrong_digest:
        put(c.final_path(), wrong, 0600);
        break;
      case Archive::short_length:
        // One byte short, 716812 instead of 716813.
        put(c.final_path(), c.body.substr(1), 0600);
        break;
      case Archive::link:
        // The link leads to the correct bytes, so it is refused for being a link and not for its
        // content.
        put(c.served + "/elsewhere", c.body, 0600);
        fs::create_symlink(c.served + "/elsewhere", c.final_path());
        break;
    }
    switch (k.partial) {
      case Partial::none:
        break;
      case Partial::complete:
        put(c.partial_path(), c.body, 0600);
        break;
      case Partial::short_length:
        put(c.partial_path(), c.body.substr(0, 100), 0600);
        break;
      case Partial::mode_0644:
        put(c.partial_path(), c.body, 0644);
        break;
      case Partial::foreign_owner:
        put(c.partial_path(), c.body, 0600);
        // Giving a file to another user normally takes root, so without that privilege the test
        // stops here and the remaining row does not run.
        ASSERT_EQ(::chown(c.partial_path().c_str(), 65534, 65534), 0);
        break;
    }
    auto out = c.download();
    bool used_network = !server.requests().empty();
    EXPECT_EQ(used_network, k.network);
    if (k.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().to_string();
      EXPECT_EQ(file_text(c.final_path()), c.body);
      EXPECT_FALSE(exists(c.partial_path()));
      // Progress is printed exactly when the network is used: taking over a complete partial or
      // reusing a good archive stays silent.
      EXPECT_EQ(out.progress.empty(), !k.network) << out.progress;
    } else {
      ASSERT_FALSE(out.result);
      // Searched for anywhere in the text, so the row need not spell out what surrounds it, such
      // as the path.
      EXPECT_NE(out.result.error().to_string().find(k.error), std::string::npos)
          << out.result.error().to_string();
      EXPECT_EQ(out.progress, "");
      // Nothing is repaired: the offending file stays as it was.
      if (k.partial == Partial::mode_0644 || k.partial == Partial::foreign_owner) {
        EXPECT_TRUE(exists(c.partial_path()));
      }
    }
  }
}

TEST(Sha256File, BlocksAndErrors) {
  TempDir dir;
  EXPECT_EQ(install::sha256_file(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 1 << 20 is 1048576 bytes. Hashing them in one update must give the same digest as reading the
  // file, however the reader splits it.
  std::string mib(1 << 20, 'a');
  install::Sha256 sha;
  sha.update(mib);
  EXPECT_EQ(install::sha256_file(dir.write("mib", mib)).value(), sha.finish_hex());
  auto missing = install::sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  // The error is the bare system text without the path, so a caller that wants the file named has
  // to add it.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nolt_local
