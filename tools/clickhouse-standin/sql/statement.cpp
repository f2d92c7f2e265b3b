/*
 * Splits a statement into the pieces of a Plan and later joins them into the text the engine runs,
 * with the request's settings, parameters and data file put in. plan_statement() looks at the
 * first token and hands over to plan_insert() or plan_other(); nullopt from it means that more
 * text is needed, which happens only while `complete` is false. Text the lexer cannot read becomes
 * a plan that passes it through whole, while refusals leave as SqlError. engine_statement() then
 * writes head, data file, format, settings and tail in that order, so each planner must cut the
 * text to fit it.
 */
#include "tools/clickhouse-standin/sql/statement.h"

#include <algorithm>
#include <cctype>

#include "tools/clickhouse-standin/sql/error.h"
#include "tools/clickhouse-standin/sql/lexer.h"

namespace clickhouse_standin {
namespace {

// `word` must be given in upper case; the token may be in either. A quoted identifier never
// matches, so `format` in backticks is not taken for the keyword.
bool is_word(const Token& t, std::string_view word) {
  if (t.kind != Tok::ident || t.text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(t.text[i])) != word[i]) return false;
  return true;
}

bool is_op(const Token& t, std::string_view op) {
  return t.kind == Tok::op && t.text == op;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

struct Lexed {
  Token token;
  int depth = 0;  // parentheses and brackets around the token
};

// Every token of `text` with its depth; nullopt when the lexer cannot read it.
std::optional<std::vector<Lexed>> lex_all(std::string_view text) {
  std::vector<Lexed> out;
  int depth = 0;
  try {
    Lexer lx(text);
    for (Token t = lx.next(); t.kind != Tok::end; t = lx.next()) {
      // A closing bracket drops the depth before it is stored and an opening one raises it after,
      // so both carry the outer depth: "(a)" gives 0, 1, 0. The floor of 0 keeps a stray ")" from
      // hiding later clauses.
      if (is_op(t, ")") || is_op(t, "]")) depth = std::max(0, depth - 1);
      int at = depth;
      if (is_op(t, "(") || is_op(t, "[")) ++depth;
      out.push_back({std::move(t), at});
    }
  } catch (const SqlError&) {
    return std::nullopt;
  }
  return out;
}

std::string kind_of(const Token& first) {
  if (is_op(first, "(") || is_word(first, "WITH")) return "Select";
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"DESC", "Describe"}, {"TRUNCATE", "Drop"},   {"DETACH", "Drop"},
      {"ATTACH", "Create"}, {"EXCHANGE", "Rename"}, {"UNDROP", "Undrop"}};
  for (const auto& [word, kind] : kAliases)
    if (is_word(first, word)) return std::string(kind);
  // Words without an alias name their own kind with a capital first letter: "OPTIMIZE" gives
  // "Optimize".
  if (first.kind != Tok::ident || first.text.empty()) return "Unknown";
  std::string kind;
  for (char c : first.text) kind += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  return kind;
}

// Judged by the first token alone; a word not listed counts as writing.
bool reads_only(const Token& first) {
  static constexpr std::string_view kReading[] = {"SELECT", "WITH",    "SHOW", "DESCRIBE",
                                                  "DESC",   "EXISTS",  "EXPLAIN", "SET",
                                                  "USE",    "CHECK"};
  if (is_op(first, "(")) return true;
  return std::any_of(std::begin(kReading), std::end(kReading),
                     [&](std::string_view w) { return is_word(first, w); });
}

// A statement whose outline cannot be read: the engine gets it as it came.
Plan as_it_came(std::string_view text, std::string_view default_format) {
  // With settings refused and head equal to the text, engine_statement() adds no clause from the
  // request; only parameters may still be replaced.
  Plan p;
  p.kind = "Unknown";
  p.text = std::string(text);
  p.head = p.text;
  p.format = std::string(default_format);
  p.settings_allowed = false;
  return p;
}

// The end of the statement: before a trailing ";", which may be followed by nothing else.
size_t statement_end(std::string_view text, std::vector<Lexed>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!is_op(tokens[i].token, ";") || tokens[i].depth != 0) continue;
    // Comments are not tokens, so one may follow the ";". In "SELECT 1; SELECT 2" the ";" is at
    // offset 8 and is reported as position 9.
    if (i + 1 < tokens.size())
      raise(code::SYNTAX_ERROR,
            "Syntax error (Multi-statements are not allowed): failed at position {} (end of "
            "query): {}",
            tokens[i].token.pos + 1, text.substr(tokens[i].token.pos, 64));
    size_t end = tokens[i].token.pos;
    // The ";" leaves the token list too, so that callers see the statement's real last token.
    tokens.resize(i);
    return end;
  }
  return text.size();
}

