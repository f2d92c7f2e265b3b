// The stand-in over real HTTP: authentication, the read-only GET, HTTPS, a peer we did not write
// (curl), injected faults, held and streaming inserts in system.processes, synchronous
// mutations while mutations are paused, the control surface and the process lifecycle.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fixtures/clickhouse_standin.h"
#include "tests/fixtures/tls_certs.h"
#include "tools/clickhouse-standin/server/http_request.h"
#include "tools/clickhouse-standin/tests/http_client.h"

namespace clickhouse_standin::test {
namespace {

using nolt::test::ClickHouseStandin;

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

constexpr std::string_view kBarrier =
    "SELECT count() AS val FROM system.processes WHERE query_kind = 'Insert' AND "
    "(positionCaseInsensitive(query, 'vadr2.metrics') > 0 OR "
    "positionCaseInsensitive(query, 'vadr2.rich_metrics') > 0)";

// One numeric MetricRow of project p, run r, metric m at the given step.
std::string metric_row(uint8_t step) {
  return from_hex("01 70 01 72 01 6d 00") + std::string(1, static_cast<char>(step)) +
         std::string(7, '\0') + std::string(8, '\0') + from_hex("00 00 00 80 3f 01 01");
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

TEST_F(StandinHttp, ErrorsComeInClickHouseShape) {
  auto r = http_->query("SELEC 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->exception_code(), 62);
  EXPECT_TRUE(r->body.starts_with("Code: 62. DB::Exception: Syntax error")) << r->body;
  EXPECT_TRUE(r->body.ends_with("(SYNTAX_ERROR) (version 25.3.14.14)\n")) << r->body;
  auto unknown = http_->query("SELECT 1 FROM default.nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
  EXPECT_EQ(unknown->exception_code(), 60);
  auto empty = http_->query("  ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->exception_code(), 62);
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
  auto bad = http_->query("SELECT 1", {{"mutations_sync", "x"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exception_code(), 72);
  // The query parameter holds the statement's beginning, the body its rest.
  auto joined = http_->request("POST", "/?query=" + url_encode("SELECT 40 +"), "2");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->body, "42\n");
  auto param = http_->request("POST", "/?param_name=" + url_encode("a\\tb") + "&param_n=7",
                              "SELECT {name:String}, {n:UInt8} + 1");
  ASSERT_TRUE(param);
  EXPECT_EQ(param->body, "a\\tb\t8\n");
  auto format = http_->request("POST", "/?default_format=TabSeparatedWithNames", "SELECT 1 AS one");
  ASSERT_TRUE(format);
  EXPECT_EQ(format->body, "one\n1\n");
  EXPECT_EQ(format->header("x-clickhouse-format"), "TabSeparatedWithNames");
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
  auto cert = nolt::test::self_signed({"localhost"});
  ASSERT_TRUE(cert) << cert.error().to_string();
  nolt::test::StandinOptions opts;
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

TEST_F(StandinHttp, HangAndDelayKeepTheAnswerBack) {
  control("POST", "/_standin/faults", {{"match", "SELECT 'hang'"}, {"action", "hang"}});
  control("POST", "/_standin/faults",
          {{"match", "SELECT 'slow'"}, {"action", "delay"}, {"delay_ms", 3600000}});
  for (std::string sql : {"SELECT 'hang'", "SELECT 'slow'"}) {
    auto c = client();
    auto r = c->request("POST", "/", sql, {}, false, std::chrono::milliseconds(300));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), nolt::ErrorKind::timeout) << sql;
  }
  // Both are still in progress.
  EXPECT_EQ(ok("SELECT count() FROM system.processes WHERE query IN ('SELECT \\'hang\\'', 'SELECT "
               "\\'slow\\'')")
                .body,
            "2\n");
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

TEST_F(StandinHttp, AnInsertCountsInProcessesWhileItsBodyStreams) {
  create_metrics();
  std::string row = metric_row(1);
  struct Case {
    std::string name;
    std::string target;
    std::string body;  // the statement (if in the body) and the row
  };
  const Case cases[] = {
      {"statement in the URL", "/?query=" + url_encode(kInsert), row},
      {"statement in the body", "/", std::string(kInsert) + "\n" + row},
  };
  for (const auto& c : cases) {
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
    // Everything but the last 10 bytes of the row.
    std::string first = head + c.body.substr(0, c.body.size() - 10);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The server registers the insert as soon as it knows the statement; the barrier sees it.
    std::string seen;
    for (int i = 0; i < 1000 && seen != "1\n"; ++i) seen = ok(kBarrier).body;
    EXPECT_EQ(seen, "1\n") << c.name;
    std::string rest = c.body.substr(c.body.size() - 10);
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    ASSERT_GT(n, 0) << c.name;
    EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200")) << c.name;
    EXPECT_EQ(ok(kBarrier).body, "0\n") << c.name;
  }
  // The same point twice: two rows until merged, one with FINAL.
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "2\n");
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics FINAL").body, "1\n");
}

TEST_F(StandinHttp, HeldInsertCountsUntilReleased) {
  create_metrics();
  control("POST", "/_standin/faults", {{"match", "INSERT INTO vadr2.metrics"}, {"action", "hold"}});
  auto writer = std::async(std::launch::async, [&] {
    HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
    return c.insert(kInsert, metric_row(1));
  });
  auto held = control("GET", "/_standin/held?count=1&timeout_ms=20000");
  EXPECT_TRUE(held.value("reached", false));
  EXPECT_EQ(ok(kBarrier).body, "1\n");
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
  EXPECT_EQ(control("POST", "/_standin/release", nlohmann::json::object()).value("released", 0), 1);
  auto done = writer.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->status, 200u) << done->body;
  EXPECT_EQ(ok(kBarrier).body, "0\n");
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "1\n");
}

TEST_F(StandinHttp, SynchronousDeleteWaitsWhileMutationsArePaused) {
  create_metrics();
  ASSERT_EQ(http_->insert(kInsert, metric_row(1) + metric_row(2))->status, 200u);
  control("POST", "/_standin/mutations", {{"paused", true}});
  auto deleting = std::async(std::launch::async, [&] {
    HttpClient c(Endpoint{ch_->host(), ch_->port(), ch_->user(), ch_->password(), ""});
    return c.query(
        "ALTER TABLE vadr2.metrics DELETE WHERE project_id = 'p' SETTINGS mutations_sync = 2");
  });
  std::string pending;
  for (int i = 0; i < 1000 && pending != "1\n"; ++i)
    pending = ok("SELECT count() FROM system.mutations WHERE NOT is_done").body;
  EXPECT_EQ(pending, "1\n");
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "2\n");
  control("POST", "/_standin/mutations", {{"paused", false}});
  auto done = deleting.get();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->status, 200u) << done->body;
  EXPECT_EQ(ok("SELECT count() FROM vadr2.metrics").body, "0\n");
}

TEST_F(StandinHttp, ControlSurfaceNeedsTheCredentials) {
  auto r = http_->request("POST", "/_standin/clock", R"({"set_ms": 1})", {}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
  EXPECT_EQ(r->exception_code(), 516);
  auto unknown = http_->request("GET", "/_standin/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
  auto bad = http_->request("POST", "/_standin/faults", R"({"action": "explode", "match": "x"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
}

TEST_F(StandinHttp, ClockDrivesNow64AndInsertDefaults) {
  auto c = control("POST", "/_standin/clock", {{"set_ms", 1700000000123}, {"freeze", true}});
  EXPECT_EQ(c["now_ms"], 1700000000123);
  EXPECT_EQ(ok("SELECT toUnixTimestamp64Milli(now64(3)), now64(3)").body,
            "1700000000123\t2023-11-14 22:13:20.123\n");
  control("POST", "/_standin/clock", {{"advance_ms", 5}});
  create_metrics();
  ASSERT_EQ(http_->insert(kInsert, metric_row(1))->status, 200u);
  EXPECT_EQ(ok("SELECT toUnixTimestamp64Milli(inserted_at) FROM vadr2.metrics").body,
            "1700000000128\n");
  auto released = control("POST", "/_standin/clock", {{"release", true}});
  EXPECT_FALSE(released["frozen"].get<bool>());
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
}

TEST_F(StandinHttp, SystemShutdownStopsTheProcess) {
  EXPECT_EQ(ok("SYSTEM SHUTDOWN").status, 200u);
  auto status = ch_->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(*status, 0);
}

TEST_F(StandinHttp, SigtermStopsCleanlyAndASecondStandinCannotShareTheData) {
  nolt::test::StandinOptions same;
  same.data_dir = ch_->data_dir();
  same.ready_timeout = std::chrono::seconds(10);
  auto second = ClickHouseStandin::start(same);
  EXPECT_FALSE(second);
  auto stopped = ch_->stop();
  EXPECT_TRUE(stopped) << stopped.error().to_string();
}

}  // namespace
}  // namespace clickhouse_standin::test
