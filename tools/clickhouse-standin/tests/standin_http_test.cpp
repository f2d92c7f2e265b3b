// The stand-in over real HTTP: authentication, the read-only GET, HTTPS, a peer we did not write
// (curl), settings that reach their own statement only, binary-safe insert bodies, injected and
// scripted faults, the request bound, many clients at once, the control surface and the process
// lifecycle.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/clickhouse_standin.h"
#include "common/testing/tls_certs.h"
#include "tools/clickhouse-standin/server/http_request.h"
#include "tools/clickhouse-standin/tests/http_client.h"

namespace clickhouse_standin::test {
namespace {

using nolt::testing::ClickHouseStandin;

constexpr std::string_view kMetrics =
    "CREATE TABLE vadr2.metrics (project_id LowCardinality(String), run_id LowCardinality(String), "
    "metric_name LowCardinality(String), tag LowCardinality(String) DEFAULT '', step Int64, "
    "timestamp_ms Int64 DEFAULT 0, value Nullable(Float32), cdn_key Nullable(String), "
    "text_data Nullable(String), inserted_at DateTime64(3) DEFAULT now64(3)) "
    "ENGINE = ReplacingMergeTree(inserted_at) PARTITION BY project_id "
    "ORDER BY (project_id, run_id, metric_name, tag, step)";

constexpr std::string_view kInsert =
    "INSERT INTO vadr2.metrics(`project_id`,`run_id`,`metric_name`,`tag`,`step`,`timestamp_ms`,"
    "`value`,`cdn_key`,`text_data`) FORMAT RowBinary";

// One numeric MetricRow of project p, run r, metric m at the given step.
std::string metric_row(uint16_t step) {
  return from_hex("01 70 01 72 01 6d 00") + std::string(1, static_cast<char>(step & 0xff)) +
         std::string(1, static_cast<char>(step >> 8)) + std::string(6, '\0') +
         std::string(8, '\0') + from_hex("00 00 00 80 3f 01 01");
}

// A text MetricRow whose text is `text`, at step 0.
std::string text_row(std::string_view text) {
  return from_hex("01 70 01 72 01 74 00") + std::string(16, '\0') + from_hex("01 01 00") +
         std::string(1, static_cast<char>(text.size())) + std::string(text);
}

// What a shell command printed on standard output.
std::string output_of(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

class StandinHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ClickHouseStandin::start();
    ASSERT_TRUE(started) << started.error().to_string();
    ch_.emplace(std::move(*started));
    http_ = client();
  }
  std::unique_ptr<HttpClient> client() {
    return std::make_unique<HttpClient>(
        Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
  }
  HttpResponse ok(std::string_view sql,
                  const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    auto r = http_->query(sql, settings);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    EXPECT_EQ(r->status, 200u) << sql << "\n" << r->body;
    return *r;
  }
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nullptr) {
    auto r = http_->request(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    EXPECT_EQ(r->status, 200u) << path << ": " << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  void create_metrics() {
    ok("CREATE DATABASE vadr2");
    ok(kMetrics);
  }
  std::optional<ClickHouseStandin> ch_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(StandinHttp, AuthenticationAcceptsEachMethodAndRefusesWrongCredentials) {
  std::string basic_ok = "Basic " + base64_encode(ch_->user() + ":" + ch_->password());
  std::string basic_bad = "Basic " + base64_encode(ch_->user() + ":wrong");
  std::string with_params =
      "/?user=" + url_encode(ch_->user()) + "&password=" + url_encode(ch_->password());
  struct Case {
    std::string name;
    std::string target;
    HttpClient::Headers headers;
    bool anonymous;
    unsigned status;
  };
  const Case cases[] = {
      {"headers", "/", {}, false, 200},
      {"basic", "/", {{"Authorization", basic_ok}}, false, 200},
      {"url parameters", with_params, {}, true, 200},
      {"wrong key",
       "/",
       {{"X-ClickHouse-User", ch_->user()}, {"X-ClickHouse-Key", "wrong"}},
       false,
       403},
      {"unknown user",
       "/",
       {{"X-ClickHouse-User", "nobody"}, {"X-ClickHouse-Key", ch_->password()}},
       false,
       403},
      {"wrong basic", "/", {{"Authorization", basic_bad}}, false, 403},
      {"no credentials (default user)", "/", {}, true, 403},
      {"two methods at once",
       "/",
       {{"Authorization", basic_ok}, {"X-ClickHouse-User", ch_->user()}},
       false,
       403},
  };
  for (const auto& c : cases) {
    auto r = http_->request("POST", c.target, "SELECT 1", c.headers, c.anonymous);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "1\n") << c.name;
    } else {
      EXPECT_EQ(r->exception_code(), 516) << c.name;
      EXPECT_NE(r->body.find("uthentication"), std::string::npos) << c.name << ": " << r->body;
    }
  }
}

TEST_F(StandinHttp, HealthChecksAndUnknownPaths) {
  for (std::string target : {"/ping", "/"}) {
    auto r = http_->request("GET", target, {}, {}, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << target;
    EXPECT_EQ(r->body, "Ok.\n") << target;
  }
  auto r = http_->request("GET", "/play");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404u);
}

TEST_F(StandinHttp, ErrorsComeInClickHouseShapeAndTheStandinKeepsServing) {
  std::string version = ok("SELECT version()").body;
  version.pop_back();
  auto outfile =
      std::filesystem::temp_directory_path() / ("standin-out-" + std::to_string(getpid()));
  struct Case {
    std::string sql;
    int code;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"SELEC 1", 62, 400, "Syntax error"},
      {"  ", 62, 400, "Empty query"},
      {"SELECT 1 FROM default.nothing", 60, 404, "nothing"},
      {"SELECT nosuch(1)", 46, 404, "nosuch"},
      {"SELECT throwIf(1)", 395, 500, "throwIf"},
      {"SELECT 1; SELECT 2", 62, 400, "Multi-statements are not allowed"},
      {"SELECT 1 INTO OUTFILE '" + outfile.string() + "'", 358, 500, "INTO OUTFILE"},
      {"INSERT INTO t FROM INFILE '/etc/hostname' FORMAT TSV", 153, 404, "infile"},
  };
  for (const auto& c : cases) {
    auto r = http_->query(c.sql);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->status, c.status) << c.sql << "\n" << r->body;
    EXPECT_EQ(r->exception_code(), c.code) << c.sql << "\n" << r->body;
    EXPECT_EQ(r->header("x-clickhouse-exception-code"), std::to_string(c.code)) << c.sql;
    EXPECT_TRUE(r->body.starts_with(fmt::format("Code: {}. DB::Exception: ", c.code))) << r->body;
    EXPECT_TRUE(r->body.ends_with(fmt::format(" (version {})\n", version))) << r->body;
    EXPECT_EQ(r->body.find("DB::Exception", 24), std::string::npos) << "nested: " << r->body;
    EXPECT_NE(r->body.find(c.text), std::string::npos) << c.sql << "\n" << r->body;
  }
  EXPECT_FALSE(std::filesystem::exists(outfile));
  EXPECT_EQ(ok("SELECT 1").body, "1\n");
}

