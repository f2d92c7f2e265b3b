// A small XML reader for ClickHouse's configuration files: elements with their text (entities
// and character references decoded, CDATA kept), comments, the declaration and DOCTYPE skipped,
// attributes read past and ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace clickhouse_standin {

struct XmlElement {
  std::string name;
  std::string text;  // the element's own character data, untrimmed
  std::vector<XmlElement> children;

  const XmlElement* child(std::string_view name) const;
  std::vector<const XmlElement*> children_named(std::string_view name) const;
  // The text with surrounding white space removed.
  std::string value() const;
};

// The document element, or what is wrong and where.
std::expected<XmlElement, std::string> parse_xml(std::string_view text);

}  // namespace clickhouse_standin
