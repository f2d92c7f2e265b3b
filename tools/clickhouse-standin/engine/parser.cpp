#include "tools/clickhouse-standin/engine/parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/lexer.h"

namespace clickhouse_standin {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Words that end an expression or a list where a bare word could otherwise be read as a name.
bool is_clause_keyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "FROM",   "WHERE",  "PREWHERE", "GROUP",     "ORDER",   "LIMIT",   "SETTINGS", "FORMAT",
      "UNION",  "HAVING", "FINAL",    "AS",        "INNER",   "JOIN",    "LEFT",     "ON",
      "OFFSET", "SELECT", "WITH",     "ASC",       "DESC",    "THEN",    "ELSE",     "END",
      "WHEN",   "AND",    "OR",       "NOT",       "IN",      "IS",      "LIKE",     "BETWEEN",
      "TO",     "AFTER",  "FIRST",    "DEFAULT",   "CODEC",   "COMMENT", "TYPE",     "GRANULARITY",
      "NULLS",  "VALUES", "ENGINE",   "PARTITION", "PRIMARY", "BY"};
  for (auto k : kWords)
    if (iequals(w, k)) return true;
  return false;
}

// Words that cannot start an operand; any other word there is a column name.
bool ends_operand(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "FROM",  "WHERE",    "PREWHERE", "GROUP", "ORDER", "LIMIT", "HAVING",
      "UNION", "SETTINGS", "FORMAT",   "AS",    "THEN",  "ELSE",  "END",
      "WHEN",  "AND",      "OR",       "ON",    "JOIN",  "INNER", "SELECT"};
  for (auto k : kWords)
    if (iequals(w, k)) return true;
  return false;
}

ExprPtr make_function(std::string name, std::vector<ExprPtr> args, size_t pos,
                      bool is_operator = false) {
  auto e = std::make_shared<Expr>();
  e->kind = Expr::Kind::function;
  e->name = std::move(name);
  e->args = std::move(args);
  e->pos = pos;
  e->is_operator = is_operator;
  return e;
}

ExprPtr make_literal(Literal lit, size_t pos) {
  auto e = std::make_shared<Expr>();
  e->kind = Expr::Kind::literal;
  e->lit = std::move(lit);
  e->pos = pos;
  return e;
}

Literal float_literal(double f, std::string text) {
  Literal l;
  l.kind = Literal::Kind::floating;
  l.f = f;
  l.text = std::move(text);
  return l;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text), text_(text) {}

  Statement statement();
  ExprPtr expression_only() {
    ExprPtr e = expr();
    expect_end();
    return e;
  }
  Type type_only() {
    Type t = type();
    expect_end();
    return t;
  }
  std::vector<std::vector<ExprPtr>> values_only() {
    auto rows = values_rows();
    expect_end();
    return rows;
  }

 private:
  // ---- token helpers
  const Token& peek(size_t k = 0) { return lex_.peek(k); }
  bool is_word(const Token& t, std::string_view w) {
    return t.kind == Tok::ident && iequals(t.text, w);
  }
  bool peek_word(std::string_view w, size_t k = 0) { return is_word(peek(k), w); }
  bool peek_op(std::string_view op, size_t k = 0) {
    return peek(k).kind == Tok::op && peek(k).text == op;
  }
  bool accept_word(std::string_view w) {
    if (!peek_word(w)) return false;
    lex_.next();
    return true;
  }
  bool accept_op(std::string_view op) {
    if (!peek_op(op)) return false;
    lex_.next();
    return true;
  }
  [[noreturn]] void fail(std::string_view expected) {
    const Token& t = peek();
    if (t.kind == Tok::end)
      raise(code::SYNTAX_ERROR, "Syntax error: failed at position {} (end of query): Expected {}",
            t.pos + 1, expected);
    raise(code::SYNTAX_ERROR, "Syntax error: failed at position {} ('{}'): {}. Expected {}",
          t.pos + 1, std::string_view(text_).substr(t.pos, t.end - t.pos),
          std::string_view(text_).substr(t.pos, 40), expected);
  }
  void expect_word(std::string_view w) {
    if (!accept_word(w)) fail(w);
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail(fmt::format("'{}'", op));
  }
  void expect_end() {
    accept_op(";");
    if (peek().kind != Tok::end) fail("end of query");
  }
  std::string identifier(std::string_view what = "identifier") {
    const Token& t = peek();
    if (t.kind == Tok::quoted_ident || (t.kind == Tok::ident && !is_clause_keyword(t.text)))
      return lex_.next().text;
    fail(what);
  }
  // A name that may be a keyword (column names such as `table`, `partition`).
  std::string any_identifier() {
    const Token& t = peek();
    if (t.kind == Tok::quoted_ident || t.kind == Tok::ident) return lex_.next().text;
    fail("identifier");
  }
  QualifiedName qualified_name() {
    QualifiedName q;
    q.name = any_identifier();
    if (accept_op(".")) {
      q.database = std::move(q.name);
      q.name = any_identifier();
    }
    return q;
  }
  uint64_t unsigned_number() {
    const Token& t = peek();
    if (t.kind != Tok::number) fail("number");
    uint64_t v = 0;
    auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) fail("unsigned integer");
    lex_.next();
    return v;
  }
  std::string string_literal() {
    if (peek().kind != Tok::string) fail("string literal");
    return lex_.next().text;
  }

  // ---- statements
  std::shared_ptr<SelectUnion> select_union();
  SelectCore select_core();
  bool at_select_start() {
    return peek_word("SELECT") || peek_word("WITH") ||
           (peek_op("(") && (peek_word("SELECT", 1) || peek_word("WITH", 1)));
  }
  TableExpr table_expr();
  std::vector<SettingItem> settings_list();
  Statement create();
  CreateTable create_table(bool if_not_exists);
  CreateView create_view(bool if_not_exists);
  ColumnDecl column_decl(bool type_optional);
  IndexDecl index_decl();
  std::string codec();
  Alter alter();
  AlterCommand alter_command();
  Insert insert();
  std::vector<std::vector<ExprPtr>> values_rows();

  // ---- expressions
  ExprPtr expr() { return or_expr(); }
  ExprPtr or_expr();
  ExprPtr and_expr();
  ExprPtr not_expr();
  ExprPtr comparison();
  ExprPtr concat_expr();
  ExprPtr additive();
  ExprPtr multiplicative();
  ExprPtr unary();
  ExprPtr primary();
  ExprPtr number_literal(const Token& t);
  std::vector<ExprPtr> expr_list_until_close();
  Type type();

  Lexer lex_;
  std::string text_;
};

