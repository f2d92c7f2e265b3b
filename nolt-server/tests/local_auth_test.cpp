/*
 * Tests the local bearer tokens from the file on disk to the check of a request. The first tests
 * cover read_private_file() and its demands on the file and its directory; then come the parsing
 * of the secret JSON, the form of a token, and the two readers that join these steps. The last
 * ones cover the rule that the two tokens differ and the comparison of authorization values, run
 * through plain values, gRPC metadata and HTTP headers. Failures are compared as full error text,
 * so the wording and the order of the checks are both pinned.
 */
#include "nolt-server/src/local/local_auth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/core/private_file.h"
#include "common/testing/temp_dir.h"

namespace nolt_server {
namespace {

using nolt::testing::TempDir;

// 43 base64url characters carry 258 bits, two more than 32 bytes need, so the low two bits of the
// last character must be zero. '4' has the value 56, a multiple of four, and qualifies.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJK-_0124";  // ends in '4'
// Also well formed, as 'A' has the value 0. It differs from kToken in the first four characters
// and the last, so neither token is a prefix of the other.
const std::string kOther = "ZZZZefghijklmnopqrstuvwxyzABCDEFGHIJK-_012A";

// Wraps the token as it stands, without escaping. That is enough for the base64url alphabet, and
// it lets a case pass a malformed token that is still valid JSON.
std::string server_json(const std::string& token) {
  return R"({"format_version": 1, "server_bearer": ")" + token + "\"}";
}

// Gives both outcomes one textual form. The result holds a pointer to the token, hence the double
// dereference on success.
std::string error_of(const nolt::Result<local::BearerToken>& r) {
  return r ? "ok " + **r : r.error().to_string();
}

// Each case builds its files in a fresh directory and returns the path to read. The directory must
// be private and spelled canonically, and the path itself must be a regular file closed to group
// and others.
TEST(PrivateFile, RefusesUnsafeFiles) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> make;  // gives the path to read
    std::string expected;                             // "ok <content>" or the error chain
  };
  // read_private_file() puts this label into its messages, so the expected texts are built from
  // the same string.
  const std::string L = "local authentication";
  const Case cases[] = {
      {"private file", [](const TempDir& d) { return d.write("a.json", "x"); }, "ok x"},
      {"open directory",
       [](const TempDir& d) {
         // The file inside is written as in the passing case; the mode 0755 of its parent alone
         // causes the refusal.
         d.mkdir("open", 0755);
         return d.write("open/a.json", "x");
       },
       L + " directory is not a private canonical directory"},
      {"file 0640", [](const TempDir& d) { return d.write("a.json", "x", 0640); },
       L + " file grants group or other access"},
      {"symlink to a private file",
       [](const TempDir& d) {
         // The target would be accepted under its own name. The refusal shows that the path itself
         // is examined, without following the link.
         std::string target = d.write("real.json", "x");
         ::symlink(target.c_str(), (d / "a.json").c_str());
         return d / "a.json";
       },
       L + " path is not a regular file"},
      {"directory reached through a symlink",
       [](const TempDir& d) {
         d.mkdir("real");
         d.write("real/a.json", "x");
         ::symlink((d / "real").c_str(), (d / "link").c_str());
         // Here the last component is a regular file and the link is one level up, so it is the
         // directory check that has to notice it.
         return d / "link/a.json";
       },
       L + " directory is not a private canonical directory"},
      {"parent path with a dot-dot",
       [](const TempDir& d) {
         d.mkdir("sub");
         d.write("a.json", "x");
         // This names the same file as dir/a.json, which would be accepted. The directory is
         // refused for its spelling, since "sub/.." is not canonical.
         return d / "sub/../a.json";
       },
       L + " directory is not a private canonical directory"},
      {"a directory in place of the file",
       [](const TempDir& d) { return d.mkdir("a.json"); }, L + " path is not a regular file"},
      {"a fifo in place of the file",
       [](const TempDir& d) {
         ::mkfifo((d / "a.json").c_str(), 0600);
         // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. A
         // reader that did so before checking the file type would hang this test.
         return d / "a.json";
       },
       L + " path is not a regular file"},
      {"missing file", [](const TempDir& d) { return d / "none.json"; },
       "inspect " + L + " file <dir>/none.json: No such file or directory (os error 2)"},
      {"no parent", [](const TempDir&) { return std::string("/"); }, L + " path has no parent"},
      {"at the limit", [](const TempDir& d) { return d.write("a.json", std::string(16, 'y')); },
       "ok " + std::string(16, 'y')},
      {"over the limit", [](const TempDir& d) { return d.write("a.json", std::string(17, 'y')); },
       L + " file is too large"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = c.make(dir);
    // The limit of 16 bytes is inclusive: the rows with 16 and 17 bytes sit on either side of it.
    auto r = nolt::read_private_file(path, L, 16);
    std::string got = r ? "ok " + *r : r.error().to_string();
    std::string expected = c.expected;
    // The directory is made per case, so its path is unknown when the table is built. The
    // five-character placeholder is swapped for it here; rows without one are left alone.
    if (size_t p = expected.find("<dir>"); p != std::string::npos) expected.replace(p, 5, dir.path());
    EXPECT_EQ(got, expected) << c.what;
  }
}

