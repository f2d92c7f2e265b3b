/*
 * Checks how addresses, certificates and environment variables become a ClickHouse store, and
 * which errors count as transient. The URL, certificate and error tests call plain functions on
 * values made in the test. The settings tests share a fixture that holds the io_context for the
 * client and puts changed environment variables back afterwards. Only the hosted password test
 * sends a query to a running test server; the others look at the returned store or the error.
 */
#include "nolt-server/src/clickhouse/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/testing/clickhouse_standin.h"
#include "common/testing/pg_fixture.h"
#include "common/testing/run_io.h"
#include "common/testing/scoped_env.h"
#include "common/testing/tls_certs.h"

namespace nolt_server::clickhouse {
namespace {

TEST(LocalClickHouseUrl, ChecksInOrder) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  // The rules apply to the text as written. Port 09440 and a user name before the host are both
  // reported as a wrong host, and a bare "?" already counts as a query. Port 443 is the HTTPS
  // default, yet writing it out is told apart from leaving the port away: the first is a system
  // port, the second a missing one.
  const Case cases[] = {
      {"https://localhost:9440", nullptr},
      {"https://localhost:9440/", nullptr},
      {"https://localhost:9440/db", "local CLICKHOUSE_URL must not include a path or query"},
      {"https://localhost:9440/?x=1", "local CLICKHOUSE_URL must not include a path or query"},
      {"https://localhost:9440?", "local CLICKHOUSE_URL must not include a path or query"},
      {"https://127.0.0.1:9440", "local CLICKHOUSE_URL must use the exact host localhost"},
      {"https://LOCALHOST:9440", "local CLICKHOUSE_URL must use the exact host localhost"},
      {"https://localhost:09440", "local CLICKHOUSE_URL must use the exact host localhost"},
      {"https://user@localhost:9440", "local CLICKHOUSE_URL must use the exact host localhost"},
      {"https://localhost", "local CLICKHOUSE_URL must include an explicit port"},
      {"https://localhost:443", "local CLICKHOUSE_URL must use a non-system port"},
      {"https://localhost:0", "local CLICKHOUSE_URL must use a non-system port"},
      {"http://localhost:9440", "local CLICKHOUSE_URL must use HTTPS"},
      {"https:/nothing", "local CLICKHOUSE_URL must include an authority"},
  };
  for (const auto& c : cases) {
    auto r = check_local_clickhouse_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().to_string(), c.error) << c.url;
    }
  }
}

