// Tokens of the ClickHouse SQL dialect, read on demand so that an INSERT's data after
// "FORMAT <name>" is never tokenized.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace clickhouse_standin {

enum class Tok {
  end,
  ident,         // bare identifier or keyword
  quoted_ident,  // `x` or "x", decoded
  string,        // 'x', decoded
  number,        // as written
  op,            // punctuation and operators
  param,         // {name:Type}, text is "name:Type"
};

struct Token {
  Tok kind = Tok::end;
  std::string text;
  size_t pos = 0;  // offset of the first byte
  size_t end = 0;  // offset after the last byte
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  const Token& peek(size_t ahead = 0);
  Token next();
  std::string_view text() const { return text_; }

 private:
  Token scan();
  void skip_space_and_comments();
  Token scan_quoted(char quote);

  std::string_view text_;
  size_t at_ = 0;
  std::deque<Token> ahead_;
};

// Decodes the escapes of a quoted literal body (the text between the quotes).
std::string decode_escapes(std::string_view body, char quote);
// Backslash-escapes a backslash, the control characters \t \n \r \0 \b \f and, when given,
// a quote character, as ClickHouse writes string literals and TabSeparated fields.
std::string escape_backslashed(std::string_view s, char quote = 0);
// The literal as ClickHouse writes it: 'it\'s' with backslash escapes.
std::string quote_string(std::string_view s);
// `name` when the name needs quoting, else the name itself.
std::string quote_identifier_if_needed(std::string_view name);

}  // namespace clickhouse_standin
