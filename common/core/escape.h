// Escaping driven by a table of bytes: a byte the table names is written as its replacement, any
// other byte below 0x20 as the escaper's control rule says, and every other byte as itself. The
// escapers of the formats we write are constants here, so that each format's rules are stated once.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nolt {

class ByteEscaper {
 public:
  // How a byte below 0x20 that the table does not name is written.
  enum class Control {
    keep,     // as itself
    hex,      // \x1f
    unicode,  // \u001f
  };

  struct Entry {
    char byte;
    std::string_view replacement;  // not empty
  };

  constexpr ByteEscaper(std::initializer_list<Entry> entries, Control control) : control_(control) {
    for (const Entry& e : entries) table_[static_cast<unsigned char>(e.byte)] = e.replacement;
  }

  void append(std::string& out, std::string_view s) const;
  std::string operator()(std::string_view s) const;

 private:
  std::array<std::string_view, 256> table_{};
  Control control_;
};

namespace escapers {

// A JSON string's body that may stand inside an HTML <script> element: "<" as \u003c, so that
// no "</script>" or "<!--" can end the element.
inline constexpr ByteEscaper json_in_html{{{'"', "\\\""},
                                           {'\\', "\\\\"},
                                           {'\b', "\\b"},
                                           {'\t', "\\t"},
                                           {'\n', "\\n"},
                                           {'\f', "\\f"},
                                           {'\r', "\\r"},
                                           {'<', "\\u003c"}},
                                          ByteEscaper::Control::unicode};

// A quoted value of a log line.
inline constexpr ByteEscaper log_value{
    {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}},
    ByteEscaper::Control::hex};

// A label value of the metrics text exposition, and its HELP text, which keeps quotes.
inline constexpr ByteEscaper metrics_label_value{{{'\\', "\\\\"}, {'\n', "\\n"}, {'"', "\\\""}},
                                                 ByteEscaper::Control::keep};
inline constexpr ByteEscaper metrics_help{{{'\\', "\\\\"}, {'\n', "\\n"}},
                                          ByteEscaper::Control::keep};

// XML text and attribute values.
inline constexpr ByteEscaper xml{
    {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}},
    ByteEscaper::Control::keep};

// A double-quoted string in which only the quote and the backslash are backslashed (a
// PostgreSQL array element, a string shown in a JSON reader's message).
inline constexpr ByteEscaper backslash_quote{{{'"', "\\\""}, {'\\', "\\\\"}},
                                             ByteEscaper::Control::keep};

}  // namespace escapers
}  // namespace nolt