// ------------------------------------------------------------------ statements

Statement Parser::statement() {
  Statement st;
  size_t start = peek().pos;
  size_t stop = std::string::npos;
  if (at_select_start()) {
    st.body = select_union();
  } else if (peek_word("INSERT")) {
    Insert ins = insert();
    if (!ins.format.empty() && ins.values.empty()) stop = ins.data_offset;
    st.body = std::move(ins);
  } else if (peek_word("CREATE")) {
    return create();
  } else if (accept_word("ALTER")) {
    st.body = alter();
  } else if (accept_word("RENAME")) {
    expect_word("TABLE");
    Rename r;
    do {
      QualifiedName from = qualified_name();
      expect_word("TO");
      r.pairs.emplace_back(from, qualified_name());
    } while (accept_op(","));
    st.body = std::move(r);
  } else if (accept_word("DROP")) {
    Drop d;
    if (accept_word("TABLE"))
      d.what = Drop::What::table;
    else if (accept_word("DATABASE"))
      d.what = Drop::What::database;
    else if (accept_word("VIEW"))
      d.what = Drop::What::view;
    else
      fail("TABLE, DATABASE or VIEW");
    if (accept_word("IF")) {
      expect_word("EXISTS");
      d.if_exists = true;
    }
    if (d.what == Drop::What::database)
      d.name.name = any_identifier();
    else
      d.name = qualified_name();
    accept_word("SYNC");
    st.body = std::move(d);
  } else if (accept_word("TRUNCATE")) {
    Truncate t;
    accept_word("TABLE");
    if (accept_word("IF")) {
      expect_word("EXISTS");
      t.if_exists = true;
    }
    t.name = qualified_name();
    st.body = std::move(t);
  } else if (accept_word("OPTIMIZE")) {
    expect_word("TABLE");
    Optimize o;
    o.name = qualified_name();
    o.final = accept_word("FINAL");
    if (peek_word("DEDUPLICATE") || peek_word("PARTITION"))
      raise(code::NOT_IMPLEMENTED, "OPTIMIZE {} is not supported by the stand-in", peek().text);
    st.body = std::move(o);
  } else if (accept_word("SYSTEM")) {
    SystemCommand s;
    if (accept_word("FLUSH")) {
      if (accept_word("LOGS")) {
        s.kind = SystemCommand::Kind::flush_logs;
      } else {
        expect_word("ASYNC");
        expect_word("INSERT");
        expect_word("QUEUE");
        s.kind = SystemCommand::Kind::flush_async_insert_queue;
      }
    } else if (accept_word("SHUTDOWN")) {
      s.kind = SystemCommand::Kind::shutdown;
    } else {
      fail("FLUSH ASYNC INSERT QUEUE, FLUSH LOGS or SHUTDOWN");
    }
    st.body = std::move(s);
  } else {
    fail("one of SELECT, WITH, INSERT, CREATE, ALTER, RENAME, DROP, TRUNCATE, OPTIMIZE, SYSTEM");
  }
  if (stop == std::string::npos) {
    // Trailing clauses of every statement but a data-carrying INSERT.
    for (;;) {
      if (accept_word("SETTINGS")) {
        auto more = settings_list();
        st.settings.insert(st.settings.end(), more.begin(), more.end());
      } else if (peek_word("FORMAT") &&
                 std::holds_alternative<std::shared_ptr<SelectUnion>>(st.body)) {
        lex_.next();
        st.format = any_identifier();
      } else {
        break;
      }
    }
    size_t end = peek_op(";") ? peek().pos : peek().pos;
    expect_end();
    stop = end;
  }
  std::string_view body = std::string_view(text_).substr(start, stop - start);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
    body.remove_suffix(1);
  st.text = std::string(body);
  return st;
}