void refuse_outfile(const std::vector<Lexed>& tokens) {
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i].depth == 0 && is_word(tokens[i].token, "INTO") &&
        is_word(tokens[i + 1].token, "OUTFILE"))
      raise(code::INTO_OUTFILE_NOT_ALLOWED, "INTO OUTFILE is not allowed");
}

// Whether a statement may end with this token (an operator or a keyword that needs more does not).
bool can_end(const Token& last) {
  if (last.kind == Tok::op) return last.text == ")" || last.text == "]";
  if (last.kind != Tok::ident) return true;
  // END is not listed because it completes a CASE.
  static constexpr std::string_view kContinue[] = {
      "AS",    "AND",   "OR",      "NOT",      "FROM",   "WHERE",  "PREWHERE", "SELECT", "BY",
      "ON",    "JOIN",  "USING",   "SETTINGS", "FORMAT", "WITH",   "UNION",    "ALL",    "IN",
      "LIKE",  "ILIKE", "BETWEEN", "IS",       "CASE",   "WHEN",   "THEN",     "ELSE",   "LIMIT",
      "OFFSET", "HAVING", "INTO",  "TABLE",    "VALUES", "DISTINCT", "EXCEPT", "INTERSECT"};
  return std::none_of(std::begin(kContinue), std::end(kContinue),
                      [&](std::string_view w) { return is_word(last, w); });
}

// Where an INSERT's inline data begins after its format name: past blanks and one line end.
size_t data_start(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\f')) ++at;
  // Only one line end is skipped; a second one already belongs to the data.
  if (text.substr(at, 2) == "\r\n") return at + 2;
  if (at < text.size() && text[at] == '\n') return at + 1;
  return at;
}

// Reads tokens up to the first VALUES, FORMAT, SELECT or WITH outside parentheses and stops there,
// so inline data never reaches the lexer. With `complete` false, nullopt asks for a retry with
// more text.
std::optional<Plan> plan_insert(std::string_view text, bool complete) {
  Plan p;
  p.kind = "Insert";
  std::optional<Token> own;  // the statement's SETTINGS keyword
  int depth = 0;
  // Only the lexer's failures make the outline unreadable; the refusals below are answers.
  struct Unreadable {};
  Lexer lx(text);
  auto next = [&] {
    try {
      return lx.next();
    } catch (const SqlError&) {
      throw Unreadable{};
    }
  };
  auto peek = [&]() -> const Token& {
    try {
      return lx.peek();
    } catch (const SqlError&) {
      throw Unreadable{};
    }
  };
  try {
    for (;;) {
      Token t = next();
      if (t.kind == Tok::end) break;
      if (is_op(t, ")")) --depth;
      if (is_op(t, "(")) ++depth;
      // Words inside parentheses are skipped, so a column list such as (format, values) does not
      // end the head.
      if (depth != 0 || t.kind != Tok::ident) continue;
      if (is_word(t, "SETTINGS") && !own) {
        own = t;
        continue;
      }
      size_t clause_end = t.pos;
      if (is_word(t, "FROM") && is_word(peek(), "INFILE"))
        raise(code::UNKNOWN_TYPE_OF_QUERY, "Query has infile and was send directly to server");
      if (is_word(t, "VALUES")) {
        if (!complete && t.end >= text.size()) return std::nullopt;  // VALUES may go on
        p.input_format = "Values";
        p.data_offset = t.end;
      } else if (is_word(t, "FORMAT")) {
        Token name = next();
        // Without a usable name the loop is left, and the statement goes to the engine as it came.
        if (name.kind != Tok::ident && name.kind != Tok::quoted_ident) break;
        // The name may go on in the part not read yet.
        if (!complete && name.end >= text.size()) return std::nullopt;
        p.input_format = name.text;
        p.data_offset = data_start(text, name.end);
        // Blanks up to the end, or a carriage return last, may go on in the part not read yet.
        const size_t at = *p.data_offset;
        // In "INSERT INTO t FORMAT CSV\n" the name ends at 24 and the data starts at 25, the end
        // of the text. The line end at 24 settles that offset, so the plan is made although no
        // data has arrived.
        const bool past_line_end = at > name.end && text[at - 1] == '\n';
        if (!complete && !past_line_end && (at >= text.size() || text.substr(at) == "\r"))
          return std::nullopt;
      } else if (is_word(t, "SELECT") || is_word(t, "WITH")) {
        // The query itself becomes the tail, so all of it is needed.
        if (!complete) return std::nullopt;
        auto rest = lex_all(text.substr(t.pos));
        if (!rest) break;
        // These tokens were read from t.pos on, so their offsets are relative to it.
        size_t end = t.pos + statement_end(text.substr(t.pos), *rest);
        refuse_outfile(*rest);
        p.tail = "\n" + std::string(text.substr(t.pos, end - t.pos));
        p.text = std::string(text.substr(0, end));
      } else {
        continue;
      }
      // "INSERT INTO t SETTINGS a = 1 VALUES (1)" gives the head "INSERT INTO t", the own settings
      // "a = 1" and the tail "\nFORMAT Values". Cutting the clause out lets engine_statement()
      // merge it with the request's settings and place the list before the format or the SELECT.
      size_t head_end = own ? own->pos : clause_end;
      p.head = std::string(trim_right(text.substr(0, head_end)));
      if (own) p.own_settings = std::string(trim(text.substr(own->end, clause_end - own->end)));
      if (p.data_offset) {
        p.text = std::string(trim_right(text.substr(0, *p.data_offset)));
        p.tail = "\nFORMAT " + p.input_format;
      }
      p.format = "TabSeparated";
      return p;
    }
  } catch (const Unreadable&) {
    // A cut inside a string or comment also fails in the lexer, so the text is judged only once it
    // is whole.
    if (!complete) return std::nullopt;
    return as_it_came(text, "TabSeparated");
  }
  if (!complete) return std::nullopt;
  // No data, no SELECT: nothing to insert, so nothing to place; the engine says what is wrong.
  Plan q = as_it_came(text, "TabSeparated");
  q.kind = "Insert";
  return q;
}

