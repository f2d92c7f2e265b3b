/*
 * Exercises the checks a command makes on its environment, the encoding of URL path segments and
 * the launch of a browser. The environment tests set variables through ScopedEnv and compare the
 * verdict or the exact message. The browser test replaces the opener with a shell script that
 * reports its arguments, standard streams and signal state to a file, which the test then polls
 * for.
 */
#include "local-runtime/src/commands/prologue.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "local-runtime/src/commands/browser.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using test::ScopedEnv;

std::string outcome(const nolt::Result<void>& r) {
  return r ? "ok" : r.error().to_string();
}

TEST(LegacyEnv, EveryRowRefusedWithAnyValueAndTheFirstWins) {
  // The baseline: it holds only if the environment running the tests has none of the refused
  // variables set.
  EXPECT_EQ(outcome(commands::reject_legacy_env()), "ok");
  // The local rows, then the server's, 22 in all.
  std::vector<nolt::env::LegacyVariable> rows(commands::local_legacy_variables().begin(),
                                              commands::local_legacy_variables().end());
  // The rows are joined in the order reject_legacy_env checks them, which the last part of this
  // test relies on.
  rows.insert(rows.end(), nolt::env::shared_legacy_variables().begin(),
              nolt::env::shared_legacy_variables().end());
  ASSERT_EQ(rows.size(), 22u);
  // Pins the ends of both tables: rows 0 and 1 are the local ones, and 2 to 21 are the server's.
  EXPECT_STREQ(rows[0].name, "VADR2_LOCAL_ROOT");
  EXPECT_STREQ(rows[1].name, "VADR2_LOCAL_NO_INSTALL");
  EXPECT_STREQ(rows[2].name, "VADR2_SERVER_MODE");
  EXPECT_STREQ(rows[21].name, "VADR2_PROMETHEUS_URL");
  for (const auto& [legacy, replacement] : rows) {
    // An empty value is refused too, so being set is what counts, not the content.
    ScopedEnv env({{legacy, ""}});
    EXPECT_EQ(outcome(commands::reject_legacy_env()),
              fmt::format("{} is no longer supported; use {}", legacy, replacement));
    // Strips "VADR2_" (six characters) and "NOLT_" (five); what is left must be equal.
    // VADR2_LOCAL_NO_INSTALL and NOLT_LOCAL_NO_INSTALL both leave LOCAL_NO_INSTALL, so a mistyped
    // replacement name fails here.
    EXPECT_EQ(std::string_view(legacy).substr(6), std::string_view(replacement).substr(5));
  }
  // Set in a different order from the tables, so the answer must come from table order: row 1
  // beats row 21 and the reaper interval.
  ScopedEnv several({{"VADR2_PROMETHEUS_URL", "x"},
                     {"VADR2_LOCAL_NO_INSTALL", "1"},
                     {"VADR2_RUN_REAPER_INTERVAL_SECONDS", "5"}});
  EXPECT_EQ(outcome(commands::reject_legacy_env()),
            "VADR2_LOCAL_NO_INSTALL is no longer supported; use NOLT_LOCAL_NO_INSTALL");
}

TEST(LegacyEnv, ReaperIntervalsAndTheServerOnlyRow) {
  {
    // With both names set, the old one is reported.
    ScopedEnv env(
        {{"VADR2_RUN_REAPER_INTERVAL_SECONDS", "1"}, {"NOLT_RUN_REAPER_INTERVAL_SECONDS", "1"}});
    EXPECT_EQ(outcome(commands::reject_legacy_env()),
              "VADR2_RUN_REAPER_INTERVAL_SECONDS is no longer supported; remove it (the "
              "production cadence is fixed at one hour)");
  }
  {
    // Unlike the table rows, this setting has no replacement: the NOLT_ name is refused as well,
    // even when empty.
    ScopedEnv env({{"NOLT_RUN_REAPER_INTERVAL_SECONDS", ""}});
    EXPECT_EQ(outcome(commands::reject_legacy_env()),
              "NOLT_RUN_REAPER_INTERVAL_SECONDS is not supported; remove it (the production "
              "cadence is fixed at one hour)");
  }
  // The server refuses CDN_ROOT; the local runtime does not read it.
  ScopedEnv env({{"CDN_ROOT", "/x"}});
  EXPECT_EQ(outcome(commands::reject_legacy_env()), "ok");
}