TEST_F(StandinHttp, GetRunsOnlyReadingStatements) {
  auto r = http_->request("GET", "/?query=" + url_encode("SELECT 1 + 1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2\n");
  auto refused = http_->request("GET", "/?query=" + url_encode("CREATE DATABASE x"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exception_code(), 164);
  auto db = ok("SELECT count() FROM system.databases WHERE name = 'x'");
  EXPECT_EQ(db.body, "0\n");
  ok("CREATE DATABASE x");
}

TEST_F(StandinHttp, UrlCarriesSettingsParametersAndTheStatementsBeginning) {
  auto unknown = http_->query("SELECT 1", {{"no_such_setting", "1"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->exception_code(), 115);
  auto malformed = http_->query("SELECT 1", {{"max_threads) SELECT (1", "1"}});
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->exception_code(), 115) << malformed->body;
  auto bad = http_->query("SELECT 1", {{"mutations_sync", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->status, 200u);
  // The query parameter holds the statement's beginning, the body its rest.
  auto joined = http_->request("POST", "/?query=" + url_encode("SELECT 40 +"), "2");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->body, "42\n");
  auto param = http_->request("POST", "/?param_name=" + url_encode("a\\tb") + "&param_n=7",
                              "SELECT {name:String}, {n:UInt8} + 1");
  ASSERT_TRUE(param);
  EXPECT_EQ(param->body, "a\\tb\t8\n");
  auto missing = http_->query("SELECT {nothing:String}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exception_code(), 456);
  // The database parameter is the statement's current database, and only its.
  ok("CREATE DATABASE other");
  auto db = http_->request("POST", "/?database=other", "SELECT currentDatabase()");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->body, "other\n");
  EXPECT_EQ(ok("SELECT currentDatabase()").body, "default\n");
  auto no_db = http_->request("POST", "/?database=nowhere", "SELECT 1");
  ASSERT_TRUE(no_db);
  EXPECT_EQ(no_db->exception_code(), 81);
  auto format = http_->request("POST", "/?default_format=TabSeparatedWithNames", "SELECT 1 AS one");
  ASSERT_TRUE(format);
  EXPECT_EQ(format->body, "one\n1\n");
  EXPECT_EQ(format->header("x-clickhouse-format"), "TabSeparatedWithNames");
}

// URL settings travel inside their own statement, wherever its grammar takes them; the
// statement's own SETTINGS win, a table's SETTINGS stay the table's, and nothing reaches the
// next statement.
TEST_F(StandinHttp, SettingsReachTheirOwnStatementOnly) {
  create_metrics();
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const Settings three = {{"max_threads", "3"}};
  const Settings synchronous = {{"max_threads", "3"}, {"mutations_sync", "2"}};
  struct Case {
    std::string sql;
    std::string expected;
    Settings settings;
  };
  const Case cases[] = {
      {"SELECT getSetting('max_threads')", "3\n"},
      {"SELECT getSetting('max_threads') -- a comment at the end", "3\n"},
      {"SELECT getSetting('max_threads') FORMAT TSV", "3\n"},
      {"SELECT getSetting('max_threads') SETTINGS max_threads = 5", "5\n"},
      {"SELECT getSetting('max_threads') FORMAT TSV SETTINGS max_threads = 6", "6\n"},
      {"SELECT getSetting('max_threads');", "3\n"},
      {"WITH 1 AS x SELECT getSetting('max_threads') + x", "4\n"},
      {"CREATE TABLE vadr2.g (a Int64) ENGINE = MergeTree ORDER BY a SETTINGS "
       "index_granularity = 64",
       ""},
      {"SELECT engine_full LIKE '%index_granularity = 64%' FROM system.tables WHERE name = 'g'",
       "1\n"},
      {"INSERT INTO vadr2.g SELECT getSetting('max_threads')", ""},
      {"INSERT INTO vadr2.g VALUES (10), (20)", ""},
      {"ALTER TABLE vadr2.g DELETE WHERE a = 10", "", synchronous},
      {"DELETE FROM vadr2.g WHERE a = 20", ""},
      {"SELECT groupArray(a) FROM vadr2.g", "[3]\n"},
      {"SET max_threads = 4", ""},
  };
  for (const auto& c : cases) {
    auto r = http_->query(c.sql, c.settings.empty() ? three : c.settings);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->status, 200u) << c.sql << "\n" << r->body;
    EXPECT_EQ(r->body, c.expected) << c.sql;
    // The next statement, without settings, has the default again.
    EXPECT_NE(ok("SELECT getSetting('max_threads')").body, "3\n") << "after " << c.sql;
  }
  // The delete ran before its answer because its mutations_sync said so: the engine's default is
  // the server's, 0.
  EXPECT_EQ(ok("SELECT getSetting('mutations_sync')").body, "0\n");
}

// Queries with and without a setting run at once from many connections: none sees another's.
TEST_F(StandinHttp, ASettingNeverLeaksToAConcurrentQuery) {
  std::string fallback = ok("SELECT getSetting('max_threads')").body;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
      for (int i = 0; i < 40; ++i) {
        bool with = (t + i) % 2 == 0;
        auto r = with ? c.query("SELECT getSetting('max_threads')", {{"max_threads", "7"}})
                      : c.query("SELECT getSetting('max_threads')");
        if (!r || r->status != 200 || r->body != (with ? "7\n" : fallback)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StandinHttp, CurlSendsAChunkedRowBinaryInsert) {
  create_metrics();
  std::string rows;
  for (uint8_t s = 1; s <= 100; ++s) rows += metric_row(s);
  auto file = std::filesystem::temp_directory_path() / ("standin-body-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << rows;
  std::string cmd = fmt::format(
      "curl -sS -o /dev/null -w '%{{http_code}}' -H 'Transfer-Encoding: chunked' "
      "-H 'X-ClickHouse-User: {}' -H 'X-ClickHouse-Key: {}' --data-binary @{} '{}/?query={}'",
      ch_->user(), ch_->password(), file.string(), ch_->url(), url_encode(kInsert));
  std::string status = output_of(cmd);
  std::filesystem::remove(file);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(ok("SELECT count(), sum(step), min(value) FROM vadr2.metrics").body, "100\t5050\t1\n");
}

TEST(StandinHttps, ServesTheGivenCertificate) {
  auto cert = nolt::testing::self_signed({"localhost"});
  ASSERT_TRUE(cert) << cert.error().to_string();
  nolt::testing::StandinOptions opts;
  opts.tls_cert_pem = cert->cert_pem;
  opts.tls_key_pem = cert->key_pem;
  auto ch = ClickHouseStandin::start(opts);
  ASSERT_TRUE(ch) << ch.error().to_string();
  EXPECT_TRUE(ch->url().starts_with("https://localhost:"));
  HttpClient tls(Endpoint{ch->host(), ch->port(), ch->user(), ch->password(), cert->cert_pem});
  auto r = tls.query("SELECT 1");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, "1\n");
  // curl, trusting only that certificate, as the local stack's probe does.
  auto ca =
      std::filesystem::temp_directory_path() / ("standin-ca-" + std::to_string(getpid()) + ".pem");
  std::ofstream(ca) << cert->cert_pem;
  std::string cmd = fmt::format(
      "curl -sS --cacert {} -H 'X-ClickHouse-User: {}' -H 'X-ClickHouse-Key: {}' "
      "'{}/?query=SELECT%201'",
      ca.string(), ch->user(), ch->password(), ch->url());
  std::string out = output_of(cmd);
  std::filesystem::remove(ca);
  EXPECT_EQ(out, "1\n");
  // Plain HTTP on the HTTPS port gets no answer.
  HttpClient plain(Endpoint{ch->host(), ch->port(), ch->user(), ch->password(), ""});
  auto refused = plain.request("POST", "/", "SELECT 1", {}, false, std::chrono::milliseconds(2000));
  EXPECT_FALSE(refused && refused->status == 200);
}

TEST_F(StandinHttp, InjectedErrorAnswersWithTheGivenCodeAndFiresAsOftenAsAsked) {
  auto id = control("POST", "/_standin/faults",
                    {{"match", "FROM system.one"},
                     {"action", "error"},
                     {"code", 241},
                     {"status", 500},
                     {"message", "Memory limit (total) exceeded"},
                     {"times", 1}});
  EXPECT_TRUE(id.contains("id"));
  auto hit = http_->query("SELECT dummy FROM system.one");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 500u);
  EXPECT_EQ(hit->exception_code(), 241);
  EXPECT_NE(hit->body.find("Memory limit (total) exceeded"), std::string::npos) << hit->body;
  EXPECT_EQ(ok("SELECT 7").body, "7\n");                      // does not match
  EXPECT_EQ(ok("SELECT dummy FROM system.one").body, "0\n");  // used up
}

TEST_F(StandinHttp, ResetFaultDropsTheConnection) {
  control("POST", "/_standin/faults", {{"match", "SELECT 99"}, {"action", "reset"}});
  auto r = http_->query("SELECT 99");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), nolt::ErrorKind::network);
  control("DELETE", "/_standin/faults");
  EXPECT_EQ(ok("SELECT 99").body, "99\n");
}

TEST_F(StandinHttp, CutFaultBreaksTheAnswerOffInsideItsBody) {
  control("POST", "/_standin/faults",
          {{"match", "SELECT 12345"}, {"action", "cut"}, {"body_bytes", 2}, {"times", 1}});
  auto r = client()->request("POST", "/", "SELECT 12345");  // fresh: no retry
  ASSERT_FALSE(r) << r->body;
  EXPECT_EQ(r.error().kind(), nolt::ErrorKind::network) << r.error().to_string();
  EXPECT_EQ(ok("SELECT 12345").body, "12345\n");  // used up
}

TEST_F(StandinHttp, HangAndDelayKeepTheAnswerBackWhileOthersAreServed) {
  control("POST", "/_standin/faults", {{"match", "SELECT 'hang'"}, {"action", "hang"}});
  control("POST", "/_standin/faults",
          {{"match", "SELECT 'slow'"}, {"action", "delay"}, {"delay_ms", 3600000}});
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (std::string sql : {"SELECT 'hang'", "SELECT 'slow'"}) {
    waiting.push_back(client());
    auto r = waiting.back()->request("POST", "/", sql, {}, false, std::chrono::milliseconds(300));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), nolt::ErrorKind::timeout) << sql;
  }
  EXPECT_EQ(ok("SELECT 'other'").body, "other\n");
}

