/*
 * Decodes a request's target and headers into plain structs and compares credentials with a given
 * pair. parse_target comes first, because credentials_of and query_params_of both read the decoded
 * parameters it returns. No state is kept between calls. Unacceptable requests are refused through
 * raise() with a ClickHouse error code, whereas base64_decode signals bad input with an empty
 * string.
 */
#include "tools/clickhouse-standin/server/http_request.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <boost/url/parse.hpp>

#include "tools/clickhouse-standin/sql/error.h"

namespace clickhouse_standin {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string header(const RequestHeader& h, std::string_view name) {
  auto it = h.find(boost::beast::string_view(name.data(), name.size()));
  return it == h.end() ? std::string() : std::string(it->value());
}

// Tells a header sent with an empty value from an absent one, which header() returns alike.
bool has_header(const RequestHeader& h, std::string_view name) {
  return h.find(boost::beast::string_view(name.data(), name.size())) != h.end();
}

}  // namespace

std::string base64_decode(std::string_view in) {
  std::string out;
  // bits is the number of unread bits in val minus 8, so a whole byte is ready once it reaches 0.
  // For "TWE=", T and W (19, 22) make val 1238 and bits 4, giving 1238 >> 4 = 77, "M"; E then
  // completes "a", and the 2 bits left over are dropped.
  int val = 0, bits = -8;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may only end the input; a character after it makes the whole text malformed.
    if (pad) return {};
    size_t idx = kAlphabet.find(c);
    if (idx == std::string_view::npos) return {};
    val = (val << 6) | static_cast<int>(idx);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  std::string out;
  // Here bits is the number of unwritten bits minus 6. "M" (77) writes 77 >> 2 = 19, "T", and
  // leaves 2 bits with bits at -4.
  int val = 0, bits = -6;
  // Unsigned, because a negative char would be sign-extended and overwrite the earlier bits of
  // val.
  for (unsigned char c : in) {
    val = (val << 8) | c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[static_cast<size_t>((val >> bits) & 0x3f)]);
      bits -= 6;
    }
  }
  // Left-over bits are filled up with zeros on the right: for "M", (77 << 8) >> 4 masked to 6 bits
  // is 16, "Q", and padding makes it "TQ==".
  if (bits > -6) out.push_back(kAlphabet[static_cast<size_t>(((val << 8) >> (bits + 8)) & 0x3f)]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

Target parse_target(std::string_view target) {
  auto r = boost::urls::parse_origin_form(target);
  if (!r) raise(code::BAD_ARGUMENTS, "Cannot parse the request URI {}", target);
  Target t;
  t.path = std::string(r->path());
  // A parameter without "=" gets an empty value, so "?a" and "?a=" read alike.
  for (auto p : r->params())
    t.params.emplace_back(std::string(p.key), std::string(p.has_value ? p.value : ""));
  return t;
}

Credentials credentials_of(const RequestHeader& h, const Target& t) {
  bool by_headers = has_header(h, "X-ClickHouse-User") || has_header(h, "X-ClickHouse-Key");
  bool by_basic = has_header(h, "Authorization");
  bool by_params = std::any_of(t.params.begin(), t.params.end(), [](const auto& p) {
    return p.first == "user" || p.first == "password";
  });
  // Methods are counted by presence, even when their values are empty. The two X-ClickHouse
  // headers count as one method, as do the two URL parameters.
  if (by_headers + by_basic + by_params > 1)
    raise(code::AUTHENTICATION_FAILED,
          "Invalid authentication: it is not allowed to use several authentication methods "
          "(X-ClickHouse headers, Authorization, URL parameters) simultaneously");
  Credentials c;
  if (by_headers) {
    if (has_header(h, "X-ClickHouse-User")) c.user = header(h, "X-ClickHouse-User");
    c.password = header(h, "X-ClickHouse-Key");
  } else if (by_basic) {
    std::string v = header(h, "Authorization");
    if (v.rfind("Basic ", 0) != 0)
      raise(code::AUTHENTICATION_FAILED,
            "Invalid authentication: only Basic authentication is supported");
    std::string decoded = base64_decode(std::string_view(v).substr(6));
    // Base64 that fails to decode comes back empty, has no colon and is refused here too. The
    // first colon splits, so "bob:a:b" means user "bob" with password "a:b".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
      raise(code::AUTHENTICATION_FAILED, "Invalid authentication: malformed Basic credentials");
    c.user = decoded.substr(0, colon);
    c.password = decoded.substr(colon + 1);
  } else {
    // When a parameter is repeated, the last one wins.
    for (const auto& [k, v] : t.params) {
      if (k == "user") c.user = v;
      if (k == "password") c.password = v;
    }
  }
  // Reached for instance by ":secret" in Basic credentials or an empty user parameter.
  if (c.user.empty()) c.user = "default";
  return c;
}

bool credentials_match(const Credentials& given, const std::string& user,
                       const std::string& password) {
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  };
  // Both comparisons run before they are combined, so a wrong user does not skip the password
  // check and show in the timing. Only a difference in length returns early.
  bool u = same(given.user, user);
  bool p = same(given.password, password);
  return u && p;
}

// Headers are read first and URL parameters afterwards, so a database or default_format in the URL
// overrides its header.
QueryParams query_params_of(const RequestHeader& h, const Target& t) {
  QueryParams q;
  if (has_header(h, "X-ClickHouse-Database")) q.database = header(h, "X-ClickHouse-Database");
  if (has_header(h, "X-ClickHouse-Format")) q.default_format = header(h, "X-ClickHouse-Format");
  if (has_header(h, "Content-Encoding") && !header(h, "Content-Encoding").empty() &&
      header(h, "Content-Encoding") != "identity")
    raise(code::NOT_IMPLEMENTED, "Content-Encoding {} is not supported by the stand-in",
          header(h, "Content-Encoding"));
  // Parameters of the HTTP interface itself; everything else is a setting.
  static constexpr std::string_view kAccepted[] = {"user",
                                                   "password",
                                                   "quota_key",
                                                   "buffer_size",
                                                   "wait_end_of_query",
                                                   "stacktrace",
                                                   "client_protocol_version"};
  static constexpr std::string_view kRefused[] = {
      "session_id", "session_timeout", "session_check", "compress", "decompress",
      "role",       "close_session"};
  for (const auto& [k, v] : t.params) {
    if (k.empty()) continue;  // "/?" and "&&"
    if (k == "query")
      q.query = v;
    else if (k == "database")
      q.database = v;
    else if (k == "default_format")
      q.default_format = v;
    else if (k == "query_id")
      q.query_id = v;
    else if (k.starts_with("param_"))
      q.query_params[k.substr(6)] = v;
    else if (std::find(std::begin(kAccepted), std::end(kAccepted), k) != std::end(kAccepted))
      continue;
    else if (std::find(std::begin(kRefused), std::end(kRefused), k) != std::end(kRefused)) {
      // compress=0 and decompress=0 ask for nothing and pass; compress=1 is refused, and so is
      // session_id whatever its value.
      if (!(k == "compress" || k == "decompress") || v != "0")
        raise(code::NOT_IMPLEMENTED, "the HTTP parameter {} is not supported by the stand-in", k);
    } else {
      // Repeated settings are all kept, in URL order.
      q.settings.emplace_back(k, v);
    }
  }
  return q;
}

}  // namespace clickhouse_standin
