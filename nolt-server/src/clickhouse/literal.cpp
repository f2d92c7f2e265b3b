#include "nolt-server/src/clickhouse/literal.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "common/core/utf8.h"

namespace nolt_server::clickhouse {
// Not a ByteEscaper: valid UTF-8 passes whole while stray bytes and DEL become \xXX.
std::string quote_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 2);
  out += '\'';
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      size_t next = i;
      if (nolt::utf8::decode(raw, next) >= 0) {
        out.append(raw.substr(i, next - i));
        i = next;
      } else {
        out += fmt::format("\\x{:02X}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '\'';
  return out;
}

std::string literal(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return quote_string(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return fmt::format("{}", d);
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Value::Strings& list) const {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += quote_string(list[i]);
      }
      return out + "]";
    }
    std::string operator()(const Value::Ints& list) const {
      return fmt::format("[{}]", fmt::join(list, ","));
    }
  };
  return std::visit(Visitor{}, value.v);
}

std::string placeholder_list(size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
  return out;
}

namespace {

// Whether text ending in `left` followed by text starting with `right` would read as other
// tokens: "-" and "-5" open a comment, "1" and "5" read as one number, "'a'" and "'b'" as one
// string, "x" and "true" as one name.
bool fuses(char left, char right) {
  auto word = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u >= 0x80 || c == '_' || c == '.' || c == '\'' || c == '"' ||
           c == '`';
  };
  return (left == '-' && right == '-') || (word(left) && word(right));
}

}  // namespace

nolt::Result<std::string> bind(std::string_view sql, const std::vector<Value>& values) {
  std::string out;
  out.reserve(sql.size() + values.size() * 16);
  size_t next = 0;
  char quote = 0;  // inside '...', "..." or `...`
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
      continue;
    }
    // The quoted text after a comment is the server's to find, not this scanner's.
    // "#" starts a line comment too in some server versions; no statement of ours has one.
    if (c == '#' ||
        ((c == '-' || c == '/') && i + 1 < sql.size() && sql[i + 1] == (c == '-' ? '-' : '*'))) {
      return nolt::fail("statement has a comment at offset {}; placeholders are only found in "
                        "statements without comments", i);
    }
    if (c != '?') {
      out += c;
      continue;
    }
    if (next == values.size()) {
      return nolt::fail("statement has more placeholders than the {} bound values", values.size());
    }
    // A literal stands as tokens of its own, whatever the statement has around the placeholder.
    const std::string lit = literal(values[next++]);
    if (!out.empty() && fuses(out.back(), lit.front())) out += ' ';
    out += lit;
    if (i + 1 < sql.size() && fuses(lit.back(), sql[i + 1])) out += ' ';
  }
  if (next != values.size()) {
    return nolt::fail("statement has {} placeholders but {} values were bound", next, values.size());
  }
  return out;
}

}  // namespace nolt_server::clickhouse
