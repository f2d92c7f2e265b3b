// Runs the statement cases in cases/*.test against a real stand-in over HTTP, one fresh
// stand-in per file. A file is a list of records separated by blank lines:
//
//   statement ok                      the statement succeeds
//   statement error <code> [text]     it fails with this code (and a message containing text)
//   query                             its TabSeparated answer is what follows "----"
//   query rowbinary                   its bytes are the hex that follows "----"
//   insert [error <code> [text]]      the statement (in the URL) gets the hex after "----" as body
//   settings k=v ...                  URL settings for the next record
//   restart | kill                    stops (SIGTERM or SIGKILL) and starts it on the same data
//
// Lines starting with "#" are comments.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/clickhouse_standin.h"
#include "tools/clickhouse-standin/tests/http_client.h"

namespace clickhouse_standin::test {
namespace {

struct Record {
  std::string kind;               // first line
  std::vector<std::string> args;  // words of the first line after the kind
  std::string sql;
  std::string expected;  // after "----"
  bool has_expected = false;
  int line = 0;
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<Record> read_records(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<Record> out;
  std::string line;
  int n = 0;
  Record cur;
  bool open = false, after_sep = false;
  auto flush = [&] {
    if (open) out.push_back(cur);
    cur = Record{};
    open = after_sep = false;
  };
  while (std::getline(in, line)) {
    ++n;
    if (!open) {
      if (line.empty() || line[0] == '#') continue;
      auto w = words(line);
      cur.kind = w[0];
      cur.args.assign(w.begin() + 1, w.end());
      cur.line = n;
      open = true;
      // Single-line directives.
      if (cur.kind == "settings" || cur.kind == "restart" || cur.kind == "kill") flush();
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    if (line == "----") {
      after_sep = true;
      cur.has_expected = true;
      continue;
    }
    std::string& target = after_sep ? cur.expected : cur.sql;
    target += line + "\n";
  }
  flush();
  return out;
}

std::vector<std::string> case_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(STANDIN_CASES_DIR))
    if (e.path().extension() == ".test") out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StandinCases : public ::testing::TestWithParam<std::string> {};

TEST_P(StandinCases, Run) {
  auto path = std::filesystem::path(STANDIN_CASES_DIR) / (GetParam() + ".test");
  auto records = read_records(path);
  ASSERT_FALSE(records.empty()) << path;
  auto ch = nolt::testing::ClickHouseStandin::start();
  ASSERT_TRUE(ch) << ch.error().to_string();
  auto client = [&] {
    return std::make_unique<HttpClient>(
        Endpoint{ch->host(), ch->port(), ch->user(), ch->password(), ""});
  };
  auto http = client();
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& r : records) {
    std::string where = fmt::format("{}:{}", path.filename().string(), r.line);
    std::string sql = r.sql;
    while (!sql.empty() && sql.back() == '\n') sql.pop_back();
    if (r.kind == "settings") {
      for (const auto& a : r.args) {
        size_t eq = a.find('=');
        ASSERT_NE(eq, std::string::npos) << where;
        settings.emplace_back(a.substr(0, eq), a.substr(eq + 1));
      }
      continue;
    }
    if (r.kind == "restart" || r.kind == "kill") {
      http.reset();
      if (r.kind == "kill")
        ch->kill();
      else
        ASSERT_TRUE(ch->stop()) << where;
      auto again = ch->restart();
      ASSERT_TRUE(again) << where << ": " << again.error().to_string();
      http = client();
      continue;
    }
    ASSERT_TRUE(r.kind == "statement" || r.kind == "query" || r.kind == "insert")
        << where << ": unknown record " << r.kind;
    nolt::Result<HttpResponse> res = r.kind == "insert"
                                         ? http->insert(sql, from_hex(r.expected), settings)
                                         : http->query(sql, settings);
    settings.clear();
    ASSERT_TRUE(res) << where << ": " << res.error().to_string();
    if (!r.args.empty() && r.args[0] == "error") {
      int code = std::stoi(r.args.at(1));
      EXPECT_EQ(res->exception_code(), code) << where << ": " << sql << "\n" << res->body;
      EXPECT_NE(res->status, 200u) << where;
      std::string text;
      for (size_t i = 2; i < r.args.size(); ++i) text += (i > 2 ? " " : "") + r.args[i];
      if (!text.empty()) {
        EXPECT_NE(res->body.find(text), std::string::npos) << where << ": " << res->body;
      }
      continue;
    }
    ASSERT_EQ(res->status, 200u) << where << ": " << sql << "\n" << res->body;
    if (r.kind == "query" && !r.args.empty() && r.args[0] == "rowbinary") {
      EXPECT_EQ(to_hex(res->body), to_hex(from_hex(r.expected))) << where << ": " << sql;
    } else if (r.kind == "query") {
      EXPECT_EQ(res->body, r.expected) << where << ": " << sql;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StandinCases, ::testing::ValuesIn(case_files()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace clickhouse_standin::test
