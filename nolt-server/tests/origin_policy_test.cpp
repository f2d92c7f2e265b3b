#include "nolt-server/src/http_transport/origin_policy.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"
#include "nolt-server/src/http_transport/url_origin.h"

namespace nolt_server {
namespace {

std::string parsed(std::string_view text) {
  auto p = http_transport::parse_origin_policy(text);
  return p ? http_transport::origin_policy_text(*p) : "error: " + p.error().to_string();
}

const std::string kWildcardMsg =
    ": a wildcard port is allowed only for loopback hosts (localhost, 127.0.0.1, [::1]) and "
    "replaces the port";

TEST(OriginPolicy, ParseList) {
  struct Case {
    std::string text;
    std::string expected;  // the policy's text form, or "error: " and the message
  };
  const Case cases[] = {
      {"http://localhost:*,http://127.0.0.1:*", "http://localhost:*,http://127.0.0.1:*"},
      {" https://127.0.0.1:8443 ,\u00a0https://127.0.0.1:8443\t", "https://127.0.0.1:8443"},
      {"http://[::1]:*,https://example.com,http://xn--bcher-kva.example:8080",
       "http://[::1]:*,https://example.com,http://xn--bcher-kva.example:8080"},
      {"*", "error: NOLT_ALLOWED_ORIGINS must list origins, not '*'"},
      {"http://a.example, * ", "error: NOLT_ALLOWED_ORIGINS must list origins, not '*'"},
      {"", "error: NOLT_ALLOWED_ORIGINS contains an empty origin"},
      {",,", "error: NOLT_ALLOWED_ORIGINS contains an empty origin"},
      {"http://a.example,", "error: NOLT_ALLOWED_ORIGINS contains an empty origin"},
      {"HTTP://localhost:8,*",  // the first failing item wins
       "error: origin \"HTTP://localhost:8\" is not a canonical browser origin; use "
       "http://localhost:8"},
      // Canonical form.
      {"http://localhost:3000/",
       "error: origin \"http://localhost:3000/\" is not a canonical browser origin; use "
       "http://localhost:3000"},
      {"HTTP://localhost:3000",
       "error: origin \"HTTP://localhost:3000\" is not a canonical browser origin; use "
       "http://localhost:3000"},
      {"http://LocalHost:3000",
       "error: origin \"http://LocalHost:3000\" is not a canonical browser origin; use "
       "http://localhost:3000"},
      {"http://localhost:80",
       "error: origin \"http://localhost:80\" is not a canonical browser origin; use "
       "http://localhost"},
      {"https://a.example:443",
       "error: origin \"https://a.example:443\" is not a canonical browser origin; use "
       "https://a.example"},
      {"http://localhost:80:*",
       "error: origin \"http://localhost:80:*\" is not a canonical browser origin; use "
       "http://localhost:*"},
      {"http://localhost:03000",
       "error: origin \"http://localhost:03000\" is not a canonical browser origin; use "
       "http://localhost:3000"},
      {"http://user@localhost:3000",
       "error: origin \"http://user@localhost:3000\" is not a canonical browser origin; use "
       "http://localhost:3000"},
      {"http://localhost:3000?q#f",
       "error: origin \"http://localhost:3000?q#f\" is not a canonical browser origin; use "
       "http://localhost:3000"},
      {"http:localhost",
       "error: origin \"http:localhost\" is not a canonical browser origin; use http://localhost"},
      {"http:\\\\localhost",
       "error: origin \"http:\\\\\\\\localhost\" is not a canonical browser origin; use "
       "http://localhost"},
      {"http://0x7f.1:8080",
       "error: origin \"http://0x7f.1:8080\" is not a canonical browser origin; use "
       "http://127.0.0.1:8080"},
      {"http://2130706433",
       "error: origin \"http://2130706433\" is not a canonical browser origin; use "
       "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:5173",
       "error: origin \"http://[0:0:0:0:0:0:0:1]:5173\" is not a canonical browser origin; use "
       "http://[::1]:5173"},
      {"http://[::FFFF:1.2.3.4]",
       "error: origin \"http://[::FFFF:1.2.3.4]\" is not a canonical browser origin; use "
       "http://[::ffff:102:304]"},
      {"http://b\u00fccher.example",
       "error: origin \"http://b\u00fccher.example\" is not a canonical browser origin; use "
       "http://xn--bcher-kva.example"},
      {"http://loc%61lhost",
       "error: origin \"http://loc%61lhost\" is not a canonical browser origin; use "
       "http://localhost"},
      // Wildcards.
      {"http://localhost:8080:*", "error: origin \"http://localhost:8080:*\"" + kWildcardMsg},
      {"http://10.0.0.5:*", "error: origin \"http://10.0.0.5:*\"" + kWildcardMsg},
      {"https://localhost:*", "https://localhost:*"},
      // Schemes.
      {"localhost:3000",
       "error: origin \"localhost:3000\" must have an http or https scheme and authority"},
      {"ftp://localhost", "error: origin \"ftp://localhost\" must have an http or https scheme and authority"},
      {"file:///tmp", "error: origin \"file:///tmp\" must have an http or https scheme and authority"},
      {"ws://localhost:1", "error: origin \"ws://localhost:1\" must have an http or https scheme and authority"},
      // Parse failures.
      {"//localhost:3000", "error: invalid origin \"//localhost:3000\": relative URL without a base"},
      {"http://", "error: invalid origin \"http://\": empty host"},
      {"http://localhost:65536", "error: invalid origin \"http://localhost:65536\": invalid port number"},
      {"http://localhost:3x", "error: invalid origin \"http://localhost:3x\": invalid port number"},
      {"http://[::1", "error: invalid origin \"http://[::1\": invalid IPv6 address"},
      {"http://[::g]", "error: invalid origin \"http://[::g]\": invalid IPv6 address"},
      {"http://1.2.3.256", "error: invalid origin \"http://1.2.3.256\": invalid IPv4 address"},
      {"http://1.2.3.4.5", "error: invalid origin \"http://1.2.3.4.5\": invalid IPv4 address"},
      {"http://a<b", "error: invalid origin \"http://a<b\": invalid domain character"},
      {"http://a%25b", "error: invalid origin \"http://a%25b\": invalid domain character"},
      {"http://user@:80", "error: invalid origin \"http://user@:80\": empty host"},
      {"http://:80", "error: invalid origin \"http://:80\": empty host"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(OriginPolicy, Matching) {
  auto hosted_default =
      http_transport::parse_origin_policy(http_transport::kHostedDefaultOrigins).value();
  auto exact = http_transport::parse_origin_policy("https://app.example,http://[::1]:*").value();
  struct Case {
    const http_transport::BrowserOriginPolicy* policy;
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      {&hosted_default, "http://localhost:5173", true},
      {&hosted_default, "http://127.0.0.1:8080", true},
      {&hosted_default, "http://localhost", true},
      {&hosted_default, "http://localhost:65535", true},
      {&hosted_default, "http://localhost:1", true},
      {&hosted_default, "http://localhost:0", false},
      {&hosted_default, "http://localhost:05173", false},
      {&hosted_default, "http://localhost:65536", false},
      {&hosted_default, "http://localhost:+80", false},
      {&hosted_default, "http://localhost:", false},
      {&hosted_default, "https://localhost:5173", false},
      {&hosted_default, "http://[::1]:5173", false},
      {&hosted_default, "http://localhost.evil:80", false},
      {&hosted_default, "http://localhostx", false},
      {&hosted_default, "null", false},
      {&hosted_default, "", false},
      {&exact, "https://app.example", true},
      {&exact, "https://app.example ", false},
      {&exact, "https://APP.example", false},
      {&exact, "https://app.example:443", false},
      {&exact, "https://app.example/", false},
      {&exact, "https://app.example\x80", false},
      {&exact, "http://[::1]:5173", true},
      {&exact, "http://[::1]", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_allowed(*c.policy, c.origin), c.allowed) << c.origin;
  }
  auto predicate = http_transport::origin_predicate(
      std::make_shared<http_transport::BrowserOriginPolicy>(exact));
  EXPECT_TRUE(predicate("https://app.example"));
  EXPECT_FALSE(predicate("https://other.example"));
}

TEST(OriginPolicy, LocalPolicyIsTheDashboardOrigins) {
  auto policy = http_transport::local_origin_policy(20001);
  ASSERT_TRUE(policy);
  EXPECT_EQ(http_transport::origin_policy_text(*policy),
            "http://127.0.0.1:20001,http://localhost:20001");
  EXPECT_TRUE(http_transport::origin_allowed(*policy, "http://localhost:20001"));
  EXPECT_FALSE(http_transport::origin_allowed(*policy, "http://localhost:20002"));
  EXPECT_FALSE(http_transport::origin_allowed(*policy, "http://localhost"));
}

TEST(OriginPolicy, Setting) {
  nolt::testing::ScopedEnv env;
  env.unset("NOLT_ALLOWED_ORIGINS");
  EXPECT_EQ(http_transport::origin_policy_text(http_transport::allowed_origins_setting().value()),
            http_transport::kHostedDefaultOrigins);
  env.set("NOLT_ALLOWED_ORIGINS", " \t");
  EXPECT_EQ(http_transport::origin_policy_text(http_transport::allowed_origins_setting().value()),
            http_transport::kHostedDefaultOrigins);
  env.set("NOLT_ALLOWED_ORIGINS", " https://a.example ");
  EXPECT_EQ(http_transport::origin_policy_text(http_transport::allowed_origins_setting().value()),
            "https://a.example");
  env.set("NOLT_ALLOWED_ORIGINS", "\xff");
  EXPECT_EQ(http_transport::allowed_origins_setting().error().message(),
            "reading NOLT_ALLOWED_ORIGINS");
}

}  // namespace
}  // namespace nolt_server
