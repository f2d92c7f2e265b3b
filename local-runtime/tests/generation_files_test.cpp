// Generation files: golden users.xml and config.xml, the escaping table, the port bound, modes,
// and the server's own readers accepting what is written.
#include "local-runtime/src/generation_files.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/core/private_file.h"
#include "local-runtime/tests/test_util.h"
#include "nolt-server/src/clickhouse/store.h"
#include "nolt-server/src/local/local_auth.h"

namespace nolt_local {
namespace {

// The second row pins the order of work: were `<` replaced before `&`, its `&lt;` would be escaped
// again into `&amp;lt;`. The row with `&amp;` shows that input which already looks escaped gets no
// special treatment.
TEST(GenerationFiles, XmlEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-Token_123", "plain-Token_123"},
      {"a&<b>", "a&amp;&lt;b&gt;"},
      {"\"", "&quot;"},
      {"'", "&apos;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

// The password holds all five characters that need escaping, and it is the only input. Everything
// else is fixed text compared byte for byte, so a change in a limit, a network or even the
// indentation has to be repeated here.
TEST(GenerationFiles, GoldenUsersXml) {
  EXPECT_EQ(render_users_xml("p<w>&'\""),
            "<clickhouse>\n"
            "  <profiles>\n"
            "    <default>\n"
            "      <max_memory_usage>1073741824</max_memory_usage>\n"
            "      <compile_expressions>0</compile_expressions>\n"
            "      <compile_aggregate_expressions>0</compile_aggregate_expressions>\n"
            "    </default>\n"
            "  </profiles>\n"
            "  <users>\n"
            "    <default>\n"
            "      <password_sha256_hex>"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "</password_sha256_hex>\n"
            "      <networks><ip>127.0.0.2</ip></networks>\n"
            "      <profile>default</profile><quota>default</quota>\n"
            "    </default>\n"
            "    <vadr2>\n"
            "      <password>p&lt;w&gt;&amp;&apos;&quot;</password>\n"
            "      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>\n"
            "      <profile>default</profile><quota>default</quota>\n"
            "    </vadr2>\n"
            "  </users>\n"
            "  <quotas><default><interval><duration>3600</duration><queries>0</queries>"
            "<errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows>"
            "<execution_time>0</execution_time></interval></default></quotas>\n"
            "</clickhouse>\n");
}

TEST(GenerationFiles, GoldenConfigXml) {
  // The ampersand in the key path shows that paths are escaped as well. The data, tmp and other
  // directories are derived from the first argument, while the certificate, key and users file are
  // used as given.
  auto text = render_config_xml("/x/data/clickhouse", 18123, "/g/clickhouse.pem",
                                "/g/click&house.key", "/g/users.xml");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "<clickhouse>\n"
            "  <logger><level>information</level><console>1</console></logger>\n"
            "  <path>/x/data/clickhouse/data/</path>\n"
            "  <tmp_path>/x/data/clickhouse/tmp/</tmp_path>\n"
            "  <user_files_path>/x/data/clickhouse/user-files/</user_files_path>\n"
            "  <format_schema_path>/x/data/clickhouse/format-schemas/</format_schema_path>\n"
            "  <pid_file>/x/data/clickhouse/clickhouse.pid</pid_file>\n"
            "  <users_config>/g/users.xml</users_config>\n"
            "  <listen_host>127.0.0.1</listen_host>\n"
            "  <https_port>18123</https_port>\n"
            "  <max_server_memory_usage_to_ram_ratio>0.4</max_server_memory_usage_to_ram_ratio>\n"
            "  <background_pool_size>16</background_pool_size>\n"
            "  <background_schedule_pool_size>4</background_schedule_pool_size>\n"
            "  <background_message_broker_schedule_pool_size>1"
            "</background_message_broker_schedule_pool_size>\n"
            "  <background_distributed_schedule_pool_size>1"
            "</background_distributed_schedule_pool_size>\n"
            "  <openSSL>\n"
            "    <server>\n"
            "      <certificateFile>/g/clickhouse.pem</certificateFile>\n"
            "      <privateKeyFile>/g/click&amp;house.key</privateKeyFile>\n"
            "      <verificationMode>none</verificationMode>\n"
            "      <cacheSessions>true</cacheSessions>\n"
            "      <disableProtocols>sslv2,sslv3,tlsv1,tlsv1_1</disableProtocols>\n"
            "      <preferServerCiphers>true</preferServerCiphers>\n"
            "    </server>\n"
            "  </openSSL>\n"
            "</clickhouse>\n");
  // The first path that is not UTF-8, in the order directory, certificate, key, users file.
  EXPECT_EQ(render_config_xml("/x", 1024, "/c\xff", "/k\xfe", "/u").error().to_string(),
            "local-runtime path is not UTF-8: /c\xEF\xBF\xBD");
}

// Pins the count and both ends of the list, so adding or reordering settings shows up here. In
// PostgreSQL an empty `listen_addresses` means no TCP listener, leaving Unix sockets as the way
// in.
TEST(GenerationFiles, PostgresqlSettings) {
  auto s = postgresql_settings();
  ASSERT_EQ(s.size(), 13u);
  EXPECT_EQ(s[0], (std::pair<std::string, std::string>{"listen_addresses", ""}));
  EXPECT_EQ(s[12], (std::pair<std::string, std::string>{"full_page_writes", "on"}));
}

// lstat looks at the entry itself, so a symlink is not mistaken for its target. The mask keeps the
// setuid, setgid and sticky bits, so an expected 0700 also means none of those is set. On failure
// the zeroed struct yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Creates the three roots as private directories before the code under test runs, so each test
// starts from existing but empty roots.
ManagedRoots roots_in(const test::TempDir& dir) {
  ManagedRoots roots{dir / "data", dir / "state", dir / "cache"};
  for (const auto& p : {roots.data, roots.state, roots.cache}) ::mkdir(p.c_str(), 0700);
  return roots;
}

// Tests both sides of the limit: 1023 is the last port refused and 1024 the first accepted.
TEST(GenerationFiles, PortBound) {
  test::TempDir dir;
  auto roots = roots_in(dir);
  EXPECT_EQ(prepare_generation_files(roots, 1023).error().to_string(),
            "ClickHouse port must be non-system");
  EXPECT_TRUE(prepare_generation_files(roots, 1024));
}

// Prepares a generation, checks its modes and reads its files back through the server's own
// readers, so that writer and reader cannot drift apart unnoticed. It then prepares a second one
// on the same roots to separate what is made anew from what persists.
TEST(GenerationFiles, PreparedFilesPassTheServersReaders) {
  test::TempDir dir;
  auto roots = roots_in(dir);
  auto g = prepare_generation_files(roots, 18123);
  ASSERT_TRUE(g) << g.error().to_string();
  for (const auto& d : {g->directory, roots.data + "/postgresql", roots.data + "/clickhouse",
                        roots.data + "/clickhouse/format-schemas", roots.data + "/cdn",
                        roots.state + "/generations"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  // These files hold keys, tokens and the password or sit beside them, so all must be readable and
  // writable by the owner alone.
  for (const char* f : {"clickhouse.pem", "clickhouse.key", "auth.json", "lifecycle.json",
                        "supervisor.json", "users.xml", "config.xml"}) {
    EXPECT_EQ(mode_of(g->directory + "/" + f), 0600u) << f;
  }
  EXPECT_EQ(g->directory, roots.state + "/generations/" + to_string(g->generation_uuid));
  // The first star unwraps the reader's result and the second the bearer inside it. The value must
  // equal the one kept in memory, which is what a client of this generation would present.
  EXPECT_EQ(**nolt_server::local::read_server_bearer(g->auth_path), g->server_bearer);
  EXPECT_EQ(**nolt_server::local::read_lifecycle_bearer(g->lifecycle_path), g->lifecycle_bearer);

  auto pem =
      nolt::read_private_file(g->clickhouse_cert_path, "ClickHouse server certificate", 16384);
  ASSERT_TRUE(pem) << pem.error().to_string();
  // The certificate just written has to be usable as the pinned one in the server's TLS client
  // context.
  auto pinned = nolt_server::clickhouse::pinned_tls_context(*pem);
  EXPECT_TRUE(pinned) << pinned.error().to_string();

  // Valid from before now for years, for exactly the name localhost.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // Stops here if the PEM did not parse, since the checks below all use the certificate.
  ASSERT_NE(cert, nullptr);
  time_t now = std::time(nullptr);
  // 5 × 365 × 86400 is 157,680,000 seconds; the certificate must expire later than that.
  time_t in_five_years = now + 5L * 365 * 86400;
  // A start more than twelve hours back leaves room for a clock that runs behind.
  time_t twelve_hours_ago = now - 12 * 3600;
  // X509_cmp_time returns a negative or positive number for earlier or later and 0 on error, so
  // the strict comparisons also fail when a time cannot be read.
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert), &twelve_hours_ago), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert), &in_five_years), 0);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "127.0.0.1", 0, 0, nullptr), 0);
  X509_free(cert);
  BIO_free(bio);

  // Rendering again from the returned password shows that the file and the in-memory value agree.
  std::ifstream users(g->directory + "/users.xml");
  std::string text((std::istreambuf_iterator<char>(users)), {});
  EXPECT_EQ(text, render_users_xml(g->clickhouse_password));

  // A second launch: another directory and other tokens; the persistent data stays.
  std::ofstream(roots.data + "/postgresql/PG_VERSION") << "15";
  // The marker file written just before stands for an existing database, which a new launch must
  // not clear or overwrite.
  auto again = prepare_generation_files(roots, 18123);
  ASSERT_TRUE(again);
  EXPECT_NE(again->directory, g->directory);
  EXPECT_NE(again->server_bearer, g->server_bearer);
  EXPECT_NE(again->clickhouse_password, g->clickhouse_password);
  std::ifstream kept(roots.data + "/postgresql/PG_VERSION");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "15");
}

// The directory exists with group access before the call. Preparation must fail and name the
// offending path, so that the user knows which directory to correct.
TEST(GenerationFiles, GroupReadableDataDirRefused) {
  test::TempDir dir;
  auto roots = roots_in(dir);
  ::mkdir((roots.data + "/postgresql").c_str(), 0750);
  auto g = prepare_generation_files(roots, 18123);
  // Comes before the use of `error()`, which has meaning only for a failed result.
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().to_string().find(roots.data + "/postgresql"), std::string::npos)
      << g.error().to_string();
}

}  // namespace
}  // namespace nolt_local