// A scripted answer stands in for what the engine cannot be made to say: its body, bytes,
// status and format come back, and the statement is not run.
TEST_F(StandinHttp, AnswerFaultRepliesInPlaceOfTheEngine) {
  create_metrics();
  struct Case {
    nlohmann::json fault;
    std::string sql;
    unsigned status;
    std::string body;
    std::string format;
  };
  const Case cases[] = {
      {{{"match", "system.disks"}, {"action", "answer"}, {"body", "100\t40\n"}},
       "SELECT total_space, free_space FROM system.disks",
       200,
       "100\t40\n",
       "TabSeparated"},
      {{{"match", "system.mutations"},
        {"action", "answer"},
        {"body_hex", "01 00 00 00 00 00 00 00"},
        {"format", "RowBinary"}},
       "SELECT count() FROM system.mutations WHERE NOT is_done FORMAT RowBinary",
       200,
       from_hex("01 00 00 00 00 00 00 00"),
       "RowBinary"},
      {{{"match", "INSERT INTO vadr2.metrics"}, {"action", "answer"}, {"status", 503}},
       "INSERT INTO vadr2.metrics (project_id, run_id, metric_name, step) VALUES ('p','r','m',1)",
       503,
       "",
       ""},
  };
  for (const auto& c : cases) {
    control("POST", "/_standin/faults", c.fault);
    auto r = http_->query(c.sql);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->status, c.status) << c.sql;
    EXPECT_EQ(to_hex(r->body), to_hex(c.body)) << c.sql;
    if (!c.format.empty()) {
      EXPECT_EQ(r->header("x-clickhouse-format"), c.format) << c.sql;
    }
    control("DELETE", "/_standin/faults");
  }
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
  auto missing = http_->request("POST", "/_standin/faults",
                                R"({"match": "x", "action": "answer", "body_hex": "0g"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400u);
}