std::vector<SettingItem> Parser::settings_list() {
  std::vector<SettingItem> out;
  do {
    SettingItem s;
    s.name = any_identifier();
    expect_op("=");
    const Token& t = peek();
    if (t.kind == Tok::string || t.kind == Tok::number || t.kind == Tok::ident) {
      s.value = lex_.next().text;
    } else if (peek_op("-") && peek(1).kind == Tok::number) {
      lex_.next();
      s.value = "-" + lex_.next().text;
    } else {
      fail("setting value");
    }
    out.push_back(std::move(s));
  } while (accept_op(","));
  return out;
}

std::shared_ptr<SelectUnion> Parser::select_union() {
  auto u = std::make_shared<SelectUnion>();
  do {
    if (accept_op("(")) {
      auto inner = select_union();
      expect_op(")");
      for (auto& s : inner->selects) u->selects.push_back(std::move(s));
    } else {
      u->selects.push_back(select_core());
    }
    if (!peek_word("UNION")) break;
    lex_.next();
    if (!accept_word("ALL")) fail("ALL (only UNION ALL is supported)");
  } while (true);
  return u;
}

TableExpr Parser::table_expr() {
  TableExpr t;
  t.pos = peek().pos;
  if (accept_op("(")) {
    t.kind = TableExpr::Kind::subquery;
    t.subquery = select_union();
    expect_op(")");
  } else {
    t.table = qualified_name();
    if (peek_op("("))
      raise(code::NOT_IMPLEMENTED, "table functions are not supported by the stand-in ({})",
            t.table.name);
  }
  if (accept_word("FINAL")) t.final = true;
  if (accept_word("AS")) t.alias = identifier("alias");
  if (accept_word("FINAL")) t.final = true;
  return t;
}

SelectCore Parser::select_core() {
  SelectCore s;
  if (accept_word("WITH")) {
    do {
      ExprPtr e = expr();
      expect_word("AS");
      e->alias = identifier("alias");
      s.with.push_back(std::move(e));
    } while (accept_op(","));
  }
  expect_word("SELECT");
  s.distinct = accept_word("DISTINCT");
  do {
    ExprPtr e = expr();
    if (accept_word("AS")) {
      if (e->alias.size()) fail("expression");
      e->alias = identifier("alias");
    }
    s.items.push_back(std::move(e));
  } while (accept_op(","));
  if (accept_word("FROM")) {
    s.from = table_expr();
    for (;;) {
      bool inner = accept_word("INNER");
      if (!accept_word("JOIN")) {
        if (inner) fail("JOIN");
        if (peek_word("LEFT") || peek_word("RIGHT") || peek_word("FULL") || peek_word("CROSS") ||
            peek_word("ANY") || peek_word("ALL") || peek_word("ARRAY"))
          raise(code::NOT_IMPLEMENTED, "only INNER JOIN is supported by the stand-in");
        break;
      }
      JoinClause j;
      j.right = table_expr();
      expect_word("ON");
      j.on = expr();
      s.joins.push_back(std::move(j));
    }
  }
  if (accept_word("PREWHERE")) s.prewhere = expr();
  if (accept_word("WHERE")) s.where = expr();
  if (accept_word("GROUP")) {
    expect_word("BY");
    do s.group_by.push_back(expr());
    while (accept_op(","));
  }
  if (accept_word("HAVING")) s.having = expr();
  if (accept_word("ORDER")) {
    expect_word("BY");
    do {
      OrderItem o;
      o.expr = expr();
      if (accept_word("DESC") || accept_word("DESCENDING"))
        o.desc = true;
      else if (!accept_word("ASC"))
        accept_word("ASCENDING");
      if (accept_word("NULLS")) {
        if (accept_word("FIRST"))
          o.nulls_first = true;
        else if (accept_word("LAST"))
          o.nulls_first = false;
        else
          fail("FIRST or LAST");
      }
      s.order_by.push_back(std::move(o));
    } while (accept_op(","));
  }
  if (accept_word("LIMIT")) {
    uint64_t a = unsigned_number();
    if (accept_op(",")) {
      s.offset = a;
      s.limit = unsigned_number();
    } else {
      s.limit = a;
      if (accept_word("OFFSET")) s.offset = unsigned_number();
    }
  }
  return s;
}

Statement Parser::create() {
  expect_word("CREATE");
  Statement st;
  size_t start = peek(0).pos;
  (void)start;
  bool or_replace = false;
  if (accept_word("OR")) {
    expect_word("REPLACE");
    or_replace = true;
  }
  if (or_replace)
    raise(code::NOT_IMPLEMENTED, "CREATE OR REPLACE is not supported by the stand-in");
  auto if_not_exists = [&] {
    if (!accept_word("IF")) return false;
    expect_word("NOT");
    expect_word("EXISTS");
    return true;
  };
  if (accept_word("DATABASE")) {
    CreateDatabase d;
    d.if_not_exists = if_not_exists();
    d.name = any_identifier();
    if (accept_word("ENGINE")) {
      accept_op("=");
      d.engine = any_identifier();
      if (d.engine != "Atomic")
        raise(code::NOT_IMPLEMENTED, "database engine {} is not supported by the stand-in",
              d.engine);
    }
    st.body = std::move(d);
  } else if (accept_word("TABLE")) {
    st.body = create_table(if_not_exists());
  } else if (accept_word("MATERIALIZED")) {
    expect_word("VIEW");
    st.body = create_view(if_not_exists());
  } else if (peek_word("TEMPORARY") || peek_word("VIEW") || peek_word("DICTIONARY")) {
    raise(code::NOT_IMPLEMENTED, "CREATE {} is not supported by the stand-in", peek().text);
  } else {
    fail("DATABASE, TABLE or MATERIALIZED VIEW");
  }
  if (accept_word("SETTINGS")) st.settings = settings_list();
  size_t end = peek().pos;
  expect_end();
  std::string_view body = std::string_view(text_).substr(0, end);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
    body.remove_suffix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front())))
    body.remove_prefix(1);
  st.text = std::string(body);
  return st;
}