Plan plan_other(std::string_view text, std::string_view default_format) {
  auto lexed = lex_all(text);
  if (!lexed) return as_it_came(text, default_format);
  std::vector<Lexed>& tokens = *lexed;
  if (tokens.empty()) raise(code::SYNTAX_ERROR, "Empty query");
  size_t end = statement_end(text, tokens);
  // A lone ";" passes the first check, but statement_end() then leaves no tokens, and tokens[0]
  // below needs one.
  if (tokens.empty()) raise(code::SYNTAX_ERROR, "Empty query");
  refuse_outfile(tokens);
  std::string_view stmt = text.substr(0, end);

  Plan p;
  const Token& first = tokens[0].token;
  p.kind = kind_of(first);
  p.text = std::string(trim_right(stmt));
  p.read_only = reads_only(first);
  p.format = std::string(default_format);
  // True only when the words are the entire statement; a further token makes it false.
  auto words_are = [&](std::initializer_list<std::string_view> words) {
    size_t i = 0;
    for (std::string_view w : words)
      if (i >= tokens.size() || !is_word(tokens[i++].token, w)) return false;
    return i == tokens.size();
  };

  if (is_word(first, "SYSTEM")) {
    if (words_are({"SYSTEM", "FLUSH", "ASYNC", "INSERT", "QUEUE"}))
      p.route = Plan::Route::flush_async;
    else if (words_are({"SYSTEM", "SHUTDOWN"}))
      p.route = Plan::Route::shutdown;
    p.head = p.text;
    p.settings_allowed = false;
    return p;
  }
  if (is_word(first, "USE")) {
    p.route = Plan::Route::empty;
    return p;
  }
  if (is_word(first, "SET")) {
    // Outside a session SET lasts for its own request only: the engine checks the settings.
    p.head = "SELECT 0\nFORMAT Null";
    // "SET a = 1" is sent as "SELECT 0", "FORMAT Null" and "SETTINGS a = 1".
    p.own_settings = std::string(trim(stmt.substr(first.end)));
    return p;
  }

  // The statement's own trailing SETTINGS clause: after FORMAT, or (DELETE, which takes no
  // FORMAT, and an ALTER that ends in one) at the end.
  std::optional<size_t> settings_at;
  std::optional<size_t> format_at;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const Token& t = tokens[i].token;
    if (tokens[i].depth != 0 || !is_word(t, "FORMAT")) continue;
    const Token& name = tokens[i + 1].token;
    if (name.kind != Tok::ident && name.kind != Tok::quoted_ident) continue;
    // FORMAT counts only as the last clause or right before SETTINGS, which tells it from a column
    // of that name. "SELECT 1 FORMAT JSON SETTINGS a = 2" has FORMAT at token 2 and SETTINGS at
    // token 4.
    bool last = i + 2 == tokens.size() || is_word(tokens[i + 2].token, "SETTINGS");
    if (!last) continue;
    format_at = i;
    p.format = name.text;
    if (i + 2 < tokens.size()) settings_at = i + 2;
  }
  bool deletes = is_word(first, "DELETE");
  bool alters = is_word(first, "ALTER");
  if (deletes || alters) {
    for (size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i].depth == 0 && is_word(tokens[i].token, "SETTINGS")) settings_at = i;
  }
  // Here the settings list can go straight to the end, with no FORMAT before it. An ALTER
  // qualifies only if it already has such a clause.
  bool settings_last = deletes || (alters && settings_at);
  // In other statements a SETTINGS clause with no FORMAT before it is not looked for and stays in
  // the head.
  if (settings_at) {
    const Token& kw = tokens[*settings_at].token;
    p.head = std::string(trim_right(stmt.substr(0, kw.pos)));
    p.own_settings = std::string(trim(stmt.substr(kw.end)));
  } else {
    p.head = p.text;
  }
  // Settings can follow only a FORMAT clause, which an unfinished statement must not get: its
  // error would be about the clause, not about what is missing.
  p.needs_format = !format_at && !settings_last && can_end(tokens.back().token);
  // "SELECT 1 +" ends in an operator, so it gets neither a format nor settings; "SELECT 1 FORMAT
  // CSV" needs no format but still takes settings.
  if (!format_at && !settings_last && !p.needs_format) p.settings_allowed = false;
  return p;
}