TEST_F(StandinHttp, SlowBodyReadStillStoresEveryRow) {
  create_metrics();
  control(
      "POST", "/_standin/faults",
      {{"match", "vadr2.metrics"}, {"action", "slow_read"}, {"chunk_bytes", 5}, {"delay_ms", 1}});
  std::string rows;
  for (uint8_t s = 1; s <= 20; ++s) rows += metric_row(s);
  auto r = http_->insert(kInsert, rows);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200u) << r->body;
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "20\n");
}

// Insert bodies are bytes: a step of 2570 and a text of two line ends both hold 0A 0A, which
// would end data placed inline after the statement. While a body is still arriving, other
// connections are answered.
TEST_F(StandinHttp, InsertBodiesAreBinarySafeAndStreamWithoutStallingOthers) {
  create_metrics();
  std::string rows = metric_row(2570) + text_row("\n\n") + metric_row(1);
  struct Case {
    std::string name;
    std::string target;
    std::string body;  // the statement (if in the body) and the rows
  };
  const Case cases[] = {
      {"statement in the URL", "/?query=" + url_encode(kInsert), rows},
      {"statement in the body", "/", std::string(kInsert) + "\n" + rows},
  };
  for (const auto& c : cases) {
    std::string stored = ok("SELECT count() FROM vadr2.metrics").body;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ch_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
    std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: x\r\nX-ClickHouse-User: {}\r\nX-ClickHouse-Key: {}\r\n"
        "Content-Length: {}\r\n\r\n",
        c.target, ch_->user(), ch_->password(), c.body.size());
    std::string first = head + c.body.substr(0, c.body.size() - 10);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, stored) << c.name;
    std::string rest = c.body.substr(c.body.size() - 10);
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    ASSERT_GT(n, 0) << c.name;
    EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200")) << c.name;
  }
  EXPECT_EQ(ok("SELECT metric_name, step, hex(ifNull(text_data, '')) FROM vadr2.metrics FINAL "
               "ORDER BY metric_name, step")
                .body,
            "m\t1\t\nm\t2570\t\nt\t0\t0A0A\n");
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "6\n");
}