CreateTable Parser::create_table(bool if_not_exists) {
  CreateTable c;
  c.if_not_exists = if_not_exists;
  c.name = qualified_name();
  if (peek_word("ON")) raise(code::NOT_IMPLEMENTED, "ON CLUSTER is not supported by the stand-in");
  if (peek_word("AS"))
    raise(code::NOT_IMPLEMENTED, "CREATE TABLE AS is not supported by the stand-in");
  expect_op("(");
  do {
    if (peek_word("INDEX")) {
      lex_.next();
      c.indices.push_back(index_decl());
    } else if (peek_word("PRIMARY") || peek_word("CONSTRAINT") || peek_word("PROJECTION")) {
      raise(code::NOT_IMPLEMENTED, "{} in a column list is not supported by the stand-in",
            peek().text);
    } else {
      c.columns.push_back(column_decl(false));
    }
  } while (accept_op(","));
  expect_op(")");
  expect_word("ENGINE");
  accept_op("=");
  c.engine.name = any_identifier();
  if (accept_op("(")) {
    c.engine.has_parens = true;
    if (!accept_op(")")) c.engine.args = expr_list_until_close();
  }
  for (;;) {
    if (accept_word("PARTITION")) {
      expect_word("BY");
      c.partition_by = expr();
    } else if (accept_word("ORDER")) {
      expect_word("BY");
      c.order_by = expr();
    } else if (accept_word("PRIMARY")) {
      expect_word("KEY");
      c.primary_key = expr();
    } else if (peek_word("SETTINGS")) {
      lex_.next();
      c.table_settings = settings_list();
    } else if (accept_word("COMMENT")) {
      c.comment = string_literal();
    } else if (peek_word("TTL") || peek_word("SAMPLE")) {
      raise(code::NOT_IMPLEMENTED, "{} is not supported by the stand-in", peek().text);
    } else {
      break;
    }
  }
  return c;
}

CreateView Parser::create_view(bool if_not_exists) {
  CreateView v;
  v.if_not_exists = if_not_exists;
  v.name = qualified_name();
  if (!accept_word("TO"))
    raise(code::NOT_IMPLEMENTED, "a materialized view without TO is not supported by the stand-in");
  v.to = qualified_name();
  if (peek_op("("))
    raise(code::NOT_IMPLEMENTED, "a column list of a materialized view is not supported");
  expect_word("AS");
  if (peek_word("POPULATE"))
    raise(code::NOT_IMPLEMENTED, "POPULATE is not supported by the stand-in");
  size_t b = peek().pos;
  v.select = select_union();
  size_t e = peek().pos;
  std::string_view sel = std::string_view(text_).substr(b, e - b);
  while (!sel.empty() && std::isspace(static_cast<unsigned char>(sel.back()))) sel.remove_suffix(1);
  v.select_text = std::string(sel);
  return v;
}

std::string Parser::codec() {
  // Canonical names of the codecs ClickHouse offers, matched without regard to case.
  static constexpr std::string_view kCodecs[] = {"NONE",  "LZ4",         "LZ4HC",    "ZSTD",
                                                 "Delta", "DoubleDelta", "Gorilla",  "T64",
                                                 "FPC",   "GCD",         "ZSTD_QAT", "DEFLATE_QPL"};
  expect_op("(");
  std::string out = "CODEC(";
  bool first = true;
  do {
    std::string name = any_identifier();
    auto it = std::find_if(std::begin(kCodecs), std::end(kCodecs),
                           [&](std::string_view k) { return iequals(k, name); });
    if (it == std::end(kCodecs)) raise(code::BAD_ARGUMENTS, "Unknown codec family: {}", name);
    if (!first) out += ", ";
    first = false;
    out += *it;
    if (accept_op("(")) {
      out += "(";
      bool a = true;
      do {
        if (!a) out += ", ";
        a = false;
        if (peek().kind != Tok::number) fail("codec argument");
        out += lex_.next().text;
      } while (accept_op(","));
      expect_op(")");
      out += ")";
    }
  } while (accept_op(","));
  expect_op(")");
  return out + ")";
}