// Giving a file away needs root, so the file-owner check runs for root alone. The directory check
// at the end runs for every user, on a path chosen by the branch.
TEST(PrivateFile, RefusesForeignOwner) {
  TempDir dir;
  std::string path = dir.write("a.json", "x");
  if (::geteuid() == 0) {
    // If chown failed, the file would still be ours and readable, and error() would then be asked
    // of a successful result. ASSERT stops before that.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(nolt::read_private_file(path, "local authentication", 16).error().to_string(),
              "local authentication file is not owned by the current user");
    // The file is already foreign at this point, yet the last expectation names the directory, so
    // the directory is judged first. Changing the directory's owner earlier would hide the file
    // message above.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  } else {
    // Without root the only foreign directory at hand is "/", which is also not private.
    path = "/etc/hostname";
    dir.write("unused", "");
  }
  EXPECT_EQ(nolt::read_private_file(path, "local authentication", 16).error().to_string(),
            "local authentication directory is not a private canonical directory");
}

// Parsing checks shape, not meaning: version 2 and the one-letter bearer "t" both pass here, and
// the readers refuse them later. An array is taken by position, version first.
TEST(SecretFile, Parse) {
  struct Case {
    std::string text;
    std::string expected;  // "v=<version> <bearer>" or the reason
  };
  // The number rows mark the edges of u32: -1, 1.0 and 4294967296 (one above the maximum) each
  // fail with their own reason. An unknown field is reported ahead of the missing one it leaves
  // behind.
  const Case cases[] = {
      {R"({"format_version":1,"server_bearer":"t"})", "v=1 t"},
      {" \r\n\t{\"server_bearer\":\"t\",\"format_version\":2}\n ", "v=2 t"},
      {R"([1,"t"])", "v=1 t"},
      {R"({"format_version":1,"server_bearer":"t","x":1})",
       "unknown field `x`, expected `format_version` or `server_bearer`"},
      {R"({"format_version":1,"lifecycle_bearer":"t"})",
       "unknown field `lifecycle_bearer`, expected `format_version` or `server_bearer`"},
      {R"({"format_version":1,"format_version":1,"server_bearer":"t"})",
       "duplicate field `format_version`"},
      {R"({"format_version":1})", "missing field `server_bearer`"},
      {R"({"server_bearer":"t"})", "missing field `format_version`"},
      {R"({"format_version":"1","server_bearer":"t"})", "invalid type: string, expected u32"},
      {R"({"format_version":-1,"server_bearer":"t"})", "invalid type: integer `-1`, expected u32"},
      {R"({"format_version":1.0,"server_bearer":"t"})",
       "invalid type: floating point `1`, expected u32"},
      {R"({"format_version":4294967296,"server_bearer":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"format_version":1,"server_bearer":7})", "invalid type: integer `7`, expected a string"},
      {R"({"format_version":1,"server_bearer":{}})", "invalid type: map, expected a string"},
      {R"([1])", "invalid length 1, expected 2 elements"},
      {R"([1,"t",3])", "invalid length 3, expected 2 elements"},
      {R"("t")", "invalid type: string, expected a secret file"},
      {R"({"format_version":1,"server_bearer":"t"} x)", "*"},
      {R"({"format_version":1,"server_bearer":"t"}{})", "*"},
      {"", "*"},
      {"\v{\"format_version\":1,\"server_bearer\":\"t\"}", "*"},
  };
  for (const Case& c : cases) {
    auto r = local::parse_secret_file(c.text, "server_bearer");
    if (c.expected == "*") {  // a syntax error: the library's reason
      EXPECT_FALSE(r) << c.text;
      if (!r) {
        // For broken JSON just this phrase is required, so the rest of the library's wording may
        // vary.
        EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
      }
      continue;
    }
    std::string got = r ? fmt::format("v={} {}", r->format_version, r->bearer) : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// The rejected rows separate length from alphabet. '+' and '/' belong to ordinary base64 and not
// to base64url, and the last row has 43 characters but contains '='.
TEST(BearerToken, Form) {
  const std::string base42 = kToken.substr(0, 42);
  struct Case {
    std::string token;
    bool valid;
  };
  // With the first 42 characters fixed, the last one decides: 'A' (0) and 'w' (48) leave the two
  // spare bits zero, while 'B' (1) and '_' (63) do not.
  const Case cases[] = {
      {kToken, true},           {base42 + "A", true},       {base42 + "w", true},
      {base42 + "B", false},    {base42 + "_", false},      {kToken + "A", false},
      {base42, false},          {"+" + kToken.substr(1), false}, {"/" + kToken.substr(1), false},
      {base42.substr(1) + "=A", false},
  };
  for (const Case& c : cases) EXPECT_EQ(local::is_bearer_token(c.token), c.valid) << c.token;
}

// Runs file access, parsing, version and token form together. Padding with spaces keeps the JSON
// valid and changes only the size, which shows separate limits: at 4097 bytes the server file is
// read and the lifecycle file is refused.
TEST(BearerToken, ReadFromSecretFiles) {
  TempDir dir;
  struct Case {
    const char* what;
    bool lifecycle;
    std::string content;
    std::string expected;
  };
  const std::string lifecycle_json =
      R"({"format_version": 1, "lifecycle_bearer": ")" + kOther + "\"}";
  const Case cases[] = {
      {"server", false, server_json(kToken), "ok " + kToken},
      {"lifecycle", true, lifecycle_json, "ok " + kOther},
      {"version 2 with a valid token", false,
       R"({"format_version": 2, "server_bearer": ")" + kToken + "\"}",
       "unsupported local authentication format"},
      {"lifecycle version 0", true, R"({"format_version": 0, "lifecycle_bearer": ")" + kOther + "\"}",
       "unsupported local lifecycle authentication format"},
      {"extra field", false,
       R"({"format_version": 1, "server_bearer": ")" + kToken + R"(", "x": 1})",
       "parse local authentication file: unknown field `x`, expected `format_version` or "
       "`server_bearer`"},
      {"trailing text", true, lifecycle_json + "x", "parse local lifecycle authentication file"},
      {"token ending in B", false, server_json(kToken.substr(0, 42) + "B"),
       "server_bearer must be a 43-character base64url token"},
      {"lifecycle token too long", true,
       R"({"format_version": 1, "lifecycle_bearer": ")" + kOther + "A\"}",
       "lifecycle_bearer must be a 43-character base64url token"},
      {"server file of 4097 bytes", false, server_json(kToken) + std::string(4097 - server_json(kToken).size(), ' '),
       "ok " + kToken},
      {"lifecycle file of 4097 bytes", true, lifecycle_json + std::string(4097 - lifecycle_json.size(), ' '),
       "local lifecycle authentication file is too large"},
      {"server file of 16385 bytes", false, server_json(kToken) + std::string(16385 - server_json(kToken).size(), ' '),
       "local authentication file is too large"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("secret.json", c.content);
    auto r = c.lifecycle ? local::read_lifecycle_bearer(path) : local::read_server_bearer(path);
    std::string got = error_of(r);
    // The next link of this chain is the parser's own text, so the top message is compared alone.
    if (c.expected == "parse local lifecycle authentication file") {
      EXPECT_EQ(r ? "" : r.error().message(), c.expected) << c.what;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.what;
    if (!r) {
      // The first 20 characters are searched, not the whole token: the row ending in 'B' carries a
      // changed token, and a search for all of kToken would miss it if echoed.
      EXPECT_EQ(got.find(kToken.substr(0, 20)), std::string::npos) << "a token was shown";
    }
  }
}