TEST_F(StandinHttp, HeldInsertStoresNothingUntilReleased) {
  create_metrics();
  control("POST", "/_standin/faults", {{"match", "INSERT INTO vadr2.metrics"}, {"action", "hold"}});
  auto writer = std::async(std::launch::async, [&] {
    HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
    return c.insert(kInsert, metric_row(1));
  });
  auto held = control("GET", "/_standin/held?count=1&timeout_ms=20000");
  EXPECT_TRUE(held.value("reached", false));
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
  EXPECT_EQ(control("POST", "/_standin/release", nlohmann::json::object()).value("released", 0), 1);
  auto done = writer.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->status, 200u) << done->body;
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "1\n");
}

// The async-insert path as the server drives it: the insert is stored when answered, and the
// queue flush succeeds with nothing left to flush.
TEST_F(StandinHttp, AsynchronousInsertsAreStoredWhenAnswered) {
  create_metrics();
  auto r = http_->insert(kInsert, metric_row(1) + metric_row(2),
                         {{"async_insert", "1"}, {"wait_for_async_insert", "1"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200u) << r->body;
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "2\n");
  EXPECT_EQ(ok("SYSTEM FLUSH ASYNC INSERT QUEUE").body, "");
}

// The asynchronous insert queue. Buffers are made due by size here, so that which inserts share
// a write never depends on timing; the wait timeout turns a buffer that never comes due into a
// failure instead of a hang.
class StandinAsyncInsert : public StandinHttp {
 protected:
  using Settings = std::vector<std::pair<std::string, std::string>>;
  static Settings queued(size_t max_data_size, std::string_view wait = "1") {
    return {{"async_insert", "1"},
            {"wait_for_async_insert", std::string(wait)},
            {"async_insert_use_adaptive_busy_timeout", "0"},
            {"async_insert_busy_timeout_ms", "600000"},
            {"wait_for_async_insert_timeout", "60"},
            {"async_insert_max_data_size", std::to_string(max_data_size)}};
  }
  // Sends every body at once, each on its own connection, and returns the answers in order.
  std::vector<HttpResponse> insert_at_once(const std::vector<std::string>& bodies,
                                           const Settings& settings) {
    std::vector<std::future<std::expected<HttpResponse, nolt::Error>>> pending;
    for (const auto& body : bodies)
      pending.push_back(std::async(std::launch::async, [&, body] {
        HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
        return c.insert(kInsert, body, settings);
      }));
    std::vector<HttpResponse> answers;
    for (auto& p : pending) {
      auto r = p.get();
      EXPECT_TRUE(r) << r.error().to_string();
      answers.push_back(r ? std::move(*r) : HttpResponse{});
    }
    return answers;
  }
  // The request log's entries of inserts into vadr2.metrics.
  std::vector<nlohmann::json> insert_log() {
    std::vector<nlohmann::json> out;
    for (const auto& e : control("GET", "/_standin/log"))
      if (e["query_kind"] == "Insert") out.push_back(e);
    return out;
  }
};

TEST_F(StandinAsyncInsert, ConcurrentInsertsGoOutAsOneWrite) {
  create_metrics();
  constexpr int kInserts = 8, kRows = 25;
  std::vector<std::string> bodies;
  for (int i = 0; i < kInserts; ++i) {
    std::string rows;
    for (int r = 0; r < kRows; ++r) rows += metric_row(static_cast<uint16_t>(i * kRows + r));
    bodies.push_back(rows);
  }
  auto answers = insert_at_once(bodies, queued(bodies[0].size() * kInserts));
  for (const auto& a : answers) EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(ok("SELECT count(), uniqExact(step) FROM vadr2.metrics").body,
            fmt::format("{}\t{}\n", kInserts * kRows, kInserts * kRows));
  auto log = insert_log();
  ASSERT_EQ(log.size(), static_cast<size_t>(kInserts));
  // The one write began after every insert it carried had come and ended before any answer.
  const auto engine_started = log[0]["engine_started_us"].get<int64_t>();
  const auto engine_elapsed = log[0]["engine_elapsed_us"].get<int64_t>();
  EXPECT_GT(engine_elapsed, 0);
  for (const auto& e : log) {
    EXPECT_EQ(e["buffered_inserts"], kInserts) << e.dump();
    EXPECT_EQ(e["written_rows"], kInserts * kRows) << e.dump();
    EXPECT_EQ(e["settings"]["async_insert"], "1");
    EXPECT_EQ(e["engine_started_us"], engine_started) << e.dump();
    EXPECT_EQ(e["engine_elapsed_us"], engine_elapsed) << e.dump();
    EXPECT_GE(engine_started, e["started_us"].get<int64_t>()) << e.dump();
    EXPECT_LE(engine_started + engine_elapsed,
              e["started_us"].get<int64_t>() + e["elapsed_us"].get<int64_t>())
        << e.dump();
  }
}

// Buffers are per statement: an insert with other settings never joins a buffer, one with the
// same does. The second insert fills a buffer alone; the third fills the first's, in whichever
// order the first and the third arrive.
TEST_F(StandinAsyncInsert, OnlyInsertsOfOneShapeShareAWrite) {
  create_metrics();
  const size_t row = metric_row(0).size();
  Settings other = queued(row);
  other.emplace_back("insert_deduplication_token", "other");
  auto first = std::async(std::launch::async, [&] {
    HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
    return c.insert(kInsert, metric_row(1), queued(2 * row));
  });
  auto alone = http_->insert(kInsert, metric_row(2), other);
  auto joined = http_->insert(kInsert, metric_row(3), queued(2 * row));
  auto shared = first.get();
  for (const auto* r : {&shared, &alone, &joined}) {
    ASSERT_TRUE(*r) << (*r).error().to_string();
    EXPECT_EQ((*r)->status, 200u) << (*r)->body;
  }
  auto log = insert_log();
  ASSERT_EQ(log.size(), 3u);
  // The two that shared a buffer name one engine statement; the one alone names another.
  std::set<int64_t> shared_writes, alone_writes;
  for (const auto& e : log) {
    bool is_alone = e["settings"].contains("insert_deduplication_token");
    EXPECT_EQ(e["buffered_inserts"], is_alone ? 1 : 2) << e.dump();
    (is_alone ? alone_writes : shared_writes).insert(e["engine_started_us"].get<int64_t>());
  }
  EXPECT_EQ(shared_writes.size(), 1u);
  ASSERT_EQ(alone_writes.size(), 1u);
  EXPECT_FALSE(shared_writes.contains(*alone_writes.begin()));
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "3\n");
}