ColumnDecl Parser::column_decl(bool type_optional) {
  ColumnDecl c;
  c.name = any_identifier();
  bool has_type = !(peek_word("DEFAULT") || peek_word("CODEC") || peek_word("COMMENT") ||
                    peek_word("MATERIALIZED") || peek_word("ALIAS") || peek_word("EPHEMERAL") ||
                    peek_op(",") || peek_op(")") || peek().kind == Tok::end || peek_word("AFTER") ||
                    peek_word("FIRST") || peek_word("SETTINGS"));
  if (has_type) {
    c.type = type();
    if (accept_word("NULL")) {
      c.type->nullable = true;
    } else if (peek_word("NOT") && peek_word("NULL", 1)) {
      lex_.next();
      lex_.next();
    }
  } else if (!type_optional) {
    fail("column type");
  }
  for (;;) {
    if (accept_word("DEFAULT")) {
      c.default_kind = "DEFAULT";
      c.default_expr = expr();
    } else if (peek_word("MATERIALIZED") || peek_word("ALIAS") || peek_word("EPHEMERAL") ||
               peek_word("TTL") || peek_word("STATISTICS")) {
      raise(code::NOT_IMPLEMENTED, "{} columns are not supported by the stand-in", peek().text);
    } else if (accept_word("CODEC")) {
      c.codec = codec();
    } else if (accept_word("COMMENT")) {
      c.comment = string_literal();
    } else {
      break;
    }
  }
  return c;
}

IndexDecl Parser::index_decl() {
  IndexDecl ix;
  ix.name = identifier("index name");
  ix.expr = expr();
  expect_word("TYPE");
  ix.type = any_identifier();
  if (accept_op("(")) {
    ix.type += "(";
    bool first = true;
    if (!peek_op(")")) {
      do {
        if (!first) ix.type += ", ";
        first = false;
        const Token& t = peek();
        if (t.kind == Tok::number)
          ix.type += lex_.next().text;
        else if (t.kind == Tok::string)
          ix.type += quote_string(lex_.next().text);
        else
          fail("index type argument");
      } while (accept_op(","));
    }
    expect_op(")");
    ix.type += ")";
  }
  if (accept_word("GRANULARITY")) ix.granularity = unsigned_number();
  return ix;
}

Alter Parser::alter() {
  expect_word("TABLE");
  Alter a;
  a.table = qualified_name();
  if (peek_word("ON")) raise(code::NOT_IMPLEMENTED, "ON CLUSTER is not supported by the stand-in");
  do a.commands.push_back(alter_command());
  while (accept_op(","));
  return a;
}

AlterCommand Parser::alter_command() {
  AlterCommand c;
  size_t start = peek().pos;
  auto if_not_exists = [&] {
    if (!accept_word("IF")) return false;
    expect_word("NOT");
    expect_word("EXISTS");
    return true;
  };
  auto if_exists = [&] {
    if (!accept_word("IF")) return false;
    expect_word("EXISTS");
    return true;
  };
  auto position = [&] {
    if (accept_word("FIRST"))
      c.first = true;
    else if (accept_word("AFTER"))
      c.after = any_identifier();
  };
  if (accept_word("ADD")) {
    if (accept_word("COLUMN")) {
      c.kind = AlterCommand::Kind::add_column;
      c.if_flag = if_not_exists();
      c.column = column_decl(false);
      position();
    } else if (accept_word("INDEX")) {
      c.kind = AlterCommand::Kind::add_index;
      c.if_flag = if_not_exists();
      c.index = index_decl();
      position();
    } else {
      fail("COLUMN or INDEX");
    }
  } else if (accept_word("MODIFY")) {
    expect_word("COLUMN");
    c.kind = AlterCommand::Kind::modify_column;
    c.if_flag = if_exists();
    c.column = column_decl(true);
    if (peek_word("FIRST") || peek_word("AFTER"))
      raise(code::NOT_IMPLEMENTED, "moving a column is not supported by the stand-in");
  } else if (accept_word("MATERIALIZE")) {
    expect_word("INDEX");
    c.kind = AlterCommand::Kind::materialize_index;
    c.if_flag = if_exists();
    c.index_name = identifier("index name");
    if (peek_word("IN"))
      raise(code::NOT_IMPLEMENTED, "MATERIALIZE INDEX IN PARTITION is not supported");
  } else if (accept_word("DELETE")) {
    expect_word("WHERE");
    c.kind = AlterCommand::Kind::delete_where;
    c.where = expr();
  } else if (peek().kind == Tok::ident) {
    raise(code::NOT_IMPLEMENTED, "ALTER TABLE ... {} is not supported by the stand-in",
          peek().text);
  } else {
    fail("ALTER command");
  }
  size_t end = peek().pos;
  std::string_view t = std::string_view(text_).substr(start, end - start);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  c.text = std::string(t);
  return c;
}

Insert Parser::insert() {
  expect_word("INSERT");
  expect_word("INTO");
  accept_word("TABLE");
  Insert ins;
  if (peek_word("FUNCTION")) raise(code::NOT_IMPLEMENTED, "INSERT INTO FUNCTION is not supported");
  ins.table = qualified_name();
  if (accept_op("(")) {
    ins.has_columns = true;
    do ins.columns.push_back(any_identifier());
    while (accept_op(","));
    expect_op(")");
  }
  if (peek_word("SETTINGS"))
    raise(code::NOT_IMPLEMENTED,
          "SETTINGS inside INSERT are not supported; pass them as URL parameters");
  if (accept_word("VALUES")) {
    ins.format = "Values";
    ins.values = values_rows();
    return ins;
  }
  if (accept_word("FORMAT")) {
    Token t = lex_.next();
    if (t.kind != Tok::ident && t.kind != Tok::quoted_ident) fail("format name");
    ins.format = t.text;
    if (ins.format == "Values") {
      ins.values = values_rows();
      return ins;
    }
    size_t at = t.end;
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\f')) ++at;
    if (at + 1 < text_.size() && text_[at] == '\r' && text_[at + 1] == '\n')
      at += 2;
    else if (at < text_.size() && text_[at] == '\n')
      ++at;
    ins.data_offset = at;
    return ins;
  }
  if (at_select_start()) {
    ins.select = select_union();
    return ins;
  }
  fail("VALUES, FORMAT or SELECT");
}

