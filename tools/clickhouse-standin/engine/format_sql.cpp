#include "tools/clickhouse-standin/engine/format_sql.h"

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/lexer.h"

namespace clickhouse_standin {
namespace {

struct BinaryOp {
  std::string_view fn;
  std::string_view text;
};
constexpr BinaryOp kBinary[] = {
    {"equals", " = "},  {"notEquals", " != "},    {"less", " < "},
    {"greater", " > "}, {"lessOrEquals", " <= "}, {"greaterOrEquals", " >= "},
    {"plus", " + "},    {"minus", " - "},         {"multiply", " * "},
    {"divide", " / "},  {"modulo", " % "},        {"and", " AND "},
    {"or", " OR "},     {"like", " LIKE "},       {"notLike", " NOT LIKE "},
    {"concat", " || "}, {"in", " IN "},           {"notIn", " NOT IN "}};

std::string operand(const Expr& e) {
  std::string s = format_expr(e);
  bool wrap =
      e.kind == Expr::Kind::function && e.is_operator && e.name != "tuple" && e.name != "negate";
  return wrap ? "(" + s + ")" : s;
}

std::string join_args(const std::vector<ExprPtr>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += format_expr(*args[i]);
  }
  return out;
}

}  // namespace

std::string format_expr(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::literal:
      switch (e.lit.kind) {
        case Literal::Kind::null:
          return "NULL";
        case Literal::Kind::uint:
          return fmt::format("{}", e.lit.u);
        case Literal::Kind::sint:
          return fmt::format("{}", e.lit.i);
        case Literal::Kind::floating:
          return e.lit.text.empty() ? fmt::format("{}", e.lit.f) : e.lit.text;
        case Literal::Kind::string:
          return quote_string(e.lit.s);
        case Literal::Kind::boolean:
          return e.lit.b ? "true" : "false";
      }
      return "";
    case Expr::Kind::identifier: {
      std::string out;
      for (size_t i = 0; i < e.parts.size(); ++i) {
        if (i) out += '.';
        out += quote_identifier_if_needed(e.parts[i]);
      }
      return out;
    }
    case Expr::Kind::star:
      return "*";
    case Expr::Kind::param:
      return fmt::format("{{{}:{}}}", e.param_name, type_name(e.param_type));
    case Expr::Kind::subquery:
      return "(subquery)";
    case Expr::Kind::function:
      break;
  }
  if (e.is_operator) {
    if (e.name == "tuple") return "(" + join_args(e.args) + ")";
    if (e.name == "not" && e.args.size() == 1) return "NOT " + operand(*e.args[0]);
    if (e.name == "negate" && e.args.size() == 1) return "-" + operand(*e.args[0]);
    if (e.name == "isNull" && e.args.size() == 1) return operand(*e.args[0]) + " IS NULL";
    if (e.name == "isNotNull" && e.args.size() == 1) return operand(*e.args[0]) + " IS NOT NULL";
    if ((e.name == "in" || e.name == "notIn") && e.args.size() == 2 &&
        e.args[1]->kind == Expr::Kind::function && e.args[1]->name == "tuple")
      return operand(*e.args[0]) + (e.name == "in" ? " IN (" : " NOT IN (") +
             join_args(e.args[1]->args) + ")";
    for (const auto& op : kBinary)
      if (e.name == op.fn && e.args.size() == 2)
        return operand(*e.args[0]) + std::string(op.text) + operand(*e.args[1]);
  }
  return e.name + "(" + join_args(e.args) + ")";
}

std::string format_key_list(const Expr* e) {
  if (!e) return "";
  if (e->kind == Expr::Kind::function && e->name == "tuple") return join_args(e->args);
  return format_expr(*e);
}

std::string format_key_clause(const Expr& e) {
  if (e.kind == Expr::Kind::function && e.name == "tuple") {
    if (e.args.empty()) return "tuple()";
    if (e.args.size() == 1 && !e.is_operator) return format_expr(*e.args[0]);
    return "(" + join_args(e.args) + ")";
  }
  return format_expr(e);
}

}  // namespace clickhouse_standin