TEST(LocalClickHouseUrl, UnparsableUrlIsQuotedWithACause) {
  // The newline has to appear escaped in the message, so that a broken value cannot split a log
  // line.
  auto r = check_local_clickhouse_url("not a url\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid local CLICKHOUSE_URL "not a url\n")");
  // The chain holds the quoted message and the parser's own error. Only the count is checked,
  // which leaves the parser free in its wording.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(PinnedCertificate, AcceptsExactlyOneCertificate) {
  auto ck = nolt::testing::self_signed({"localhost"});
  ASSERT_TRUE(ck) << ck.error();
  struct Case {
    std::string pem;
    const char* error;
  };
  // Text around the PEM block is ignored, but the number of objects must be one: an empty file and
  // a certificate followed by its key fail with the same message. A key alone passes the count and
  // fails on its type. Broken base64 gets as far as parsing.
  const Case cases[] = {
      {ck->cert_pem, nullptr},
      {"# comment before\n" + ck->cert_pem, nullptr},
      {ck->cert_pem + ck->key_pem, "ClickHouse certificate file must contain exactly one PEM object"},
      {ck->key_pem, "ClickHouse certificate file contains no certificate"},
      {"", "ClickHouse certificate file must contain exactly one PEM object"},
      {"-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n",
       "parse ClickHouse server certificate"},
  };
  for (const auto& c : cases) {
    auto r = pinned_tls_context(c.pem);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // message() is the outermost text, so the details of the TLS library underneath are not
      // compared.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(TransientErrors, ClassifiedThroughTheCauseChain) {
  using nolt::Error;
  using nolt::ErrorKind;
  // context() wraps the timeout in another message, and the classification has to find the kind
  // beneath it.
  EXPECT_TRUE(is_transient_clickhouse_error(
      Error("timeout expired", ErrorKind::timeout).context("ensuring the ClickHouse schema")));
  EXPECT_TRUE(is_transient_clickhouse_error(Error("network error: Connection refused", ErrorKind::network)));
  // A server that answers with a refused login is reachable, so trying again would not help. An
  // error without a kind is not transient either.
  EXPECT_FALSE(is_transient_clickhouse_error(
      Error("ClickHouse answered 516: Code: 516. DB::Exception: Authentication failed",
            ErrorKind::server, "516")));
  EXPECT_FALSE(is_transient_clickhouse_error(Error("bad schema")));
}

class StoreSettingsTest : public ::testing::Test {
 protected:
  // Each case starts with the store's variables unset; the test's end puts back what was there.
  void clear_env() {
    // The order matters: restore() brings back values inherited from outside, so the variables
    // have to be unset after it. It also drops what the case before had set.
    env_.restore();
    for (const char* n : {"NOLT_SERIES_CACHE", "NOLT_SERIES_CACHE_MB", "NOLT_TEXT_INDEX_CACHE_MB",
                          "CLICKHOUSE_USER", "CLICKHOUSE_PASSWORD"})
      env_.unset(n);
  }
  nolt::testing::ScopedEnv env_;
  boost::asio::io_context io;
};

TEST_F(StoreSettingsTest, HostedDefaults) {
  auto store = read_clickhouse_credentials(io.get_executor(), "http://127.0.0.1:8123");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->client.user(), "default");
  EXPECT_TRUE((*store)->series_cache_enabled);
  // The sizes are configured in MiB and held in bytes: 256 * 1048576 is 268435456, and 64 *
  // 1048576 is 67108864.
  EXPECT_EQ((*store)->series_cache->cap_bytes(), 256u * 1048576);
  EXPECT_EQ((*store)->text_index_cache->max_bytes(), 64u * 1048576);
  // Inserts are batched by the server, but the reply waits until the batch is written, so a failed
  // write reaches the client. Errors in materialized views are not ignored, so a view that fails
  // also fails the insert. The size limit is 32 * 1048576 bytes.
  EXPECT_EQ((*store)->client.settings(),
            (Settings{{"async_insert", "1"},
                      {"wait_for_async_insert", "1"},
                      {"materialized_views_ignore_errors", "0"},
                      {"async_insert_max_data_size", "33554432"}}));
}

TEST_F(StoreSettingsTest, SeriesCacheSwitchAndSizes) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<bool> enabled;  // nullopt: refused with `error`
    const char* error;
  };
  // A blank value counts as unset and keeps the cache on, and letter case does not matter. The
  // large text-index size is 2^44 MiB; times 2^20 that is 2^64 bytes, one more than 64 bits can
  // hold, so it has to be refused instead of wrapping to 0.
  const Case cases[] = {
      {{{"NOLT_SERIES_CACHE", " "}}, true, nullptr},
      {{{"NOLT_SERIES_CACHE", "oFf"}}, false, nullptr},
      {{{"NOLT_SERIES_CACHE", "0"}}, false, nullptr},
      {{{"NOLT_SERIES_CACHE", "never"}},
       {},
       "NOLT_SERIES_CACHE must be true/false, 1/0, on/off, or yes/no; got \"never\""},
      {{{"NOLT_SERIES_CACHE_MB", "-1"}}, {}, "invalid nolt series-cache environment"},
      {{{"NOLT_TEXT_INDEX_CACHE_MB", "17592186044416"}}, {}, "invalid nolt text-index-cache environment"},
  };
  for (const auto& c : cases) {
    clear_env();
    for (const auto& [n, v] : c.env) env_.set(n, v);
    auto store = read_clickhouse_credentials(io.get_executor(), "http://127.0.0.1:8123");
    if (c.enabled) {
      ASSERT_TRUE(store) << store.error();
      EXPECT_EQ((*store)->series_cache_enabled, *c.enabled);
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), c.error);
    }
  }
}

