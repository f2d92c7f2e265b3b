#include "tools/clickhouse-standin/config/xml.h"

#include <fmt/format.h>

namespace clickhouse_standin {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_name_char(char c) {
  return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '\0';
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<XmlElement, std::string> document() {
    if (auto prolog = skip_misc(true); !prolog) return std::unexpected(prolog.error());
    if (!starts("<")) return fail("expected the document element");
    auto root = element(0);
    if (!root) return root;
    if (auto epilog = skip_misc(false); !epilog) return std::unexpected(epilog.error());
    if (i_ != s_.size()) return fail("content after the document element");
    return root;
  }

 private:
  // Skips white space, comments and processing instructions around the document element; in the
  // prolog, before it, the instruction is the declaration and a DOCTYPE may stand too.
  std::expected<void, std::string> skip_misc(bool prolog) {
    for (;;) {
      skip_space();
      if (starts("<?")) {
        if (!skip_past("?>")) {
          return fail(prolog ? "unterminated declaration" : "unterminated processing instruction");
        }
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (prolog && starts("<!")) {
        if (!skip_past(">")) return fail("unterminated DOCTYPE");
      } else {
        return {};
      }
    }
  }
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} at byte {}", what, i_));
  }
  bool starts(std::string_view p) const { return s_.substr(i_).starts_with(p); }
  bool skip_past(std::string_view end) {
    size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  // Decodes the reference at s_[i_] == '&' into `out`.
  std::expected<void, std::string> reference(std::string& out) {
    size_t semi = s_.find(';', i_);
    if (semi == std::string_view::npos || semi - i_ > 12) return fail("bad entity reference");
    std::string_view name = s_.substr(i_ + 1, semi - i_ - 1);
    if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return fail("bad character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9')        ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (d < 0) return fail("bad character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (cp > 0x10FFFF) return fail("bad character reference");
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("bad character reference");
      append_utf8(out, cp);
    } else {
      return fail("unknown entity");
    }
    i_ = semi + 1;
    return {};
  }

  std::expected<XmlElement, std::string> element(int depth) {
    if (depth > 64) return fail("elements nested too deep");
    ++i_;  // '<'
    size_t start = i_;
    while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
    XmlElement e;
    e.name = std::string(s_.substr(start, i_ - start));
    if (e.name.empty()) return fail("element without a name");
    // Attributes are read past: a quoted value may hold '>' or '/'.
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return fail("unterminated start tag");
      if (starts("/>")) {
        i_ += 2;
        return e;
      }
      if (s_[i_] == '>') {
        ++i_;
        break;
      }
      while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '=') return fail("attribute without a value");
      ++i_;
      skip_space();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) {
        return fail("attribute value not quoted");
      }
      size_t close = s_.find(s_[i_], i_ + 1);
      if (close == std::string_view::npos) return fail("unterminated attribute value");
      i_ = close + 1;
    }
    for (;;) {
      if (i_ >= s_.size()) return fail(fmt::format("unterminated element <{}>", e.name));
      char c = s_[i_];
      if (c == '&') {
        if (auto r = reference(e.text); !r) return std::unexpected(r.error());
      } else if (c != '<') {
        e.text.push_back(c);
        ++i_;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return fail("unterminated comment");
      } else if (starts("<![CDATA[")) {
        size_t end = s_.find("]]>", i_);
        if (end == std::string_view::npos) return fail("unterminated CDATA");
        e.text.append(s_.substr(i_ + 9, end - i_ - 9));
        i_ = end + 3;
      } else if (starts("<?")) {
        if (!skip_past("?>")) return fail("unterminated processing instruction");
      } else if (starts("</")) {
        i_ += 2;
        size_t name_start = i_;
        while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
        if (s_.substr(name_start, i_ - name_start) != e.name) {
          return fail(fmt::format("mismatched end tag for <{}>", e.name));
        }
        skip_space();
        if (i_ >= s_.size() || s_[i_] != '>') return fail("unterminated end tag");
        ++i_;
        return e;
      } else {
        auto child = element(depth + 1);
        if (!child) return child;
        e.children.push_back(std::move(*child));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

const XmlElement* XmlElement::child(std::string_view n) const {
  for (const auto& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view n) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

std::string XmlElement::value() const {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::expected<XmlElement, std::string> parse_xml(std::string_view text) {
  return Parser(text).document();
}

}  // namespace clickhouse_standin
