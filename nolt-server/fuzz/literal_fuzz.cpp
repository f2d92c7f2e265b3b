// Fuzz target of the literal escaper and the placeholder binder, judged by the stand-in's SQL lexer
// (written apart from them). The first input byte n splits the rest into a (its first n bytes) and
// b. Checks:
// - quote_string of a, b and a+b lexes as one string token over the whole literal that decodes to
//   the raw bytes, and the literal itself is well-formed UTF-8 without control bytes;
// - bind("SELECT ?, ?", {a, b}) lexes as SELECT, a, comma, b and nothing else;
// - a used as a statement: where the lexer reads it as plain SQL (no comment, no {param}), bind
//   replaces exactly its `?` tokens, each by the tokens of its value alone, and refuses one value
//   too many or too few; where it holds a comment, bind refuses it.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/fuzz_driver.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "tools/clickhouse-standin/sql/error.h"
#include "tools/clickhouse-standin/sql/lexer.h"

namespace {

namespace ch = nolt_server::clickhouse;
namespace sa = clickhouse_standin;
using sa::Tok;

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void fault(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "literal fuzz: %s\n  input:  %s\n  output: %s\n", what,
               printable(input).c_str(), printable(output).c_str());
  std::abort();
}

// Every token up to the end, or nothing when the lexer refuses the text.
std::optional<std::vector<sa::Token>> lex(std::string_view sql) {
  try {
    sa::Lexer lexer(sql);
    std::vector<sa::Token> tokens;
    for (sa::Token t = lexer.next(); t.kind != Tok::end; t = lexer.next()) {
      tokens.push_back(std::move(t));
    }
    return tokens;
  } catch (const sa::SqlError&) {
    return std::nullopt;
  }
}

// Whether anything but white space (a comment) stands between the tokens.
bool has_comment(std::string_view sql, const std::vector<sa::Token>& tokens) {
  size_t at = 0;
  auto gap_is_space = [&](size_t to) {
    for (; at < to; ++at) {
      if (!std::isspace(static_cast<unsigned char>(sql[at]))) return false;
    }
    return true;
  };
  for (const sa::Token& t : tokens) {
    if (!gap_is_space(t.pos)) return true;
    at = t.end;
  }
  return !gap_is_space(sql.size());
}

// Well-formed UTF-8 by the table of valid byte sequences (not by decoding code points).
bool well_formed_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t trail;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the first trailing byte
    if (c >= 0xc2 && c <= 0xdf) {
      trail = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      trail = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      trail = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + trail >= s.size()) return false;
    for (size_t k = 1; k <= trail; ++k) {
      const unsigned char t = s[i + k];
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xbf)) return false;
    }
    i += trail + 1;
  }
  return true;
}

void check_quoted(std::string_view raw) {
  const std::string lit = ch::quote_string(raw);
  const auto tokens = lex(lit);
  if (!tokens) fault("literal does not lex", raw, lit);
  if (tokens->size() != 1 || (*tokens)[0].kind != Tok::string || (*tokens)[0].pos != 0 ||
      (*tokens)[0].end != lit.size()) {
    fault("literal is not one string token", raw, lit);
  }
  if ((*tokens)[0].text != raw) fault("literal decodes to other bytes", raw, lit);
  if (!well_formed_utf8(lit)) fault("literal is not well-formed UTF-8", raw, lit);
  for (unsigned char c : lit) {
    if (c < 0x20 || c == 0x7f) fault("literal holds a control byte", raw, lit);
  }
}

// A token the bound statement must hold; a number written for a double matches any text that
// reads back as exactly that double.
struct Expected {
  Tok kind;
  std::string text;
  std::optional<double> number = std::nullopt;

  bool matches(const sa::Token& t) const {
    if (t.kind != kind) return false;
    if (number) return std::strtod(t.text.c_str(), nullptr) == *number;
    return t.text == text;
  }
};

void expect_int(int64_t i, std::vector<Expected>& out) {
  const uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  if (i < 0) out.push_back({Tok::op, "-"});
  out.push_back({Tok::number, std::to_string(magnitude)});
}

void expect_double(double d, std::vector<Expected>& out) {
  if (std::isnan(d)) {
    out.push_back({Tok::ident, "nan"});
    return;
  }
  if (std::signbit(d)) out.push_back({Tok::op, "-"});
  if (std::isinf(d)) {
    out.push_back({Tok::ident, "inf"});
  } else {
    out.push_back({Tok::number, "", std::fabs(d)});
  }
}

template <typename T, typename F>
void expect_array(const std::vector<T>& items, F each, std::vector<Expected>& out) {
  out.push_back({Tok::op, "["});
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back({Tok::op, ","});
    each(items[i]);
  }
  out.push_back({Tok::op, "]"});
}