// Hosted mode sends CLICKHOUSE_PASSWORD as it stands: unset is the empty password; a set one is
// not replaced by the empty one.
TEST_F(StoreSettingsTest, HostedPasswordIsUsedUnchanged) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string server_password;
    bool accepted;
  };
  // Each password state is tried against a matching and a differing server, so a client that
  // swapped in the empty password would fail the second row and wrongly pass the third.
  const Case cases[] = {{nullptr, "", true},
                        {"s3 cret", "s3 cret", true},
                        {"s3 cret", "", false},
                        {nullptr, "s3 cret", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} against {}", c.env ? c.env : "unset", c.server_password));
    nolt::testing::StandinOptions options;
    options.user = "default";
    options.password = c.server_password;
    auto ch = nolt::testing::ClickHouseStandin::start(options);
    ASSERT_TRUE(ch) << ch.error();
    clear_env();
    if (c.env) env_.set("CLICKHOUSE_PASSWORD", c.env);
    auto store = read_clickhouse_credentials(io.get_executor(), ch->url());
    // Reading the credentials succeeds even when the password is wrong; the mismatch only shows
    // when the query is sent.
    ASSERT_TRUE(store) << store.error();
    auto r = nolt::testing::run_io(io, (*store)->client.query("SELECT 1"));
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? *r : r.error().to_string());
  }
}

// The certificate file is read as PEM text: bytes that are not UTF-8 are refused before parsing.
TEST_F(StoreSettingsTest, LocalCertificateMustBeUtf8) {
  auto ck = nolt::testing::self_signed({"localhost"});
  ASSERT_TRUE(ck) << ck.error();
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/nolt-cert-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Resolves symbolic links, for systems where /tmp is itself a link, so the path handed over has
  // none among its directories.
  std::string dir = std::filesystem::canonical(tmpl).string();
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // The byte ff cannot occur in UTF-8, so one of them in front of a valid certificate is enough.
  const Case cases[] = {{ck->cert_pem, nullptr},
                        {"\xff" + ck->cert_pem, "ClickHouse certificate is not UTF-8 PEM"}};
  for (const Case& c : cases) {
    std::string path = dir + "/clickhouse.pem";
    // O_EXCL makes open fail if the file exists, so the one from the previous case has to go
    // first.
    std::filesystem::remove(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A short write would leave a truncated certificate and make the case fail for another reason.
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fd);
    auto store = configure_local_clickhouse_tls(io.get_executor(), "https://localhost:9440", path,
                                                "u", "pw");
    if (!c.error) {
      EXPECT_TRUE(store) << store.error();
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), c.error);
      EXPECT_EQ(store.error().chain().size(), 2u) << "the decoding error is its cause";
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(StoreSettingsTest, LocalRequiresUserAndPassword) {
  // The certificate path does not exist, yet the error is about the user, so the credentials are
  // checked before the file is read. The same holds for the password below, which local mode
  // requires while hosted mode accepts an empty one.
  auto no_user = configure_local_clickhouse_tls(io.get_executor(), "https://localhost:9440",
                                                "/nonexistent", "", "pw");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().to_string(), "CLICKHOUSE_USER must not be empty");
  auto no_password = configure_local_clickhouse_tls(io.get_executor(), "https://localhost:9440",
                                                    "/nonexistent", "u", "");
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().to_string(), "CLICKHOUSE_PASSWORD must not be empty in local mode");
}

}  // namespace
}  // namespace nolt_server::clickhouse