// Names enter the SETTINGS list unquoted, unlike values, so a blank or comma in one would change
// the statement. An empty name is refused too.
void check_setting_name(std::string_view name) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) raise(code::UNKNOWN_SETTING, "Unknown setting '{}'", name);
}

// Replaces each {name:Type} placeholder by its value cast to the type, as the server substitutes
// query parameters: the value is read with the escapes of the text formats.
std::string substitute(std::string_view sql, const QueryParameters& params) {
  if (sql.find('{') == std::string_view::npos) return std::string(sql);
  auto tokens = lex_all(sql);
  if (!tokens) return std::string(sql);
  std::string out;
  size_t at = 0;
  for (const Lexed& l : *tokens) {
    // Working on tokens leaves braces inside string literals and comments alone.
    if (l.token.kind != Tok::param) continue;
    size_t colon = l.token.text.find(':');
    if (colon == std::string::npos) continue;
    std::string name(trim(std::string_view(l.token.text).substr(0, colon)));
    std::string type(trim(std::string_view(l.token.text).substr(colon + 1)));
    auto v = params.find(name);
    if (v == params.end())
      raise(code::UNKNOWN_QUERY_PARAMETER, "Substitution `{}` is not set", name);
    out.append(sql.substr(at, l.token.pos - at));
    // With id set to 7, {id:UInt32} becomes _CAST('7', 'UInt32'). Decoding first and quoting again
    // turns a typed \t into a real tab and then into a valid escape; quoting alone would double
    // its backslash.
    out += "_CAST(" + quote_string(decode_escapes(v->second, 0)) + ", " + quote_string(type) + ")";
    at = l.token.end;
  }
  out.append(sql.substr(at));
  return out;
}

}  // namespace

std::optional<Plan> plan_statement(std::string_view text, bool complete,
                                   std::string_view default_format) {
  if (default_format.empty()) default_format = "TabSeparated";
  std::optional<Token> first;
  try {
    Lexer lx(text);
    first = lx.peek();
  } catch (const SqlError&) {
    if (!complete) return std::nullopt;
    return as_it_came(text, default_format);
  }
  if (is_word(*first, "INSERT")) return plan_insert(text, complete);
  // Only an INSERT can be planned from a part of its text, so that its data need not be read
  // first.
  if (!complete) return std::nullopt;
  return plan_other(text, default_format);
}

std::string engine_statement(const Plan& plan, const Settings& settings,
                             const QueryParameters& params, std::string_view infile) {
  std::string out = substitute(plan.head, params);
  // The file takes the place of the inline data; the tail names its format.
  if (plan.data_offset) out += "\nFROM INFILE " + quote_string(infile);
  std::string list;
  if (plan.settings_allowed) {
    for (const auto& [name, value] : settings) {
      check_setting_name(name);
      if (!list.empty()) list += ", ";
      list += name + " = " + quote_string(value);
    }
  }
  // The format is written only to carry the request's settings. Without them the statement goes
  // out with no added FORMAT.
  if (plan.needs_format && !list.empty()) out += "\nFORMAT " + plan.format;
  // The statement's own settings follow the request's, and placeholders are replaced in them; in
  // the request's values a placeholder stays literal text.
  if (!plan.own_settings.empty())
    list += (list.empty() ? "" : ", ") + substitute(plan.own_settings, params);
  if (!list.empty()) out += "\nSETTINGS " + list;
  out += substitute(plan.tail, params);
  return out;
}

}  // namespace clickhouse_standin
