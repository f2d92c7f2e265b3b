/*
 * Drives read_listener_settings() through the process environment and compares the outcome as one
 * line of text. run() clears the known variables, sets those of the case, and turns success into
 * text with describe() or failure into "error: " plus the chain. The table in cases() pairs each
 * environment with its expected line, local ones mostly built from kLocal through local_with(),
 * and EnvironmentSets walks it. A second test looks for values that must come through as written.
 * The environment is shared by the whole process, so the cases run one after another.
 */
#include "nolt-server/src/startup/listener_settings.h"
#include "common/testing/scoped_env.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace nolt_server {
namespace {

// run() unsets these names before every case. A variable the reader looks at must be listed here,
// or a value exported by the calling shell leaks in: without its entry, an exported
// DASHBOARD_LISTEN_ADDR would turn the hosted defaults into an error.
const char* const kAllVars[] = {
    "NOLT_SERVER_MODE",      "LISTEN_ADDR",           "CDN_LISTEN_ADDR",
    "METRICS_LISTEN_ADDR",   "METRICS_LISTENER_FD",   "LOCAL_GRPC_SOCKET",
    "LOCAL_CDN_UPLOAD_SOCKET", "DASHBOARD_LISTEN_ADDR", "DASHBOARD_LISTENER_FD",
    "CDN_LISTENER_FD",       "LOCAL_AUTH_SECRET_PATH", "LOCAL_SERVER_LIFECYCLE_SECRET_PATH",
    "CLICKHOUSE_URL",        "CLICKHOUSE_USER",       "CLICKHOUSE_PASSWORD",
    "CLICKHOUSE_SERVER_CERT_PATH"};

using Env = std::map<std::string, const char*>;  // nullptr: unset

// A complete, valid local environment that cases override.
const Env kLocal = {
    {"NOLT_SERVER_MODE", "local"},
    {"LOCAL_GRPC_SOCKET", "/run/n/grpc.sock"},
    {"LOCAL_CDN_UPLOAD_SOCKET", "/run/n/upload.sock"},
    {"DASHBOARD_LISTEN_ADDR", "127.0.0.1:20001"},
    {"CDN_LISTEN_ADDR", "127.0.0.1:20002"},
    {"LOCAL_AUTH_SECRET_PATH", "/run/n/auth.json"},
    {"LOCAL_SERVER_LIFECYCLE_SECRET_PATH", "/run/n/lifecycle.json"},
    {"CLICKHOUSE_URL", "https://127.0.0.1:9440"},
    {"CLICKHOUSE_USER", "nolt"},
    {"CLICKHOUSE_PASSWORD", "pw"},
    {"CLICKHOUSE_SERVER_CERT_PATH", "/run/n/ch.pem"},
};

// Gives a copy of kLocal with the overrides laid over it, so a case states just what differs. A
// null override keeps its key in the map, and run() then leaves that variable unset:
// {"LOCAL_GRPC_SOCKET", nullptr} ends in "is required in local mode".
Env local_with(Env overrides) {
  Env env = kLocal;
  // Assignment through [] replaces a value of kLocal and also adds names that kLocal lacks, such
  // as LISTEN_ADDR. insert() would keep the old value and silently drop the override.
  for (auto& [k, v] : overrides) env[k] = v;
  return env;
}

// Flattens either kind of settings into one line, so a single string comparison covers all the
// fields printed here and shows which one differs. The leading word tells which mode was chosen.
// std::get throws if the variant holds neither type.
std::string describe(const startup::ListenerSettings& settings) {
  if (auto* h = std::get_if<startup::HostedListenerSettings>(&settings)) {
    return fmt::format("hosted grpc={} cdn={} metrics={}", h->grpc_addr, h->cdn_addr,
                       h->metrics_addr);
  }
  const auto& l = std::get<startup::LocalListenerSettings>(settings);
  // An unset descriptor prints as "-", which no number can produce, so "no descriptor given" and a
  // wrong descriptor stay apart: 200 gives fd=200, unset gives fd=-.
  auto fd = [](std::optional<int> v) { return v ? std::to_string(*v) : std::string("-"); };
  // The order and labels here are repeated in kLocalDefault and in the literal lines of the table.
  // A field added or moved here must be changed there too.
  return fmt::format(
      "local grpc={} upload={} dashboard={} fd={} cdn={} fd={} auth={} lifecycle={} ch={} {} {} {}",
      l.grpc_socket, l.cdn_upload_socket, l.dashboard_addr, fd(l.dashboard_fd), l.cdn_addr,
      fd(l.cdn_fd), l.auth_secret_path, l.lifecycle_secret_path, l.clickhouse_url,
      l.clickhouse_user, l.clickhouse_password, l.clickhouse_cert_path);
}

// Takes one case from environment to text. It starts from a cleared set of variables each time, so
// the result does not depend on which case ran before.
std::string run(const Env& env) {
  nolt::testing::ScopedEnv scoped;
  // Clearing comes first because an Env names only what it sets. Done after the loop below, it
  // would wipe the case's own values.
  for (const char* name : kAllVars) scoped.unset(name);
  for (auto& [k, v] : env) {
    // A null value needs no action, since the variable was already unset above.
    if (v) scoped.set(k, v);
  }
  // The read happens while the values set through scoped are in place, so this call has to stay
  // inside its lifetime.
  auto r = startup::read_listener_settings();
  return r ? describe(*r) : "error: " + r.error().to_string();
}

// What kLocal yields when nothing is overridden; both descriptors are unset. The 107-byte case
// cuts this text at " upload=" and puts its own path in front, so that label must stay and occur
// once.
const std::string kLocalDefault =
    "local grpc=/run/n/grpc.sock upload=/run/n/upload.sock dashboard=127.0.0.1:20001 fd=- "
    "cdn=127.0.0.1:20002 fd=- auth=/run/n/auth.json lifecycle=/run/n/lifecycle.json "
    "ch=https://127.0.0.1:9440 nolt pw /run/n/ch.pem";
// The line for hosted mode with no variable set. A case that sets one address expects the other
// two to keep these values: LISTEN_ADDR of [::1]:50051 changes just the grpc part.
const std::string kHostedDefault =
    "hosted grpc=0.0.0.0:50051 cdn=0.0.0.0:8080 metrics=0.0.0.0:9090";
// Last link of the error chain for an address that does not parse. A host name, a missing port,
// port 65536, a trailing space and IPv6 without brackets all end in it.
const std::string kBadSyntax = "invalid socket address syntax";

// The Env holds bare pointers, not copies, so text behind a value must outlive the table. Literals
// do, and so do the two namespace-scope path strings whose c_str() is stored.
struct Case {
  const char* what;
  Env env;
  std::string expected;  // describe() of the settings, or "error: " and the chain
};

// 107 bytes: "/" + 106 characters.
const std::string kPath107 = "/" + std::string(106, 's');
// One byte past the longest path that fits. On Linux sun_path has 108 bytes including the
// terminating null, so 107 bytes of path are accepted and 108 are refused.
const std::string kPath108 = "/" + std::string(107, 's');

const std::vector<Case>& cases() {
  // Built on the first call, when kLocal and the strings above are already initialised. White
  // space alone counts as unset (a password of space and tab is "required"), yet it is not trimmed
  // from real values: " local" is refused as a mode, and "200 " as a descriptor.
  static const std::vector<Case> all = {
      // Mode.
      {"unset mode is hosted", {}, kHostedDefault},
      {"blank mode is hosted", {{"NOLT_SERVER_MODE", "  "}}, kHostedDefault},
      {"hosted", {{"NOLT_SERVER_MODE", "hosted"}}, kHostedDefault},
      {"Local", {{"NOLT_SERVER_MODE", "Local"}},
       "error: NOLT_SERVER_MODE must be hosted or local; got \"Local\""},
      {"LOCAL", {{"NOLT_SERVER_MODE", "LOCAL"}},
       "error: NOLT_SERVER_MODE must be hosted or local; got \"LOCAL\""},
      {"leading space", {{"NOLT_SERVER_MODE", " local"}},
       "error: NOLT_SERVER_MODE must be hosted or local; got \" local\""},
      {"mode not utf-8", {{"NOLT_SERVER_MODE", "\xff"}},
       "error: reading NOLT_SERVER_MODE: environment variable was not valid unicode"},

      // Hosted mode.
      {"hosted refuses dashboard", {{"DASHBOARD_LISTEN_ADDR", "127.0.0.1:1"}},
       "error: DASHBOARD_LISTEN_ADDR requires NOLT_SERVER_MODE=local"},
      {"hosted names the first local-only variable",
       {{"METRICS_LISTENER_FD", "5"}, {"LOCAL_GRPC_SOCKET", "/s"}},
       "error: LOCAL_GRPC_SOCKET requires NOLT_SERVER_MODE=local"},
      {"hosted refuses metrics fd", {{"METRICS_LISTENER_FD", "5"}},
       "error: METRICS_LISTENER_FD requires NOLT_SERVER_MODE=local"},
      {"hosted refuses cert path", {{"CLICKHOUSE_SERVER_CERT_PATH", "/c"}},
       "error: CLICKHOUSE_SERVER_CERT_PATH requires NOLT_SERVER_MODE=local"},
      {"hosted ignores a blank local-only variable", {{"LOCAL_GRPC_SOCKET", " "}}, kHostedDefault},
      {"hosted ipv6", {{"LISTEN_ADDR", "[::1]:50051"}},
       "hosted grpc=[::1]:50051 cdn=0.0.0.0:8080 metrics=0.0.0.0:9090"},
      {"hosted ipv6 scope", {{"METRICS_LISTEN_ADDR", "[fe80::1%2]:9"}},
       "hosted grpc=0.0.0.0:50051 cdn=0.0.0.0:8080 metrics=[fe80::1%2]:9"},
      {"hosted host name", {{"LISTEN_ADDR", "localhost:50051"}},
       "error: LISTEN_ADDR must be an IP socket address; got \"localhost:50051\": " + kBadSyntax},
      {"hosted no port", {{"CDN_LISTEN_ADDR", "0.0.0.0"}},
       "error: CDN_LISTEN_ADDR must be an IP socket address; got \"0.0.0.0\": " + kBadSyntax},
      {"hosted port too large", {{"METRICS_LISTEN_ADDR", "0.0.0.0:65536"}},
       "error: METRICS_LISTEN_ADDR must be an IP socket address; got \"0.0.0.0:65536\": " +
           kBadSyntax},
      {"hosted address with space", {{"LISTEN_ADDR", "0.0.0.0:1 "}},
       "error: LISTEN_ADDR must be an IP socket address; got \"0.0.0.0:1 \": " + kBadSyntax},
      {"hosted unbracketed ipv6", {{"LISTEN_ADDR", "::1:80"}},
       "error: LISTEN_ADDR must be an IP socket address; got \"::1:80\": " + kBadSyntax},
      {"hosted same addresses are fine",
       {{"LISTEN_ADDR", "127.0.0.1:1"}, {"CDN_LISTEN_ADDR", "127.0.0.1:1"}},
       "hosted grpc=127.0.0.1:1 cdn=127.0.0.1:1 metrics=0.0.0.0:9090"},

      // Local mode.
      {"local complete", kLocal, kLocalDefault},
      {"local refuses LISTEN_ADDR", local_with({{"LISTEN_ADDR", "0.0.0.0:1"}}),
       "error: LISTEN_ADDR is not used in local mode; configure LOCAL_GRPC_SOCKET"},
      {"local refuses metrics addr", local_with({{"METRICS_LISTEN_ADDR", "0.0.0.0:1"}}),
       "error: METRICS_LISTEN_ADDR is not used in local mode"},
      {"local refuses metrics fd", local_with({{"METRICS_LISTENER_FD", "7"}}),
       "error: METRICS_LISTENER_FD is not used in local mode"},
      {"local grpc socket missing", local_with({{"LOCAL_GRPC_SOCKET", nullptr}}),
       "error: LOCAL_GRPC_SOCKET is required in local mode"},
      {"local socket relative", local_with({{"LOCAL_CDN_UPLOAD_SOCKET", "run/u.sock"}}),
       "error: LOCAL_CDN_UPLOAD_SOCKET must be an absolute path"},
      {"local socket root", local_with({{"LOCAL_GRPC_SOCKET", "/"}}),
       "error: LOCAL_GRPC_SOCKET must name a socket or file"},
      {"socket paths differ by a doubled slash",
       local_with({{"LOCAL_CDN_UPLOAD_SOCKET", "/run//n/grpc.sock"}}),
       "error: local Unix socket paths must be distinct"},
      {"socket paths differ by a dot and trailing slash",
       local_with({{"LOCAL_CDN_UPLOAD_SOCKET", "/run/./n/grpc.sock/"}}),
       "error: local Unix socket paths must be distinct"},
      {"socket path of 107 bytes", local_with({{"LOCAL_GRPC_SOCKET", kPath107.c_str()}}),
       "local grpc=" + kPath107 + kLocalDefault.substr(kLocalDefault.find(" upload="))},
      {"socket path of 108 bytes", local_with({{"LOCAL_CDN_UPLOAD_SOCKET", kPath108.c_str()}}),
       "error: Unix socket path exceeds the platform limit: " + kPath108},
      {"dashboard missing", local_with({{"DASHBOARD_LISTEN_ADDR", nullptr}}),
       "error: DASHBOARD_LISTEN_ADDR is required in local mode"},
      {"cdn addr missing", local_with({{"CDN_LISTEN_ADDR", ""}}),
       "error: CDN_LISTEN_ADDR is required in local mode"},
      {"dashboard host name", local_with({{"DASHBOARD_LISTEN_ADDR", "localhost:20001"}}),
       "error: DASHBOARD_LISTEN_ADDR must be an IP socket address; got \"localhost:20001\": " +
           kBadSyntax},
      {"equal TCP addresses",
       local_with({{"CDN_LISTEN_ADDR", "127.0.0.1:8080"}, {"DASHBOARD_LISTEN_ADDR", "127.0.0.1:8080"}}),
       "error: local TCP listener addresses must be distinct"},
      {"other loopback", local_with({{"CDN_LISTEN_ADDR", "127.0.0.2:20002"}}),
       "error: CDN_LISTEN_ADDR must bind 127.0.0.1 in local mode"},
      {"ipv6 loopback", local_with({{"DASHBOARD_LISTEN_ADDR", "[::1]:20001"}}),
       "error: DASHBOARD_LISTEN_ADDR must bind 127.0.0.1 in local mode"},
      {"dashboard checked before cdn",
       local_with({{"DASHBOARD_LISTEN_ADDR", "127.0.0.1:80"}, {"CDN_LISTEN_ADDR", "0.0.0.0:1"}}),
       "error: DASHBOARD_LISTEN_ADDR must name a fixed, non-system port in local mode"},
      {"port 0", local_with({{"CDN_LISTEN_ADDR", "127.0.0.1:0"}}),
       "error: CDN_LISTEN_ADDR must name a fixed, non-system port in local mode"},
      {"port 1024", local_with({{"CDN_LISTEN_ADDR", "127.0.0.1:1024"}}),
       "local grpc=/run/n/grpc.sock upload=/run/n/upload.sock dashboard=127.0.0.1:20001 fd=- "
       "cdn=127.0.0.1:1024 fd=- auth=/run/n/auth.json lifecycle=/run/n/lifecycle.json "
       "ch=https://127.0.0.1:9440 nolt pw /run/n/ch.pem"},
      {"inherited descriptors",
       local_with({{"DASHBOARD_LISTENER_FD", "200"}, {"CDN_LISTENER_FD", "+201"}}),
       "local grpc=/run/n/grpc.sock upload=/run/n/upload.sock dashboard=127.0.0.1:20001 fd=200 "
       "cdn=127.0.0.1:20002 fd=201 auth=/run/n/auth.json lifecycle=/run/n/lifecycle.json "
       "ch=https://127.0.0.1:9440 nolt pw /run/n/ch.pem"},
      {"descriptor 2", local_with({{"DASHBOARD_LISTENER_FD", "2"}}),
       "error: DASHBOARD_LISTENER_FD must not use a standard descriptor"},
      {"descriptor 0", local_with({{"DASHBOARD_LISTENER_FD", "0"}}),
       "error: DASHBOARD_LISTENER_FD must not use a standard descriptor"},
      {"descriptor -1", local_with({{"DASHBOARD_LISTENER_FD", "-1"}}),
       "error: DASHBOARD_LISTENER_FD must not use a standard descriptor"},
      {"descriptor too large", local_with({{"DASHBOARD_LISTENER_FD", "2147483648"}}),
       "error: DASHBOARD_LISTENER_FD must be a file descriptor; got \"2147483648\": number too "
       "large to fit in target type"},
      {"descriptor abc", local_with({{"DASHBOARD_LISTENER_FD", "abc"}}),
       "error: DASHBOARD_LISTENER_FD must be a file descriptor; got \"abc\": invalid digit found "
       "in string"},
      {"descriptor trailing space", local_with({{"DASHBOARD_LISTENER_FD", "200 "}}),
       "error: DASHBOARD_LISTENER_FD must be a file descriptor; got \"200 \": invalid digit found "
       "in string"},
      {"cdn descriptor read before dashboard",
       local_with({{"DASHBOARD_LISTENER_FD", "x"}, {"CDN_LISTENER_FD", "1"}}),
       "error: CDN_LISTENER_FD must not use a standard descriptor"},
      {"secret path relative", local_with({{"LOCAL_AUTH_SECRET_PATH", "auth.json"}}),
       "error: LOCAL_AUTH_SECRET_PATH must be an absolute path"},
      {"secret path is the root", local_with({{"LOCAL_SERVER_LIFECYCLE_SECRET_PATH", "/"}}),
       "error: LOCAL_SERVER_LIFECYCLE_SECRET_PATH must name a socket or file"},
      {"secret path ends in ..", local_with({{"LOCAL_AUTH_SECRET_PATH", "/run/n/.."}}),
       "error: LOCAL_AUTH_SECRET_PATH must name a socket or file"},
      {"clickhouse password unset", local_with({{"CLICKHOUSE_PASSWORD", nullptr}}),
       "error: CLICKHOUSE_PASSWORD is required in local mode"},
      {"clickhouse password blank", local_with({{"CLICKHOUSE_PASSWORD", " \t"}}),
       "error: CLICKHOUSE_PASSWORD is required in local mode"},
      {"clickhouse user read before password",
       local_with({{"CLICKHOUSE_USER", nullptr}, {"CLICKHOUSE_PASSWORD", nullptr}}),
       "error: CLICKHOUSE_USER is required in local mode"},
      {"certificate path relative", local_with({{"CLICKHOUSE_SERVER_CERT_PATH", "ch.pem"}}),
       "error: CLICKHOUSE_SERVER_CERT_PATH must be an absolute path"},
      {"local value not utf-8", local_with({{"CLICKHOUSE_URL", "\xc3"}}),
       "error: reading CLICKHOUSE_URL: environment variable was not valid unicode"},
  };
  return all;
}

// EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists every failing
// row, labelled by its what text.
TEST(ListenerSettings, EnvironmentSets) {
  for (const Case& c : cases()) {
    EXPECT_EQ(run(c.env), c.expected) << c.what;
  }
}

// Checks that validation does not rewrite what it accepts. Socket paths are compared for
// distinctness in a normalised form, where /run//n/grpc.sock equals /run/n/grpc.sock, but the
// settings must carry the spelling that was given.
TEST(ListenerSettings, LocalRawValuesAreKept) {
  // The new gRPC path still differs from the upload socket after normalising, so the distinctness
  // check passes and the line reports settings, not an error.
  Env env = local_with({{"CLICKHOUSE_PASSWORD", " p w "}, {"LOCAL_GRPC_SOCKET", "/run//n/g.sock/"}});
  std::string got = run(env);
  // Two spaces close the pattern: one belongs to the password, the other is describe()'s separator
  // before the certificate path. A trimmed password would leave just one.
  EXPECT_NE(got.find(" p w  "), std::string::npos) << got;
  // The space after the slash is describe()'s separator, so the match proves that the trailing
  // slash is the last character of the path.
  EXPECT_NE(got.find("grpc=/run//n/g.sock/ "), std::string::npos) << got;
}

}  // namespace
}  // namespace nolt_server