// One malformed insert fails the write of its buffer: every insert in it is refused with the
// engine's error, nothing of them is stored, and the error names no file of the stand-in's.
TEST_F(StandinAsyncInsert, AMalformedInsertFailsItsWholeBuffer) {
  create_metrics();
  const std::string good = metric_row(1) + metric_row(2);
  const std::string truncated = metric_row(3).substr(0, 12);
  auto answers = insert_at_once({good, truncated}, queued(good.size() + truncated.size()));
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 500u) << a.body;
    EXPECT_EQ(a.exception_code(), 33) << a.body;
    EXPECT_EQ(a.body.find("/proc/self/fd"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("standin-async-inserts"), std::string::npos) << a.body;
  }
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
  // The queue goes on: the next buffer is written as usual.
  auto again = http_->insert(kInsert, good, queued(good.size()));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->status, 200u) << again->body;
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "2\n");
}

// Without wait_for_async_insert the answer comes at once; the data follows with the buffer's
// write: on the flush statement, or when the stand-in stops.
TEST_F(StandinAsyncInsert, UnwaitedInsertsAreWrittenOnFlushAndOnStop) {
  create_metrics();
  const size_t never_full = size_t{1} << 30;
  auto r = http_->insert(kInsert, metric_row(1), queued(never_full, "0"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200u) << r->body;
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
  EXPECT_EQ(ok("SYSTEM FLUSH ASYNC INSERT QUEUE").body, "");
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "1\n");

  ASSERT_EQ(http_->insert(kInsert, metric_row(2), queued(never_full, "0"))->status, 200u);
  http_.reset();
  auto stopped = ch_->stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  auto again = ch_->restart();
  ASSERT_TRUE(again) << again.error().to_string();
  http_ = client();
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "2\n");
}

