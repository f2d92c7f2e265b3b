// Fuzz target of the configuration XML reader. A document it reads is written back (text
// escaped, before the children, as the element's own character data is kept) and must read as
// the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/clickhouse-standin/config/xml.h"

namespace {

using clickhouse_standin::XmlElement;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "xml fuzz: %s\n", what);
  std::abort();
}

void write(const XmlElement& e, std::string& out) {
  out += '<' + e.name + '>';
  for (char c : e.text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  for (const XmlElement& child : e.children) write(child, out);
  out += "</" + e.name + '>';
}

bool same(const XmlElement& a, const XmlElement& b) {
  if (a.name != b.name || a.text != b.text || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!same(a.children[i], b.children[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = clickhouse_standin::parse_xml({reinterpret_cast<const char*>(data), size});
  if (!doc) return 0;
  std::string again;
  write(*doc, again);
  auto reread = clickhouse_standin::parse_xml(again);
  check(reread.has_value(), "the written document is refused");
  check(same(*doc, *reread), "the written document reads differently");
  return 0;
}