std::vector<std::vector<ExprPtr>> Parser::values_rows() {
  std::vector<std::vector<ExprPtr>> rows;
  while (accept_op("(")) {
    rows.push_back(peek_op(")") ? std::vector<ExprPtr>{} : expr_list_until_close());
    if (rows.back().empty()) expect_op(")");
    accept_op(",");
  }
  return rows;
}

// ------------------------------------------------------------------ expressions

std::vector<ExprPtr> Parser::expr_list_until_close() {
  std::vector<ExprPtr> out;
  do out.push_back(expr());
  while (accept_op(","));
  expect_op(")");
  return out;
}

ExprPtr Parser::or_expr() {
  ExprPtr left = and_expr();
  while (peek_word("OR")) {
    size_t pos = lex_.next().pos;
    left = make_function("or", {left, and_expr()}, pos, true);
  }
  return left;
}

ExprPtr Parser::and_expr() {
  ExprPtr left = not_expr();
  while (peek_word("AND")) {
    size_t pos = lex_.next().pos;
    left = make_function("and", {left, not_expr()}, pos, true);
  }
  return left;
}

ExprPtr Parser::not_expr() {
  if (peek_word("NOT") && !peek_op("(", 1)) {
    size_t pos = lex_.next().pos;
    return make_function("not", {not_expr()}, pos, true);
  }
  return comparison();
}

