/*
 * Turns SQL text into tokens one at a time and converts between quoted literals and the bytes they
 * stand for. One position moves forward through the text; next() hands out the tokens peek() has
 * queued before it scans further, so both see the same sequence. scan() skips blanks and comments,
 * picks the token kind by the first character and raises SYNTAX_ERROR for what it cannot read.
 * Since nothing is scanned before it is asked for, a caller can stop after a token and take the
 * rest of the text raw by that token's offsets.
 */
#include "tools/clickhouse-standin/sql/lexer.h"

#include <cctype>

#include "tools/clickhouse-standin/sql/error.h"

namespace clickhouse_standin {
namespace {

bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Queues tokens until index `ahead` exists; past the end of the text the queue is filled with
// Tok::end. The reference stays valid until next() removes that token.
const Token& Lexer::peek(size_t ahead) {
  while (ahead_.size() <= ahead) ahead_.push_back(scan());
  return ahead_[ahead];
}

Token Lexer::next() {
  if (ahead_.empty()) return scan();
  Token t = std::move(ahead_.front());
  ahead_.pop_front();
  return t;
}

void Lexer::skip_space_and_comments() {
  for (;;) {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (text_.substr(at_, 2) == "--") {
      while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      continue;
    }
    if (text_.substr(at_, 2) == "/*") {
      size_t close = text_.find("*/", at_ + 2);
      if (close == std::string_view::npos)
        raise(code::SYNTAX_ERROR, "Syntax error: failed at position {}: unterminated comment",
              at_ + 1);
      at_ = close + 2;
      continue;
    }
    return;
  }
}

Token Lexer::scan() {
  skip_space_and_comments();
  Token t;
  t.pos = at_;
  if (at_ >= text_.size()) {
    t.end = at_;
    return t;
  }
  char c = text_[at_];
  if (ident_start(c)) {
    size_t b = at_;
    while (at_ < text_.size() && ident_char(text_[at_])) ++at_;
    t.kind = Tok::ident;
    t.text = std::string(text_.substr(b, at_ - b));
  } else if (std::isdigit(static_cast<unsigned char>(c)) ||
             (c == '.' && at_ + 1 < text_.size() &&
              std::isdigit(static_cast<unsigned char>(text_[at_ + 1])))) {
    size_t b = at_;
    if (text_.substr(at_, 2) == "0x" || text_.substr(at_, 2) == "0X") {
      at_ += 2;
      while (at_ < text_.size() && hex_digit(text_[at_]) >= 0) ++at_;
    } else {
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
      if (at_ < text_.size() && text_[at_] == '.') {
        ++at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
      }
      if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        // The exponent is taken only when a digit follows: "2e-3" is one number, while in "2e" the
        // position stays on the "e" and the check below refuses it.
        size_t e = at_ + 1;
        if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) ++e;
        if (e < text_.size() && std::isdigit(static_cast<unsigned char>(text_[e]))) {
          at_ = e;
          while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        }
      }
    }
    // A letter or underscore right after the number makes "12ab" an error instead of the number 12
    // and an identifier.
    if (at_ < text_.size() && ident_char(text_[at_]))
      raise(code::SYNTAX_ERROR, "Syntax error: failed at position {} ('{}'): bad number", b + 1,
            text_.substr(b, at_ + 1 - b));
    t.kind = Tok::number;
    t.text = std::string(text_.substr(b, at_ - b));
  } else if (c == '\'' || c == '`' || c == '"') {
    t = scan_quoted(c);
  } else if (c == '{') {
    // The placeholder runs to the first "}"; its text is kept untrimmed and is not checked for a
    // name or a type.
    size_t close = text_.find('}', at_);
    if (close == std::string_view::npos)
      raise(code::SYNTAX_ERROR, "Syntax error: failed at position {}: unterminated parameter",
            at_ + 1);
    t.kind = Tok::param;
    t.text = std::string(text_.substr(at_ + 1, close - at_ - 1));
    at_ = close + 1;
  } else {
    // Pairs are tried first, or "<=" would come out as "<" and "=". A lone "!" or "|" is in
    // neither table and is refused.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<>", "<=", ">=", "||", "->", "::"};
    t.kind = Tok::op;
    for (std::string_view two : kTwo) {
      if (text_.substr(at_, 2) == two) {
        t.text = std::string(two);
        at_ += 2;
        t.end = at_;
        return t;
      }
    }
    static constexpr std::string_view kOne = "(),.;+-*/%=<>?:[]";
    if (kOne.find(c) == std::string_view::npos)
      raise(code::SYNTAX_ERROR, "Syntax error: failed at position {} ('{}'): unexpected character",
            at_ + 1, std::string_view(&text_[at_], 1));
    t.text = std::string(1, c);
    ++at_;
  }
  t.end = at_;
  return t;
}

Token Lexer::scan_quoted(char quote) {
  Token t;
  t.pos = at_;
  size_t b = ++at_;
  for (;;) {
    // An escape can move at_ one past the end, when the text ends in a backslash, hence >= and not
    // ==.
    if (at_ >= text_.size())
      raise(code::SYNTAX_ERROR, "Syntax error: failed at position {}: unterminated quoted {}",
            t.pos + 1, quote == '\'' ? "string" : "identifier");
    char c = text_[at_];
    if (c == '\\') {
      at_ += 2;
      continue;
    }
    if (c == quote) {
      if (at_ + 1 < text_.size() && text_[at_ + 1] == quote) {  // doubled quote
        at_ += 2;
        continue;
      }
      break;
    }
    ++at_;
  }
  std::string_view body = text_.substr(b, at_ - b);
  ++at_;
  t.kind = quote == '\'' ? Tok::string : Tok::quoted_ident;
  t.text = decode_escapes(body, quote);
  t.end = at_;
  return t;
}

std::string decode_escapes(std::string_view body, char quote) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // The body of 'it''s' arrives with both inner quotes and leaves with one.
    if (c == quote && i + 1 < body.size() && body[i + 1] == quote) {
      out += quote;
      ++i;
      continue;
    }
    // A backslash as the last byte has nothing to escape and is kept.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'a':
        out += '\a';
        break;
      case 'v':
        out += '\v';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
      case '\'':
      case '"':
      case '`':
      case '/':
      case '?':
        out += e;
        break;
      case 'x': {
        // Two hex digits are required: "\x41" gives 4 * 16 + 1 = 65, an "A". With fewer, "\x" is
        // kept and the loop goes on with the character after it.
        int hi = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
        int lo = i + 2 < body.size() ? hex_digit(body[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          out += "\\x";
          break;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        // Unknown escapes keep their backslash, so that regular expressions survive.
        out += '\\';
        out += e;
    }
  }
  return out;
}

// Not a ByteEscaper: the stand-in's SQL reader links none of nolt's libraries.
std::string escape_backslashed(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // With quote 0 both kinds of quote pass unchanged.
        if (quote && c == quote) out += '\\';
        out += c;
    }
  }
  return out;
}

std::string quote_string(std::string_view s) {
  return "'" + escape_backslashed(s, '\'') + "'";
}

std::string quote_identifier_if_needed(std::string_view name) {
  // A keyword such as select counts as plain and stays bare; an empty name does not and becomes a
  // pair of backticks.
  bool plain = !name.empty() && ident_start(name[0]);
  for (char c : name) plain = plain && ident_char(c);
  if (plain) return std::string(name);
  std::string out = "`";
  for (char c : name) {
    // The backslash is escaped too, because scan_quoted() reads one as the start of an escape.
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "`";
}

}  // namespace clickhouse_standin