TEST(BearerToken, PairMustDiffer) {
  // Every call allocates a new string, so the equal pair below has two different pointers. The
  // comparison must look at the text to refuse it.
  auto t = [](const std::string& s) { return std::make_shared<const std::string>(s); };
  EXPECT_TRUE(local::bearers_distinct(t(kToken), t(kOther)));
  auto same = local::bearers_distinct(t(kToken), t(kToken));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().to_string(),
            "local lifecycle credential must be distinct from the client credential");
}

// A request passes with exactly one value, equal byte for byte to "Bearer ", then the token. Even
// the right value sent twice is refused, and so is "bearer", although HTTP treats scheme names as
// case-insensitive.
TEST(BearerCheck, Values) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    bool accepted;
    // HTTP field values lose surrounding white space in parsing, so those cases exist on gRPC
    // metadata only.
    bool as_header = true;
  };
  const Case cases[] = {
      {"right token", {"Bearer " + kToken}, true},
      {"none", {}, false},
      {"two values, first right", {"Bearer " + kToken, "Bearer " + kOther}, false},
      {"two equal right values", {"Bearer " + kToken, "Bearer " + kToken}, false},
      {"lower-case scheme", {"bearer " + kToken}, false},
      {"upper-case scheme", {"BEARER " + kToken}, false},
      {"two spaces", {"Bearer  " + kToken}, false},
      {"trailing space", {"Bearer " + kToken + " "}, false, false},
      {"trailing tab", {"Bearer " + kToken + "\t"}, false, false},
      {"other token", {"Bearer " + kOther}, false},
      {"prefix of the token", {"Bearer " + kToken.substr(0, 42)}, false},
      {"other scheme", {"Basic " + kToken}, false},
      {"scheme only", {"Bearer "}, false},
      {"too short", {"Bearer"}, false},
      {"non-ascii byte", {"Bearer " + kToken.substr(0, 42) + "\xc3"}, false},
      {"control byte", {"Bearer \x01" + kToken}, false},
  };
  for (const Case& c : cases) {
    // The views point into c.values, which outlives them within this pass of the loop.
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    EXPECT_EQ(local::check_bearer_values(views, kToken), c.accepted) << c.what;

    // The right credential under another name is a decoy. In the "none" row it is the sole entry,
    // so a check that looked at values without their names would accept it.
    nolt::grpc::Metadata metadata = {{"x-other", "Bearer " + kToken}};
    for (const auto& v : c.values) metadata.emplace_back("authorization", v);
    EXPECT_EQ(local::check_bearer_metadata(metadata, kToken), c.accepted)
        << c.what << " (metadata)";

    if (!c.as_header) continue;
    boost::beast::http::fields headers;
    // insert() adds a further field with the same name, where set() would replace the earlier one
    // and turn the two-value rows into single-value ones.
    for (const auto& v : c.values) headers.insert(boost::beast::http::field::authorization, v);
    // The decoy comes last here and first in the metadata, so its position is varied as well.
    headers.insert("x-other", "Bearer " + kToken);
    EXPECT_EQ(local::check_bearer_header(headers, kToken), c.accepted) << c.what << " (header)";
  }
}

}  // namespace
}  // namespace nolt_server