ExprPtr Parser::comparison() {
  ExprPtr left = concat_expr();
  for (;;) {
    const Token& t = peek();
    size_t pos = t.pos;
    static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
        {"=", "equals"}, {"==", "equals"}, {"!=", "notEquals"},    {"<>", "notEquals"},
        {"<", "less"},   {">", "greater"}, {"<=", "lessOrEquals"}, {">=", "greaterOrEquals"}};
    bool matched = false;
    if (t.kind == Tok::op) {
      for (auto [op, fn] : kOps) {
        if (t.text == op) {
          lex_.next();
          left = make_function(std::string(fn), {left, concat_expr()}, pos, true);
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    bool negated = false;
    if (peek_word("NOT") &&
        (peek_word("IN", 1) || peek_word("LIKE", 1) || peek_word("BETWEEN", 1))) {
      lex_.next();
      negated = true;
    }
    if (accept_word("IN")) {
      expect_op("(");
      ExprPtr rhs;
      if (peek_word("SELECT") || peek_word("WITH")) {
        rhs = std::make_shared<Expr>();
        rhs->kind = Expr::Kind::subquery;
        rhs->subquery = select_union();
        rhs->pos = pos;
        expect_op(")");
      } else {
        rhs = make_function("tuple", expr_list_until_close(), pos);
      }
      left = make_function(negated ? "notIn" : "in", {left, rhs}, pos, true);
    } else if (accept_word("LIKE")) {
      left = make_function(negated ? "notLike" : "like", {left, concat_expr()}, pos, true);
    } else if (accept_word("BETWEEN")) {
      ExprPtr lo = concat_expr();
      expect_word("AND");
      ExprPtr hi = concat_expr();
      ExprPtr both = make_function("and",
                                   {make_function("greaterOrEquals", {left, lo}, pos, true),
                                    make_function("lessOrEquals", {left, hi}, pos, true)},
                                   pos, true);
      left = negated ? make_function("not", {both}, pos, true) : both;
    } else if (negated) {
      fail("IN, LIKE or BETWEEN");
    } else if (accept_word("IS")) {
      bool is_not = accept_word("NOT");
      expect_word("NULL");
      left = make_function(is_not ? "isNotNull" : "isNull", {left}, pos, true);
    } else {
      return left;
    }
  }
}

ExprPtr Parser::concat_expr() {
  ExprPtr left = additive();
  while (peek_op("||")) {
    size_t pos = lex_.next().pos;
    left = make_function("concat", {left, additive()}, pos, true);
  }
  return left;
}

ExprPtr Parser::additive() {
  ExprPtr left = multiplicative();
  for (;;) {
    if (peek_op("+") || peek_op("-")) {
      Token t = lex_.next();
      left = make_function(t.text == "+" ? "plus" : "minus", {left, multiplicative()}, t.pos, true);
    } else {
      return left;
    }
  }
}

ExprPtr Parser::multiplicative() {
  ExprPtr left = unary();
  for (;;) {
    if (peek_op("*") || peek_op("/") || peek_op("%")) {
      Token t = lex_.next();
      std::string fn = t.text == "*" ? "multiply" : t.text == "/" ? "divide" : "modulo";
      left = make_function(fn, {left, unary()}, t.pos, true);
    } else {
      return left;
    }
  }
}

ExprPtr Parser::unary() {
  if (peek_op("-")) {
    size_t pos = lex_.next().pos;
    ExprPtr operand = unary();
    if (operand->kind == Expr::Kind::literal && operand->alias.empty()) {
      Literal& l = operand->lit;
      if (l.kind == Literal::Kind::uint) {
        if (l.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          l.kind = Literal::Kind::sint;
          l.i = l.u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                    ? std::numeric_limits<int64_t>::min()
                    : -static_cast<int64_t>(l.u);
          l.text = "-" + l.text;
          operand->pos = pos;
          return operand;
        }
        l = float_literal(-static_cast<double>(l.u), "-" + l.text);
        return operand;
      }
      if (l.kind == Literal::Kind::floating) {
        l.f = -l.f;
        l.text = "-" + l.text;
        operand->pos = pos;
        return operand;
      }
    }
    return make_function("negate", {operand}, pos, true);
  }
  return primary();
}

ExprPtr Parser::number_literal(const Token& t) {
  Literal l;
  l.text = t.text;
  const char* b = t.text.data();
  const char* e = b + t.text.size();
  if (t.text.size() > 2 && (t.text[1] == 'x' || t.text[1] == 'X')) {
    uint64_t v = 0;
    auto r = std::from_chars(b + 2, e, v, 16);
    if (r.ec != std::errc() || r.ptr != e) fail("hexadecimal number");
    l.kind = Literal::Kind::uint;
    l.u = v;
    return make_literal(std::move(l), t.pos);
  }
  bool integral = t.text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    uint64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) {
      l.kind = Literal::Kind::uint;
      l.u = v;
      return make_literal(std::move(l), t.pos);
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec != std::errc() || r.ptr != e) fail("number");
  return make_literal(float_literal(d, t.text), t.pos);
}

ExprPtr Parser::primary() {
  Token t = lex_.next();
  switch (t.kind) {
    case Tok::number:
      return number_literal(t);
    case Tok::string: {
      Literal l;
      l.kind = Literal::Kind::string;
      l.s = std::move(t.text);
      return make_literal(std::move(l), t.pos);
    }
    case Tok::param: {
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::param;
      e->pos = t.pos;
      size_t colon = t.text.find(':');
      if (colon == std::string::npos)
        raise(code::SYNTAX_ERROR,
              "Syntax error: failed at position {}: query parameter {} has no type", t.pos + 1,
              t.text);
      std::string_view name(t.text);
      name = name.substr(0, colon);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.remove_suffix(1);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
        name.remove_prefix(1);
      e->param_name = std::string(name);
      e->param_type = parse_type(std::string_view(t.text).substr(colon + 1));
      return e;
    }
    case Tok::op:
      if (t.text == "*") {
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::star;
        e->pos = t.pos;
        return e;
      }
      if (t.text == "(") {
        if (peek_word("SELECT") || peek_word("WITH")) {
          auto e = std::make_shared<Expr>();
          e->kind = Expr::Kind::subquery;
          e->subquery = select_union();
          e->pos = t.pos;
          expect_op(")");
          return e;
        }
        std::vector<ExprPtr> items = expr_list_until_close();
        if (items.size() == 1) return items[0];
        return make_function("tuple", std::move(items), t.pos, true);
      }
      break;
    case Tok::quoted_ident:
    case Tok::ident: {
      bool quoted = t.kind == Tok::quoted_ident;
      if (!quoted) {
        if (iequals(t.text, "NULL")) return make_literal(Literal{}, t.pos);
        if (iequals(t.text, "TRUE") || iequals(t.text, "FALSE")) {
          Literal l;
          l.kind = Literal::Kind::boolean;
          l.b = iequals(t.text, "TRUE");
          return make_literal(std::move(l), t.pos);
        }
        if (iequals(t.text, "inf") || iequals(t.text, "infinity"))
          return make_literal(float_literal(INFINITY, "inf"), t.pos);
        if (iequals(t.text, "nan")) return make_literal(float_literal(NAN, "nan"), t.pos);
        if (iequals(t.text, "CASE")) {
          std::vector<ExprPtr> args;
          if (!peek_word("WHEN"))
            raise(code::NOT_IMPLEMENTED, "CASE <expr> WHEN is not supported by the stand-in");
          while (accept_word("WHEN")) {
            args.push_back(expr());
            expect_word("THEN");
            args.push_back(expr());
          }
          args.push_back(accept_word("ELSE") ? expr() : make_literal(Literal{}, t.pos));
          expect_word("END");
          return make_function("multiIf", std::move(args), t.pos);
        }
        if (iequals(t.text, "INTERVAL") || iequals(t.text, "CAST") || iequals(t.text, "EXTRACT"))
          raise(code::NOT_IMPLEMENTED, "{} is not supported by the stand-in", t.text);
        if (ends_operand(t.text) && !peek_op("(")) {
          raise(code::SYNTAX_ERROR,
                "Syntax error: failed at position {} ('{}'): Expected expression", t.pos + 1,
                t.text);
        }
      }
      if (!quoted && peek_op("(")) {
        lex_.next();
        std::vector<ExprPtr> args;
        if (accept_word("DISTINCT"))
          raise(code::NOT_IMPLEMENTED, "DISTINCT inside {}() is not supported by the stand-in",
                t.text);
        if (!accept_op(")")) args = expr_list_until_close();
        if (peek_op("("))
          raise(code::NOT_IMPLEMENTED, "parametric function {} is not supported by the stand-in",
                t.text);
        return make_function(t.text, std::move(args), t.pos);
      }
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::identifier;
      e->pos = t.pos;
      e->parts.push_back(std::move(t.text));
      while (peek_op(".") && (peek(1).kind == Tok::ident || peek(1).kind == Tok::quoted_ident)) {
        lex_.next();
        e->parts.push_back(lex_.next().text);
      }
      if (peek_op(".") && peek(1).kind == Tok::op && peek(1).text == "*")
        raise(code::NOT_IMPLEMENTED, "qualified asterisks are not supported by the stand-in");
      return e;
    }
    default:
      break;
  }
  raise(code::SYNTAX_ERROR, "Syntax error: failed at position {} ('{}'): Expected expression",
        t.pos + 1, t.kind == Tok::end ? std::string("end of query") : t.text);
}

Type Parser::type() {
  Token t = lex_.next();
  if (t.kind != Tok::ident && t.kind != Tok::quoted_ident) {
    raise(code::SYNTAX_ERROR, "Syntax error: failed at position {}: Expected type", t.pos + 1);
  }
  const std::string& n = t.text;
  auto wrap = [&](auto&& f) {
    expect_op("(");
    Type inner = type();
    expect_op(")");
    return f(std::move(inner));
  };
  if (n == "Nullable") {
    return wrap([&](Type inner) {
      if (inner.nullable || inner.low_cardinality || inner.id == TypeId::Tuple)
        raise(code::ILLEGAL_TYPE_OF_ARGUMENT, "Nested type {} cannot be inside Nullable type",
              type_name(inner));
      inner.nullable = true;
      return inner;
    });
  }
  if (n == "LowCardinality") {
    return wrap([&](Type inner) {
      if (inner.id != TypeId::String)
        raise(code::NOT_IMPLEMENTED, "LowCardinality({}) is not supported by the stand-in",
              type_name(inner));
      inner.low_cardinality = true;
      return inner;
    });
  }
  if (n == "Tuple") {
    Type tt = Type::of(TypeId::Tuple);
    expect_op("(");
    do tt.elements.push_back(type());
    while (accept_op(","));
    expect_op(")");
    return tt;
  }
  if (n == "DateTime64") {
    Type tt = Type::of(TypeId::DateTime64);
    tt.scale = 3;
    if (accept_op("(")) {
      uint64_t s = unsigned_number();
      if (s > 9) raise(code::ARGUMENT_OUT_OF_BOUND, "DateTime64 precision {} is out of range", s);
      tt.scale = static_cast<int>(s);
      if (accept_op(",")) tt.timezone = string_literal();
      expect_op(")");
    }
    return tt;
  }
  if (n == "DateTime") {
    Type tt = Type::of(TypeId::DateTime);
    if (accept_op("(")) {
      tt.timezone = string_literal();
      expect_op(")");
    }
    return tt;
  }
  static constexpr std::pair<std::string_view, TypeId> kNames[] = {
      {"Bool", TypeId::Bool},       {"UInt8", TypeId::UInt8},     {"UInt16", TypeId::UInt16},
      {"UInt32", TypeId::UInt32},   {"UInt64", TypeId::UInt64},   {"Int8", TypeId::Int8},
      {"Int16", TypeId::Int16},     {"Int32", TypeId::Int32},     {"Int64", TypeId::Int64},
      {"Float32", TypeId::Float32}, {"Float64", TypeId::Float64}, {"String", TypeId::String},
      {"Date", TypeId::Date}};
  for (auto [name, id] : kNames)
    if (n == name) return Type::of(id);
  // Case-insensitive SQL aliases.
  static constexpr std::pair<std::string_view, TypeId> kAliases[] = {
      {"BOOLEAN", TypeId::Bool},   {"BOOL", TypeId::Bool},     {"TINYINT", TypeId::Int8},
      {"SMALLINT", TypeId::Int16}, {"INT", TypeId::Int32},     {"INTEGER", TypeId::Int32},
      {"BIGINT", TypeId::Int64},   {"FLOAT", TypeId::Float32}, {"DOUBLE", TypeId::Float64},
      {"TEXT", TypeId::String},    {"VARCHAR", TypeId::String}};
  for (auto [name, id] : kAliases)
    if (iequals(n, name)) return Type::of(id);
  static constexpr std::string_view kKnown[] = {
      "Array",       "Map",    "Decimal", "Decimal32", "Decimal64", "Decimal128",
      "Decimal256",  "UUID",   "IPv4",    "IPv6",      "Enum8",     "Enum16",
      "FixedString", "Date32", "UInt128", "UInt256",   "Int128",    "Int256",
      "JSON",        "Object", "Variant", "Dynamic",   "Nested",    "BFloat16"};
  for (auto k : kKnown)
    if (n == k) raise(code::NOT_IMPLEMENTED, "type {} is not supported by the stand-in", n);
  raise(code::UNKNOWN_TYPE, "Unknown data type family: {}", n);
}

}  // namespace

Statement parse_statement(std::string_view text) {
  return Parser(text).statement();
}
Type parse_type(std::string_view text) {
  return Parser(text).type_only();
}
ExprPtr parse_expression(std::string_view text) {
  return Parser(text).expression_only();
}
std::vector<std::vector<ExprPtr>> parse_values(std::string_view text) {
  return Parser(text).values_only();
}

}  // namespace clickhouse_standin