// A queue setting that does not parse is the engine's to refuse, in its own words.
TEST_F(StandinAsyncInsert, UnreadableQueueSettingsAreRefusedByTheEngine) {
  create_metrics();
  const struct {
    std::string name, value;
    int code;
  } cases[] = {{"async_insert", "maybe", 467},
               {"wait_for_async_insert", "2", 467},
               {"async_insert_max_data_size", "-1", 72},
               {"async_insert_busy_timeout_ms", "soon", 27},
               {"async_insert_busy_timeout_increase_rate", "fast", 27}};
  for (const auto& c : cases) {
    Settings s = queued(1);
    s.emplace_back(c.name, c.value);
    auto r = http_->insert(kInsert, metric_row(1), s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->exception_code(), c.code) << c.name << ": " << r->body;
  }
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
}

TEST_F(StandinHttp, InsertDefaultsTakeTheEnginesClock) {
  create_metrics();
  int64_t before = std::stoll(ok("SELECT toUnixTimestamp64Milli(now64(3))").body);
  ASSERT_EQ(http_->insert(kInsert, metric_row(1))->status, 200u);
  int64_t after = std::stoll(ok("SELECT toUnixTimestamp64Milli(now64(3))").body);
  int64_t at = std::stoll(ok("SELECT toUnixTimestamp64Milli(inserted_at) FROM vadr2.metrics").body);
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
}

// A request larger than the bound is refused with ClickHouse's error for it, nothing of it is
// stored, and the stand-in goes on serving.
TEST(StandinBound, ARequestAboveTheBoundIsRefused) {
  nolt::testing::StandinOptions opts;
  opts.max_request_bytes = 4096;
  auto ch = ClickHouseStandin::start(opts);
  ASSERT_TRUE(ch) << ch.error().to_string();
  HttpClient c(Endpoint{ch->host(), ch->port(), ch->user(), ch->password(), ""});
  ASSERT_EQ(c.query("CREATE DATABASE vadr2")->status, 200u);
  ASSERT_EQ(c.query(kMetrics)->status, 200u);
  std::string rows;
  for (uint16_t s = 0; s < 200; ++s) rows += metric_row(s);
  auto big = c.insert(kInsert, rows);
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->status, 413u);
  EXPECT_EQ(big->exception_code(), 229) << big->body;
  HttpClient again(Endpoint{ch->host(), ch->port(), ch->user(), ch->password(), ""});
  EXPECT_EQ(again.query("SELECT count() FROM vadr2.metrics")->body, "0\n");
  EXPECT_EQ(again.insert(kInsert, rows.substr(0, metric_row(0).size() * 10))->status, 200u);
  EXPECT_EQ(again.query("SELECT count() FROM vadr2.metrics")->body, "10\n");
}

