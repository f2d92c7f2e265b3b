#include "nolt-server/src/http_transport/url_origin.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/ipv6_address.hpp>

namespace nolt_server::http_transport {
namespace {

using nolt::Result;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower(c); });
  return out;
}

// A scheme listed here is also special for is_special, so a new entry changes how slashes and
// hosts are parsed, not just which port is dropped.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view input) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
  // and be trimmed as a control.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A single pass, so a decoded byte is not decoded again: "%2541" gives "%41". A percent sign
// without two hex digits after it is copied as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Empty parts are kept, and even empty input gives one part, so callers may use back() without a
// test: "a." gives "a" and "".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// An IPv4 part: decimal, 0x-prefixed hexadecimal or 0-prefixed octal. Values that overflow are
// held at UINT64_MAX, which every later range check refuses.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = hex_value(c);
    // hex_value takes hex digits whatever the radix, so this test is what refuses an 8 in an octal
    // part or an a in a decimal one.
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value > (UINT64_MAX - d) / radix ? UINT64_MAX : value * radix + d;
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return nolt::fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return nolt::fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return nolt::fail("invalid IPv4 address");
  }
  // The last part fills all the bytes the others leave. "127.1" has two parts, so the limit is 1
  // << 24 and the address is 1 + (127 << 24), printed as 127.0.0.1. With four parts the limit is
  // 256.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return nolt::fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces;
  for (size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // An index of 8 means no run was found. Starting the length at 1 with a strict comparison leaves
  // a lone zero piece written out and lets the first of two equal runs win.
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written its colon, so one more makes the "::"; at the start
      // both are needed. For ::1 the run covers pieces 0 to 6, the loop goes on at 7 and the
      // result is "[::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Lowercasing is enough for a plain ASCII name; one with a non-ASCII byte or an "xn--" label goes
// through IDNA, which may refuse it.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (std::string_view label : split(domain, '.')) {
    if (label.size() >= 4 && lower(label.substr(0, 4)) == "xn--") punycode = true;
  }
  if (ascii && !punycode) return lower(domain);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return nolt::fail("invalid international domain name");
  std::string result(out);
  idn2_free(out);
  return lower(result);
}

// Applied after percent decoding and IDNA, so "a%2Fb", which decodes to "a/b", is refused. The
// percent sign is in the set, so a leftover escape is refused too.
bool forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// For hosts of non-special schemes, which are not decoded, so the percent sign is allowed. NUL has
// its own test because the view built from the literal ends before the terminating zero.
bool forbidden_host_code_point(char c) {
  return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return nolt::fail("invalid IPv6 address");
    std::string_view inner = input.substr(1, input.size() - 2);
    auto a = boost::urls::parse_ipv6_address(boost::core::string_view(inner.data(), inner.size()));
    if (!a) return nolt::fail("invalid IPv6 address");
    return serialize_ipv6(a->to_bytes());
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), forbidden_host_code_point)) {
      return nolt::fail("invalid domain character");
    }
    return std::string(input);
  }
  std::string ascii = NOLT_TRY(domain_to_ascii(percent_decode(input)));
  if (ascii.empty()) return nolt::fail("empty host");
  if (std::any_of(ascii.begin(), ascii.end(), forbidden_domain_code_point)) {
    return nolt::fail("invalid domain character");
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// No port comes back both for empty text, as in "host:", and for the scheme's default, so these
// spellings serialize alike.
Result<std::optional<uint16_t>> parse_port(std::string_view s, std::string_view scheme) {
  if (s.empty()) return std::optional<uint16_t>();
  uint32_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return nolt::fail("invalid port number");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, which keeps value at 65535 * 10 + 9 or less, well inside 32 bits,
    // however long the text is.
    if (value > 65535) return nolt::fail("invalid port number");
  }
  if (default_port(scheme) == value) return std::optional<uint16_t>();
  return std::optional<uint16_t>(static_cast<uint16_t>(value));
}

// The authority: user information up to the last "@", then the host and an optional port.
Result<UrlOrigin> parse_authority(std::string scheme, std::string_view authority, bool special) {
  UrlOrigin url{std::move(scheme), {}, {}};
  std::string_view host_port = authority;
  bool has_at = false;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    has_at = true;
  }
  if (has_at && host_port.empty()) return nolt::fail("empty host");
  // The first colon outside brackets starts the port, so the colons inside "[::1]:8080" stay with
  // the host.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) return nolt::fail("empty host");
  if (!host.empty()) url.host = NOLT_TRY(parse_host(host, special));
  if (colon != std::string_view::npos) {
    url.port = NOLT_TRY(parse_port(host_port.substr(colon + 1), url.scheme));
  }
  return url;
}

}  // namespace

std::string UrlOrigin::serialize() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

Result<UrlOrigin> parse_url_origin(std::string_view raw) {
  std::string input = preprocess(raw);
  std::string_view s = input;
  size_t colon = 0;
  if (s.empty() || !is_alpha(s[0])) return nolt::fail("relative URL without a base");
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  // "example.com/x" stops at the slash instead of a colon and is refused as relative.
  if (colon == s.size() || s[colon] != ':') return nolt::fail("relative URL without a base");
  std::string scheme = lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);

  const bool special = is_special(scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (scheme == "file") {
    // Only whether it parses matters here: a file URL has an opaque origin.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return UrlOrigin{scheme, {}, {}};
    rest.remove_prefix(2);
    std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
    if (!host.empty() && lower(host) != "localhost") NOLT_TRY(parse_host(host, true));
    return UrlOrigin{scheme, {}, {}};
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return UrlOrigin{scheme, {}, {}};  // no authority
  }
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  return parse_authority(std::move(scheme), authority, special);
}

}  // namespace nolt_server::http_transport