// The tokens a value's literal must lex as, taken from the value itself.
void expect_value(const ch::Value& value, std::vector<Expected>& out) {
  const auto& v = value.v;
  if (auto* s = std::get_if<std::string>(&v)) {
    out.push_back({Tok::string, *s});
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    expect_int(*i, out);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out.push_back({Tok::number, std::to_string(*u)});
  } else if (auto* d = std::get_if<double>(&v)) {
    expect_double(*d, out);
  } else if (auto* b = std::get_if<bool>(&v)) {
    out.push_back({Tok::ident, *b ? "true" : "false"});
  } else if (auto* ss = std::get_if<ch::Value::Strings>(&v)) {
    expect_array(
        *ss,
        [&](const std::string& s) {
          out.push_back({Tok::string, s});
        },
        out);
  } else {
    expect_array(
        std::get<ch::Value::Ints>(v), [&](int64_t i) { expect_int(i, out); }, out);
  }
}

void check_bound(std::string_view what, std::string_view sql, const std::string& bound,
                 const std::vector<Expected>& expected) {
  const auto tokens = lex(bound);
  if (!tokens) fault("bound statement does not lex", sql, bound);
  bool same = tokens->size() == expected.size() && !has_comment(bound, *tokens);
  for (size_t i = 0; same && i < expected.size(); ++i) same = expected[i].matches((*tokens)[i]);
  if (!same) fault(std::string(what).c_str(), sql, bound);
}

void check_select_pair(std::string_view a, std::string_view b) {
  const std::string_view sql = "SELECT ?, ?";
  auto bound = ch::bind(sql, {a, b});
  if (!bound) fault("two values refused", a, b);
  check_bound("SELECT ?, ? lexes otherwise", std::string(a) + "|" + std::string(b), *bound,
              {{Tok::ident, "SELECT"},
               {Tok::string, std::string(a)},
               {Tok::op, ","},
               {Tok::string, std::string(b)}});
}

uint64_t bits_of(std::string_view s, size_t salt) {
  uint64_t out = 0x9e3779b97f4a7c15ull * (salt + 1);
  if (!s.empty())
    std::memcpy(&out, s.data() + salt % s.size(), std::min<size_t>(8, s.size() - salt % s.size()));
  return out;
}

// Values of every kind, drawn from the input.
std::vector<ch::Value> values_for(size_t count, unsigned kind, std::string_view a,
                                  std::string_view b) {
  std::vector<ch::Value> values;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bits = bits_of(b, i);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    switch ((kind + i) % 8) {
      case 0:
        values.emplace_back(std::string(b));
        break;
      case 1:
        values.emplace_back(std::string(a));
        break;
      case 2:
        values.emplace_back(static_cast<int64_t>(bits));
        break;
      case 3:
        values.emplace_back(bits);
        break;
      case 4:
        values.emplace_back(d);
        break;
      case 5:
        values.emplace_back((bits & 1) != 0);
        break;
      case 6:
        values.emplace_back(ch::Value::Strings{std::string(a), std::string(b)});
        break;
      default:
        values.emplace_back(
            ch::Value::Ints{static_cast<int64_t>(bits), -1, std::numeric_limits<int64_t>::min()});
    }
  }
  return values;
}

void check_statement(std::string_view sql, unsigned kind, std::string_view b) {
  const auto tokens = lex(sql);
  bool plain = tokens.has_value();
  for (size_t i = 0; plain && i < tokens->size(); ++i) plain = (*tokens)[i].kind != Tok::param;
  if (!plain) {  // no oracle: bind must only return
    (void)ch::bind(sql, values_for(1, kind, sql, b));
    (void)ch::bind(sql, {});
    return;
  }
  size_t placeholders = 0;
  for (const sa::Token& t : *tokens) placeholders += t.kind == Tok::op && t.text == "?";
  const auto values = values_for(placeholders, kind, sql, b);
  auto bound = ch::bind(sql, values);
  if (has_comment(sql, *tokens)) {
    if (bound) fault("statement with a comment bound", sql, *bound);
    return;
  }
  if (!bound) fault("plain statement refused", sql, bound.error().to_string());

  std::vector<Expected> expected;
  size_t next = 0;
  for (const sa::Token& t : *tokens) {
    if (t.kind == Tok::op && t.text == "?") {
      expect_value(values[next++], expected);
    } else {
      expected.push_back({t.kind, t.text});
    }
  }
  check_bound("bound statement lexes otherwise", sql, *bound, expected);

  if (ch::bind(sql, values_for(placeholders + 1, kind, sql, b))) {
    fault("one value too many bound", sql, "");
  }
  if (placeholders > 0 && ch::bind(sql, values_for(placeholders - 1, kind, sql, b))) {
    fault("one value too few bound", sql, "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view a = rest.substr(0, data[0]);
  const std::string_view b = rest.substr(a.size());
  check_quoted(a);
  check_quoted(b);
  check_quoted(rest);
  check_select_pair(a, b);
  check_statement(a, data[0], b);
  return 0;
}