// Many connections insert and read at once; every row is accounted for.
TEST_F(StandinHttp, ManyClientsInsertAndReadAtOnce) {
  create_metrics();
  constexpr int kWriters = 6, kBatches = 20, kRowsPerBatch = 50;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
      for (int b = 0; b < kBatches; ++b) {
        std::string rows;
        for (int i = 0; i < kRowsPerBatch; ++i)
          rows += metric_row(static_cast<uint16_t>((w * kBatches + b) * kRowsPerBatch + i));
        auto r = c.insert(kInsert, rows, {{"async_insert", "1"}, {"wait_for_async_insert", "1"}});
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  std::thread reader([&] {
    HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
    while (writing) {
      auto r = c.query("SELECT count() FROM vadr2.metrics");
      if (!r || r->status != 200) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  int total = kWriters * kBatches * kRowsPerBatch;
  EXPECT_EQ(ok("SELECT count(), uniqExact(step), sum(step) FROM vadr2.metrics").body,
            fmt::format("{}\t{}\t{}\n", total, total, int64_t{total} * (total - 1) / 2));
}

// What an insert acknowledged survives a killed stand-in, in the table and in the materialized
// view it feeds.
TEST_F(StandinHttp, AcknowledgedInsertsSurviveAKill) {
  create_metrics();
  ok("CREATE TABLE vadr2.per_metric (metric_name String, n UInt64) ENGINE = SummingMergeTree "
     "ORDER BY metric_name");
  ok("CREATE MATERIALIZED VIEW vadr2.per_metric_mv TO vadr2.per_metric AS SELECT metric_name, "
     "count() AS n FROM vadr2.metrics GROUP BY metric_name");
  for (uint16_t b = 0; b < 5; ++b) {
    std::string rows;
    for (uint16_t i = 0; i < 10; ++i) rows += metric_row(b * 10 + i);
    ASSERT_EQ(http_->insert(kInsert, rows)->status, 200u);
  }
  http_.reset();
  ch_->kill();
  auto again = ch_->restart();
  ASSERT_TRUE(again) << again.error().to_string();
  http_ = client();
  EXPECT_EQ(ok("SELECT count(), sum(step) FROM vadr2.metrics").body, "50\t1225\n");
  EXPECT_EQ(ok("SELECT sum(n) FROM vadr2.per_metric").body, "50\n");
}

TEST_F(StandinHttp, ControlSurfaceNeedsTheCredentials) {
  auto r = http_->request("GET", "/_standin/faults", {}, {}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_EQ(r->exception_code(), 516);
  auto unknown = http_->request("GET", "/_standin/clock");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
  auto bad = http_->request("POST", "/_standin/faults", R"({"action": "explode", "match": "x"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
}

TEST_F(StandinHttp, RequestLogShowsStatementSettingsAndUser) {
  control("DELETE", "/_standin/log");
  create_metrics();
  ASSERT_EQ(
      http_->insert(kInsert, metric_row(1), {{"async_insert", "0"}, {"wait_for_async_insert", "1"}})
          ->status,
      200u);
  auto log = control("GET", "/_standin/log");
  ASSERT_TRUE(log.is_array());
  ASSERT_EQ(log.size(), 3u);
  const auto& e = log[2];
  EXPECT_EQ(e["query"], kInsert);
  EXPECT_EQ(e["query_kind"], "Insert");
  EXPECT_EQ(e["user"], ch_->user());
  EXPECT_EQ(e["settings"]["async_insert"], "0");
  EXPECT_EQ(e["settings"]["wait_for_async_insert"], "1");
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["written_rows"], 1);
}

TEST_F(StandinHttp, SystemShutdownStopsTheProcess) {
  EXPECT_EQ(ok("SYSTEM SHUTDOWN").status, 200u);
  auto status = ch_->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, 0);
}

TEST_F(StandinHttp, SigtermStopsCleanlyAndASecondStandinCannotShareTheData) {
  nolt::testing::StandinOptions same;
  same.data_dir = ch_->data_dir();
  same.ready_timeout = std::chrono::seconds(10);
  auto second = ClickHouseStandin::start(same);
  EXPECT_FALSE(second);
  auto stopped = ch_->stop();
  EXPECT_TRUE(stopped) << stopped.error().to_string();
}

}  // namespace
}  // namespace clickhouse_standin::test