TEST(InstallPermission, Table) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // "allowed", "forbidden" or the message
  };
  // The variable forbids, so true words give "forbidden". Values are trimmed and lowercased before
  // matching: " YeS\t" is read as yes, and " Maybe " is quoted as "maybe" in its error. Blank text
  // counts as unset. In messages, invalid UTF-8 becomes the replacement character and a quote is
  // escaped.
  const Case cases[] = {
      {std::nullopt, "allowed"},
      {"", "allowed"},
      {"  ", "allowed"},
      {"0", "allowed"},
      {"False", "allowed"},
      {"no", "allowed"},
      {"OFF", "allowed"},
      {"1", "forbidden"},
      {" YeS\t", "forbidden"},
      {"true", "forbidden"},
      {"On", "forbidden"},
      {"2", R"(NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got "2")"},
      {" Maybe ",
       R"(NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got "maybe")"},
      {"y\xffs",
       "NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got "
       "\"y\xEF\xBF\xBDs\""},
      {"a\"b",
       R"(NOLT_LOCAL_NO_INSTALL must be one of 1/true/yes/on or 0/false/no/off, got "a\"b")"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"NOLT_LOCAL_NO_INSTALL", c.value}});
    auto r = commands::install_allowed_from_env();
    // The outer test asks whether the value could be read, the inner one what it says; a
    // successful false means forbidden and is not an error.
    std::string got = r ? (*r ? "allowed" : "forbidden") : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.value.value_or("<unset>");
  }
}

TEST(PercentEncode, Segments) {
  // The slash is encoded too, so a name containing one stays a single path segment.
  EXPECT_EQ(commands::percent_encode_segment("my project/x"), "my%20project%2Fx");
  EXPECT_EQ(commands::percent_encode_segment("run~1.a_b-c"), "run~1.a_b-c");
  // Encoding works on bytes: é is C3 A9 in UTF-8 and becomes two escapes. A literal percent sign
  // becomes %25, so the text decodes back to the same name.
  EXPECT_EQ(commands::percent_encode_segment("é%?#"), "%C3%A9%25%3F%23");
  EXPECT_EQ(commands::percent_encode_segment(""), "");
}

TEST(Browser, OpenerStartsDetachedWithNullStdioAndDefaultSignals) {
  test::TempDir dir;
  std::string report = dir / "report";
  // $$ remains the script's own process id inside the command substitution, so readlink sees the
  // script's streams and not the substitution's pipe. They are read before descriptor 3 is opened
  // for the report, which is needed because standard output leads to /dev/null. The final rename
  // makes the finished report appear at once, so the polling test cannot read half of it.
  std::string opener = dir.write("opener",
                                 "#!/bin/sh\n"
                                 "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                 "exec 3>" +
                                     report +
                                     ".tmp\n"
                                     "echo \"$#:$1\" >&3\n"
                                     "echo \"$fds\" >&3\n"
                                     // Builtins only: while the shell forks a command it
                                     // blocks every signal, which a child reading its status
                                     // would see.
                                     "while IFS= read -r line; do case \"$line\" in "
                                     "SigBlk*|SigIgn*) echo \"$line\" >&3;; esac; "
                                     "done < /proc/$$/status\n"
                                     "mv " +
                                     report + ".tmp " + report + "\n",
                                 0700);
  // What this process has must not reach the child.
  struct sigaction ignore {};
  // Ignored signals and the blocked mask survive exec. Unless the launcher resets them, the script
  // would list SIGPIPE as ignored and SIGUSR1 as blocked.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto r = commands::open_in_browser("http://127.0.0.1:1/a%20b", opener.c_str());
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // Checked after the mask and the SIGPIPE action are restored, because a failing ASSERT returns
  // at once and would leave them changed for later tests.
  ASSERT_TRUE(r) << r.error().to_string();

  std::string text;
  // The launcher does not wait for the opener, so the report may come later. 500 tries of 10 ms
  // allow about five seconds.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::ifstream f(report);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The leading 1 is the argument count, and the URL arrives with its %20 untouched. The three
  // streams all lead to /dev/null.
  ASSERT_EQ(text.substr(0, text.find("SigBlk")),
            "1:http://127.0.0.1:1/a%20b\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  size_t ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label and its tab take 8 characters, and the 16 after them are the mask in hexadecimal.
  uint64_t ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  // Signal n is bit n - 1, so SIGPIPE, 13 on Linux, is bit 12. Other bits are left unchecked,
  // since whatever started the tests may have ignored further signals.
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << text;
}

// The failed exec must reach the caller as an error, even though the opener runs detached.
TEST(Browser, MissingOpenerIsAnError) {
  auto r = commands::open_in_browser("http://x", "/nonexistent/xdg-open");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "launch browser with /nonexistent/xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nolt_local
