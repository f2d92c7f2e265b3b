/*
 * Checks the secrets the local runtime generates and writes against the server's own token rule
 * and readers, so the two sides cannot drift apart unnoticed. Generated tokens go into records,
 * the records into private files, and the server code reads the same values back. The remaining
 * tests cover refusal to overwrite and the authorization metadata built from a token.
 */
#include "local-runtime/src/secrets.h"

#include <sys/stat.h>

#include <set>

#include "local-runtime/tests/test_util.h"
#include "nolt-server/src/local/local_auth.h"

namespace nolt_local {
namespace {

using test::TempDir;

TEST(Secrets, TokensPassTheServerRule) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto token = generate_local_secret();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 43u);
    ASSERT_TRUE(nolt_server::local::is_bearer_token(*token)) << *token;
    // 43 base64url characters without padding carry 32 bytes. The first 42 hold 252 of the 256
    // bits, so the last holds 4 bits followed by two zero bits. Its index is therefore a multiple
    // of 4, which leaves these 16 characters, from A (0) to 8 (60).
    ASSERT_NE(std::string_view("AEIMQUYcgkosw048").find(token->back()), std::string_view::npos);
    seen.insert(*token);
  }
  // A repeated token would make the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Secrets, TheServerReadsWhatTheWritersWrote) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  SecretRecord server{1, *generate_local_secret()};
  SecretRecord lifecycle{1, *generate_local_secret()};
  ASSERT_TRUE(write_server_secret(dir / "auth.json", server));
  ASSERT_TRUE(write_lifecycle_secret(dir / "lifecycle.json", lifecycle));
  // The one-character bearer is written without complaint, so this writer does not apply the token
  // rule itself.
  ASSERT_TRUE(write_supervisor_secret(dir / "supervisor.json", {1, "s"}));
  auto read_server = nolt_server::local::read_server_bearer(dir / "auth.json");
  ASSERT_TRUE(read_server) << read_server.error().to_string();
  EXPECT_EQ(**read_server, server.bearer);
  auto read_lifecycle = nolt_server::local::read_lifecycle_bearer(dir / "lifecycle.json");
  ASSERT_TRUE(read_lifecycle) << read_lifecycle.error().to_string();
  EXPECT_EQ(**read_lifecycle, lifecycle.bearer);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact bytes are compared, including the indentation, the key order and the final newline.
  // The key differs by writer: server_bearer here, supervisor_bearer below.
  EXPECT_EQ(test::drain(::open((dir / "auth.json").c_str(), O_RDONLY)),
            "{\n  \"format_version\": 1,\n  \"server_bearer\": \"" + server.bearer + "\"\n}\n");
  EXPECT_EQ(test::drain(::open((dir / "supervisor.json").c_str(), O_RDONLY)),
            "{\n  \"format_version\": 1,\n  \"supervisor_bearer\": \"s\"\n}\n");
}

TEST(Secrets, AnExistingFileIsNeverReplaced) {
  TempDir dir;
  std::string path = dir.write("auth.json", "old");
  auto r = write_server_secret(path, {1, "new"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "create private generation file " + path + ": File exists (os error 17)");
  // The old content must survive: the writer creates the file exclusively and does not truncate
  // one that exists.
  EXPECT_EQ(test::drain(::open(path.c_str(), O_RDONLY)), "old");
}

TEST(Secrets, BearerMetadata) {
  auto md = bearer_metadata("abc_-0");
  ASSERT_TRUE(md);
  ASSERT_EQ(md->size(), 1u);
  EXPECT_EQ((*md)[0], (std::pair<std::string, std::string>{"authorization", "Bearer abc_-0"}));
  // A tab is allowed in the value, but a newline and DEL (0x7f) are refused with an error that
  // leaves the token out.
  EXPECT_TRUE(bearer_metadata("tab\tok"));
  EXPECT_EQ(bearer_metadata("new\nline").error().to_string(), "encode bearer metadata");
  EXPECT_EQ(bearer_metadata("del\x7f").error().to_string(), "encode bearer metadata");
}

}  // namespace
}  // namespace nolt_local
