#include "tools/clickhouse-standin/engine/binder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/format_sql.h"
#include "tools/clickhouse-standin/engine/lexer.h"
#include "tools/clickhouse-standin/engine/parser.h"
#include "tools/clickhouse-standin/engine/sql_functions.h"
#include "tools/clickhouse-standin/engine/sqlite.h"

namespace clickhouse_standin {
namespace {

// ---------------------------------------------------------------- types and constants

Type smallest_unsigned(uint64_t u) {
  if (u <= 0xff) return Type::of(TypeId::UInt8);
  if (u <= 0xffff) return Type::of(TypeId::UInt16);
  if (u <= 0xffffffffULL) return Type::of(TypeId::UInt32);
  return Type::of(TypeId::UInt64);
}

Type smallest_signed(int64_t i) {
  if (i >= -128 && i <= 127) return Type::of(TypeId::Int8);
  if (i >= -32768 && i <= 32767) return Type::of(TypeId::Int16);
  if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
    return Type::of(TypeId::Int32);
  return Type::of(TypeId::Int64);
}

int int_bits(TypeId id) {
  return fixed_width(id) * 8;
}

TypeId unsigned_of_bits(int bits) {
  return bits <= 8    ? TypeId::UInt8
         : bits <= 16 ? TypeId::UInt16
         : bits <= 32 ? TypeId::UInt32
                      : TypeId::UInt64;
}
TypeId signed_of_bits(int bits) {
  return bits <= 8    ? TypeId::Int8
         : bits <= 16 ? TypeId::Int16
         : bits <= 32 ? TypeId::Int32
                      : TypeId::Int64;
}

int64_t pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

bool is_nothing(const Type& t) {
  return t.id == TypeId::Nothing;
}
bool is_string(const Type& t) {
  return t.id == TypeId::String;
}

std::string quoted_kind(TypeId id) {
  return fmt::format("'{}'", number_kind(id));
}

[[noreturn]] void illegal_types(std::string_view fn, const Type& a, const Type& b) {
  raise(code::ILLEGAL_TYPE_OF_ARGUMENT, "Illegal types of arguments ({}, {}) of function {}",
        type_name(a), type_name(b), fn);
}

}  // namespace

Value default_value(const Type& t) {
  if (t.id == TypeId::String) return Value::text("");
  return Value::integer(0);
}

Type common_type(const std::vector<Type>& types) {
  bool nullable = false, all_lc = true;
  std::vector<Type> bare;
  for (const auto& t : types) {
    nullable = nullable || t.nullable || is_nothing(t);
    all_lc = all_lc && t.low_cardinality;
    if (!is_nothing(t)) bare.push_back(t.bare());
  }
  if (bare.empty()) return Type::of(TypeId::Nothing).with_nullable(true);
  auto finish = [&](Type t) {
    t.nullable = nullable;
    t.low_cardinality = all_lc && t.id == TypeId::String && !nullable;
    return t;
  };
  if (std::all_of(bare.begin(), bare.end(), [&](const Type& t) { return t == bare[0]; }))
    return finish(bare[0]);
  auto names = [&] {
    std::string s;
    for (size_t i = 0; i < types.size(); ++i) s += (i ? ", " : "") + type_name(types[i]);
    return s;
  };
  if (std::all_of(bare.begin(), bare.end(),
                  [](const Type& t) { return t.id == TypeId::DateTime64; })) {
    int scale = 0;
    for (const auto& t : bare) scale = std::max(scale, t.scale);
    return finish(Type::datetime64(scale));
  }
  if (std::all_of(bare.begin(), bare.end(), [](const Type& t) { return is_numeric(t.id); })) {
    bool any_float = false, all_f32 = true, any_signed = false;
    int ubits = 0, sbits = 0;
    for (const auto& t : bare) {
      if (is_float(t.id)) {
        any_float = true;
        all_f32 = all_f32 && t.id == TypeId::Float32;
      } else if (is_signed_int(t.id)) {
        any_signed = true;
        sbits = std::max(sbits, int_bits(t.id));
      } else {
        ubits = std::max(ubits, t.id == TypeId::Bool ? 8 : int_bits(t.id));
      }
    }
    if (any_float) {
      int ibits = std::max(ubits, sbits);
      return finish(Type::of(all_f32 && ibits <= 16 ? TypeId::Float32 : TypeId::Float64));
    }
    if (!any_signed) return finish(Type::of(unsigned_of_bits(ubits)));
    int need = std::max(sbits, ubits ? ubits * 2 : 0);
    if (need > 64)
      raise(code::NO_COMMON_TYPE,
            "There is no supertype for types {} because some of them are signed integers and "
            "some are unsigned integers, but there is no signed integer type that can exactly "
            "represent all required unsigned integer values",
            names());
    return finish(Type::of(signed_of_bits(need)));
  }
  raise(code::NO_COMMON_TYPE, "There is no supertype for types {}", names());
}

Value convert_value(const Value& v, const Type& from, const Type& to) {
  if (v.is_null()) {
    if (!to.nullable && !is_nothing(to))
      raise(code::CANNOT_CONVERT_TYPE, "Cannot convert NULL value to non-Nullable type {}",
            type_name(to));
    return v;
  }
  TypeId f = from.id, t = to.id;
  if (f == t && from.scale == to.scale) return v;
  if (is_string(to)) {
    if (is_string(from)) return v;
    raise(code::CANNOT_CONVERT_TYPE, "Cannot convert {} to {}", type_name(from), type_name(to));
  }
  if (is_string(from)) {
    if (is_numeric(t)) return Value::integer(parse_number(v.s, t));
    raise(code::CANNOT_CONVERT_TYPE, "Cannot convert String to {}", type_name(to));
  }
  if (t == TypeId::DateTime64) {
    if (f == TypeId::DateTime64) {
      int64_t x = v.i;
      if (to.scale > from.scale)
        x *= pow10(to.scale - from.scale);
      else
        x /= pow10(from.scale - to.scale);
      return Value::integer(x);
    }
    if (f == TypeId::DateTime) return Value::integer(v.i * pow10(to.scale));
    if (f == TypeId::Date) return Value::integer(v.i * 86400 * pow10(to.scale));
    if (is_integer(f)) return Value::integer(v.i * pow10(to.scale));
  }
  if (is_time(f) || is_time(t))
    raise(code::CANNOT_CONVERT_TYPE, "Cannot convert {} to {}", type_name(from), type_name(to));
  if (is_numeric(f) && is_numeric(t)) {
    if (is_integer(f) && is_integer(t)) {
      // A value outside the target's range cannot take part in an exact comparison.
      long double x = stored_to_long_double(f, v.i);
      long double lo = is_unsigned(t) ? 0 : -std::pow(2.0L, int_bits(t) - 1);
      long double hi =
          is_unsigned(t) ? std::pow(2.0L, int_bits(t)) - 1 : std::pow(2.0L, int_bits(t) - 1) - 1;
      if (t == TypeId::Bool) hi = 1;
      if (x < lo || x > hi)
        raise(code::TYPE_MISMATCH, "Value {} cannot be represented as {}", number_text(v.i, f),
              type_name(to));
      return Value::integer(wrap_integer(t, v.i));
    }
    return Value::integer(convert_number(v.i, number_kind(f), t));
  }
  raise(code::CANNOT_CONVERT_TYPE, "Cannot convert {} to {}", type_name(from), type_name(to));
}

namespace {

// ---------------------------------------------------------------- scopes

struct Column {
  std::string name;
  Type type;
  std::string sql;
  bool key = false;  // part of the FINAL source's sorting key (PREWHERE checks)
};

struct Source {
  std::string alias;
  std::string table;
  std::string database;
  std::string sql_alias;  // sN
  std::string from_sql;   // "<sqlite source> AS sN"
  std::vector<Column> columns;
  bool final = false;
};

struct Scope {
  std::vector<Source> sources;
  std::map<std::string, ExprPtr> aliases;
  std::set<std::string> expanding;
  bool prefer_columns = false;
  bool allow_aggregates = false;
  bool in_aggregate = false;
  bool prewhere_of_final = false;
  std::string clause = "SELECT";
  const std::vector<std::string>* group_keys = nullptr;
};

class Binder {
 public:
  Binder(BinderHost& host, Params& params, const BindOptions& opts)
      : host_(host), params_(params), opts_(opts) {}

  BoundQuery query(const SelectUnion& q);
  Bound expr(const Expr& e, Scope& s);

 private:
  BoundQuery core(const SelectCore& c);
  Source table_source(const TableExpr& t);
  Bound literal(const Literal& l);
  Bound param(const Expr& e);
  Bound identifier(const Expr& e, Scope& s);
  Bound column_of(const Column& c) {
    Bound b;
    b.sql = c.sql;
    b.type = c.type;
    b.bare = true;
    return b;
  }
  Bound function(const Expr& e, Scope& s);
  Bound aggregate(const Expr& e, Scope& s);
  Bound constant(Value v, Type t) {
    Bound b;
    b.type = std::move(t);
    b.constant = true;
    b.sql = v.is_null() ? "NULL" : params_.add(v);
    b.value = std::move(v);
    return b;
  }
  Bound convert(const Bound& b, const Type& to);
  Bound compare(std::string_view fn, const Bound& a, const Bound& b);
  Bound compare_scalar(std::string_view fn, const Bound& a, const Bound& b);
  Bound in(const Expr& e, Scope& s, bool negated);
  Bound arithmetic(std::string_view fn, const Bound& a, const Bound& b);
  Bound to_number(const Bound& a, TypeId to, std::string_view fn);
  std::string order_sql(const Bound& b);

  BinderHost& host_;
  Params& params_;
  const BindOptions& opts_;
  int next_source_ = 0;
};

Bound combine(std::string sql, Type type, std::initializer_list<const Bound*> parts) {
  Bound r;
  r.sql = std::move(sql);
  r.type = std::move(type);
  r.constant = true;
  for (const Bound* p : parts) {
    r.constant = r.constant && p->constant;
    r.aggregate = r.aggregate || p->aggregate;
    r.bare = r.bare || p->bare;
  }
  return r;
}

Bound combine_all(std::string sql, Type type, const std::vector<Bound>& parts) {
  Bound r;
  r.sql = std::move(sql);
  r.type = std::move(type);
  r.constant = true;
  for (const Bound& p : parts) {
    r.constant = r.constant && p.constant;
    r.aggregate = r.aggregate || p.aggregate;
    r.bare = r.bare || p.bare;
  }
  return r;
}

Type uint8_result(bool nullable) {
  return Type::of(TypeId::UInt8).with_nullable(nullable);
}

// ---------------------------------------------------------------- queries

BoundQuery Binder::query(const SelectUnion& q) {
  std::vector<BoundQuery> parts;
  for (const auto& c : q.selects) parts.push_back(core(c));
  if (parts.size() == 1) return parts[0];
  size_t width = parts[0].types.size();
  for (const auto& p : parts)
    if (p.types.size() != width)
      raise(code::UNION_ALL_RESULT_STRUCTURES_MISMATCH,
            "Different number of columns in UNION ALL elements: {} and {}", width, p.types.size());
  BoundQuery out;
  out.names = parts[0].names;
  for (size_t i = 0; i < width; ++i) {
    std::vector<Type> ts;
    for (const auto& p : parts) ts.push_back(p.types[i]);
    out.types.push_back(common_type(ts));
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string cols;
    for (size_t i = 0; i < width; ++i) {
      Bound b;
      b.sql = "c" + std::to_string(i);
      b.type = parts[k].types[i];
      cols += fmt::format("{}{} AS c{}", i ? ", " : "", convert(b, out.types[i]).sql, i);
    }
    out.sql += fmt::format("{}SELECT {} FROM ({})", k ? " UNION ALL " : "", cols, parts[k].sql);
  }
  return out;
}

Source Binder::table_source(const TableExpr& t) {
  Source s;
  s.sql_alias = "s" + std::to_string(++next_source_);
  s.alias = t.alias;
  std::string sql;
  if (t.kind == TableExpr::Kind::subquery) {
    if (t.final) raise(code::ILLEGAL_FINAL, "FINAL cannot be applied to a subquery");
    BoundQuery q = Binder(host_, params_, opts_).query(*t.subquery);
    sql = "(" + q.sql + ")";
    for (size_t i = 0; i < q.names.size(); ++i)
      s.columns.push_back({q.names[i], q.types[i], s.sql_alias + ".c" + std::to_string(i)});
  } else {
    std::string db = t.table.database.empty() ? opts_.database : t.table.database;
    s.database = db;
    s.table = t.table.name;
    if (db == "system") {
      if (t.final)
        raise(code::ILLEGAL_FINAL, "Storage System{} doesn't support FINAL", t.table.name);
      sql = host_.system_source(t.table.name);
      for (auto& [name, type] : host_.system_columns(t.table.name))
        s.columns.push_back({name, type, s.sql_alias + "." + sql_ident(name)});
    } else {
      TableDef* def = &host_.catalog().table_or_raise(db, t.table.name);
      if (def->is_view)
        def = &host_.catalog().table_or_raise(def->view_to_database, def->view_to_name);
      if (t.final && !def->replacing())
        raise(code::ILLEGAL_FINAL, "Storage {} doesn't support FINAL", def->engine);
      auto over = opts_.table_sources.find(def->id);
      sql = over != opts_.table_sources.end() ? over->second : host_.table_source(*def, t.final);
      s.final = t.final;
      for (const auto& c : def->columns) {
        bool key = std::find(def->sorting_columns.begin(), def->sorting_columns.end(), c.name) !=
                   def->sorting_columns.end();
        s.columns.push_back({c.name, c.type, s.sql_alias + "." + sql_ident(c.name), key});
      }
    }
  }
  s.from_sql = sql + " AS " + s.sql_alias;
  return s;
}

BoundQuery Binder::core(const SelectCore& c) {
  Scope scope;
  scope.prefer_columns = opts_.prefer_column_names;
  std::string from;
  if (c.from) {
    scope.sources.push_back(table_source(*c.from));
    from = " FROM " + scope.sources.back().from_sql;
    for (const auto& j : c.joins) scope.sources.push_back(table_source(j.right));
  }
  auto register_alias = [&](const ExprPtr& e) {
    auto [it, fresh] = scope.aliases.emplace(e->alias, e);
    if (!fresh && format_expr(*it->second) != format_expr(*e))
      raise(code::MULTIPLE_EXPRESSIONS_FOR_ALIAS, "Different expressions with the same alias {}",
            e->alias);
  };
  for (const auto& w : c.with) register_alias(w);
  for (const auto& item : c.items)
    if (!item->alias.empty()) register_alias(item);

  for (size_t j = 0; j < c.joins.size(); ++j) {
    scope.clause = "JOIN ON";
    Bound on = expr(*c.joins[j].on, scope);
    from += " JOIN " + scope.sources[j + 1].from_sql + " ON (" + on.sql + ")";
  }

  std::vector<std::string> where;
  bool final_source = !scope.sources.empty() && scope.sources[0].final;
  if (c.prewhere) {
    if (!c.from) raise(code::ILLEGAL_COLUMN, "PREWHERE needs a table");
    scope.clause = "PREWHERE";
    scope.prewhere_of_final = final_source;
    where.push_back(expr(*c.prewhere, scope).sql);
    scope.prewhere_of_final = false;
  }
  if (c.where) {
    scope.clause = "WHERE";
    where.push_back(expr(*c.where, scope).sql);
  }

  // GROUP BY keys first, so that select items can be checked against them.
  std::vector<std::string> keys;
  scope.clause = "GROUP BY";
  auto positional = [&](const ExprPtr& e) -> const Expr& {
    if (e->kind == Expr::Kind::literal && e->lit.kind == Literal::Kind::uint && e->lit.u >= 1 &&
        e->lit.u <= c.items.size())
      return *c.items[e->lit.u - 1];
    return *e;
  };
  for (const auto& g : c.group_by) {
    const Expr& ge = positional(g);
    std::set<std::string> saved = scope.expanding;
    if (!ge.alias.empty() && &ge != g.get()) scope.expanding.insert(ge.alias);
    keys.push_back(expr(ge, scope).sql);
    scope.expanding = saved;
  }
  scope.group_keys = &keys;

  scope.allow_aggregates = true;
  scope.clause = "SELECT";
  BoundQuery out;
  std::vector<Bound> items;
  for (const auto& item : c.items) {
    if (item->kind == Expr::Kind::star) {
      if (scope.sources.empty()) raise(code::UNKNOWN_IDENTIFIER, "Asterisk needs a FROM clause");
      for (const auto& src : scope.sources)
        for (const auto& col : src.columns) {
          items.push_back(column_of(col));
          out.names.push_back(col.name);
        }
      continue;
    }
    std::set<std::string> saved = scope.expanding;
    if (!item->alias.empty()) scope.expanding.insert(item->alias);
    items.push_back(expr(*item, scope));
    scope.expanding = saved;
    out.names.push_back(item->alias.empty() ? format_expr(*item) : item->alias);
  }
  std::string having;
  if (c.having) {
    scope.clause = "HAVING";
    having = expr(*c.having, scope).sql;
  }
  std::vector<std::string> order;
  std::vector<Bound> order_bound;
  scope.clause = "ORDER BY";
  for (const auto& o : c.order_by) {
    const Expr& oe = positional(o.expr);
    Bound b;
    if (&oe != o.expr.get()) {
      size_t idx = o.expr->lit.u - 1;
      b = items[idx];
    } else {
      b = expr(oe, scope);
    }
    // NULLs sort last unless asked otherwise. The clause is left out where it cannot matter,
    // because SQLite only lets a virtual table deliver rows in order for a plain ORDER BY.
    bool nulls_first = o.nulls_first.value_or(false);
    std::string nulls;
    if (b.type.nullable || is_nothing(b.type)) nulls = nulls_first ? " NULLS FIRST" : " NULLS LAST";
    order.push_back(fmt::format("{}{}{}", order_sql(b), o.desc ? " DESC" : "", nulls));
    order_bound.push_back(std::move(b));
  }

  bool aggregated = !c.group_by.empty();
  for (const auto& b : items) aggregated = aggregated || b.aggregate;
  if (aggregated) {
    auto check = [&](const Bound& b, std::string_view what) {
      if (b.bare)
        raise(code::NOT_AN_AGGREGATE,
              "{} expression is not under aggregate function and not in GROUP BY keys: {}", what,
              b.sql);
    };
    for (size_t i = 0; i < items.size(); ++i) check(items[i], out.names[i]);
    for (const auto& b : order_bound) check(b, "ORDER BY");
  }

  std::string select = c.distinct ? "SELECT DISTINCT " : "SELECT ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].type.id == TypeId::Tuple)
      raise(code::NOT_IMPLEMENTED, "Tuple results are not supported by the stand-in ({})",
            out.names[i]);
    select += fmt::format("{}{} AS c{}", i ? ", " : "", items[i].sql, i);
    out.types.push_back(items[i].type.id == TypeId::Nothing
                            ? Type::of(TypeId::Nothing).with_nullable(true)
                            : items[i].type);
  }
  out.sql = select + from;
  if (!where.empty()) {
    out.sql += " WHERE ";
    for (size_t i = 0; i < where.size(); ++i) out.sql += (i ? " AND (" : "(") + where[i] + ")";
  }
  if (!keys.empty()) {
    out.sql += " GROUP BY ";
    for (size_t i = 0; i < keys.size(); ++i) out.sql += (i ? ", " : "") + keys[i];
  }
  if (!having.empty()) out.sql += " HAVING " + having;
  if (!order.empty()) {
    out.sql += " ORDER BY ";
    for (size_t i = 0; i < order.size(); ++i) out.sql += (i ? ", " : "") + order[i];
  }
  if (c.limit) out.sql += fmt::format(" LIMIT {}", std::min<uint64_t>(*c.limit, INT64_MAX));
  if (c.offset) out.sql += fmt::format("{} OFFSET {}", c.limit ? "" : " LIMIT -1", *c.offset);
  return out;
}

std::string Binder::order_sql(const Bound& b) {
  if (b.type.id == TypeId::UInt64) return "ch_u64_ord(" + b.sql + ")";
  if (is_float(b.type.id))
    return fmt::format("ch_float_ord({}, {})", b.sql, quoted_kind(b.type.id));
  return b.sql;
}

// ---------------------------------------------------------------- expressions

Bound Binder::expr(const Expr& e, Scope& s) {
  Bound b;
  switch (e.kind) {
    case Expr::Kind::literal:
      return literal(e.lit);
    case Expr::Kind::param:
      return param(e);
    case Expr::Kind::identifier:
      b = identifier(e, s);
      break;
    case Expr::Kind::function:
      b = function(e, s);
      break;
    case Expr::Kind::star:
      raise(code::SYNTAX_ERROR, "Syntax error: asterisk is not allowed at position {}", e.pos + 1);
    case Expr::Kind::subquery: {
      BoundQuery q = Binder(host_, params_, opts_).query(*e.subquery);
      if (q.types.size() != 1)
        raise(code::INCORRECT_RESULT_OF_SCALAR_SUBQUERY, "Scalar subquery returned {} columns",
              q.types.size());
      b.sql = "(" + q.sql + ")";
      b.type = q.types[0];
      return b;
    }
  }
  // An expression equal to a GROUP BY key is a key, whatever columns it holds.
  if (s.group_keys && b.bare &&
      std::find(s.group_keys->begin(), s.group_keys->end(), b.sql) != s.group_keys->end())
    b.bare = false;
  return b;
}

Bound Binder::literal(const Literal& l) {
  switch (l.kind) {
    case Literal::Kind::null: {
      Bound b;
      b.sql = "NULL";
      b.type = Type::of(TypeId::Nothing).with_nullable(true);
      b.constant = true;
      b.value = Value::null();
      return b;
    }
    case Literal::Kind::uint:
      return constant(Value::integer(static_cast<int64_t>(l.u)), smallest_unsigned(l.u));
    case Literal::Kind::sint:
      return constant(Value::integer(l.i), smallest_signed(l.i));
    case Literal::Kind::floating:
      return constant(Value::integer(f64_to_stored(l.f)), Type::of(TypeId::Float64));
    case Literal::Kind::string:
      return constant(Value::text(l.s), Type::of(TypeId::String));
    case Literal::Kind::boolean:
      return constant(Value::integer(l.b ? 1 : 0), Type::of(TypeId::Bool));
  }
  raise(code::LOGICAL_ERROR, "unknown literal");
}

Bound Binder::param(const Expr& e) {
  auto it = opts_.query_params.find(e.param_name);
  if (it == opts_.query_params.end())
    raise(code::UNKNOWN_QUERY_PARAMETER, "Substitution `{}` is not set", e.param_name);
  const Type& t = e.param_type;
  if (t.nullable && it->second == "\\N") return constant(Value::null(), t);
  if (t.id == TypeId::String) return constant(Value::text(decode_escapes(it->second, '\t')), t);
  if (is_numeric(t.id)) return constant(Value::integer(parse_number(it->second, t.id)), t);
  raise(code::NOT_IMPLEMENTED, "query parameters of type {} are not supported by the stand-in",
        type_name(t));
}

Bound Binder::identifier(const Expr& e, Scope& s) {
  const auto& parts = e.parts;
  if (parts.size() == 1) {
    const std::string& name = parts[0];
    auto alias = s.aliases.find(name);
    bool alias_usable = alias != s.aliases.end() && !s.expanding.contains(name);
    auto expand = [&] {
      s.expanding.insert(name);
      Bound b = expr(*alias->second, s);
      s.expanding.erase(name);
      return b;
    };
    if (alias_usable && !s.prefer_columns) return expand();
    const Column* found = nullptr;
    for (const auto& src : s.sources)
      for (const auto& c : src.columns)
        if (c.name == name) {
          if (found)
            raise(code::AMBIGUOUS_IDENTIFIER, "JOIN {} ambiguous identifier '{}'", s.clause, name);
          found = &c;
        }
    if (found) {
      if (s.prewhere_of_final && !found->key)
        raise(code::NOT_IMPLEMENTED,
              "PREWHERE with FINAL over column {} outside the sorting key is not supported by "
              "the stand-in",
              name);
      return column_of(*found);
    }
    if (alias_usable) return expand();
    raise(code::UNKNOWN_IDENTIFIER, "Unknown expression identifier `{}` in scope {}", name,
          s.clause);
  }
  auto find_in = [&](const Source& src, const std::string& col) -> const Column* {
    for (const auto& c : src.columns)
      if (c.name == col) return &c;
    return nullptr;
  };
  for (const auto& src : s.sources) {
    bool match = parts.size() == 2
                     ? (src.alias == parts[0] || (src.alias.empty() && src.table == parts[0]) ||
                        src.table == parts[0])
                     : parts.size() == 3 && src.database == parts[0] && src.table == parts[1];
    if (!match) continue;
    if (const Column* c = find_in(src, parts.back())) return column_of(*c);
  }
  std::string full;
  for (size_t i = 0; i < parts.size(); ++i) full += (i ? "." : "") + parts[i];
  raise(code::UNKNOWN_IDENTIFIER, "Unknown expression identifier `{}` in scope {}", full, s.clause);
}

Bound Binder::convert(const Bound& b, const Type& to) {
  Type from = b.type;
  if (from.bare() == to.bare() && (from.scale == to.scale)) {
    Bound r = b;
    r.type = to;
    return r;
  }
  if (b.value) {
    Bound r = constant(convert_value(*b.value, from, to), to);
    return r;
  }
  if (is_nothing(from)) {
    Bound r = b;
    r.type = to;
    return r;
  }
  Bound r = b;
  r.type = to;
  TypeId f = from.id, t = to.id;
  if (is_string(from) && is_string(to)) return r;
  if (is_integer(f) && is_integer(t)) return r;  // widening keeps the number
  if (is_numeric(f) && is_float(t)) {
    r.sql = fmt::format("ch_convert({}, {}, '{}')", b.sql, quoted_kind(f), type_name(to.bare()));
    return r;
  }
  if (t == TypeId::DateTime64 &&
      (f == TypeId::DateTime64 || f == TypeId::DateTime || f == TypeId::Date)) {
    int64_t mul = f == TypeId::DateTime64 ? pow10(to.scale - from.scale)
                  : f == TypeId::DateTime ? pow10(to.scale)
                                          : 86400 * pow10(to.scale);
    r.sql = fmt::format("ch_scale({}, {}, 1)", b.sql, mul);
    return r;
  }
  raise(code::CANNOT_CONVERT_TYPE, "Cannot convert {} to {}", type_name(from), type_name(to));
}

Bound Binder::compare(std::string_view fn, const Bound& a, const Bound& b) {
  bool ta = a.type.id == TypeId::Tuple, tb = b.type.id == TypeId::Tuple;
  if (!ta && !tb) return compare_scalar(fn, a, b);
  if (!ta || !tb || a.elements.size() != b.elements.size()) illegal_types(fn, a.type, b.type);
  size_t n = a.elements.size();
  std::vector<Bound> parts;
  if (fn == "equals" || fn == "notEquals") {
    std::string sql;
    for (size_t i = 0; i < n; ++i) {
      parts.push_back(compare_scalar("equals", a.elements[i], b.elements[i]));
      sql += (i ? " AND " : "") + parts.back().sql;
    }
    sql = "(" + sql + ")";
    if (fn == "notEquals") sql = "(NOT " + sql + ")";
    return combine_all(sql, uint8_result(false), parts);
  }
  // Lexicographic: (a1 < b1) OR (a1 = b1 AND (rest)); the last element uses the operator itself.
  std::string strict = (fn == "less" || fn == "lessOrEquals") ? "less" : "greater";
  std::string sql = compare_scalar(fn, a.elements[n - 1], b.elements[n - 1]).sql;
  for (size_t k = n - 1; k-- > 0;) {
    Bound lt = compare_scalar(strict, a.elements[k], b.elements[k]);
    Bound eq = compare_scalar("equals", a.elements[k], b.elements[k]);
    sql = fmt::format("({} OR ({} AND {}))", lt.sql, eq.sql, sql);
  }
  return combine_all(sql, uint8_result(false), {a, b});
}

Bound Binder::compare_scalar(std::string_view fn, const Bound& a_in, const Bound& b_in) {
  static const std::map<std::string_view, std::string_view> kOps = {
      {"equals", "="},  {"notEquals", "!="},    {"less", "<"},
      {"greater", ">"}, {"lessOrEquals", "<="}, {"greaterOrEquals", ">="}};
  std::string op(kOps.at(fn));
  bool nullable = a_in.type.nullable || b_in.type.nullable;
  Bound a = a_in, b = b_in;
  if (is_nothing(a.type) || is_nothing(b.type))
    return combine("NULL", uint8_result(true), {&a, &b});
  Type ta = a.type.bare(), tb = b.type.bare();
  auto direct = [&] {
    return combine("(" + a.sql + " " + op + " " + b.sql + ")", uint8_result(nullable), {&a, &b});
  };
  if (is_string(ta) && is_string(tb)) return direct();
  if (is_string(ta) != is_string(tb)) {
    // A string constant compared with a number is read as that number.
    Bound& str = is_string(ta) ? a : b;
    const Type& other = is_string(ta) ? tb : ta;
    if (!str.value) illegal_types(fn, a.type, b.type);
    str = constant(convert_value(*str.value, Type::of(TypeId::String), other), other);
    ta = a.type.bare();
    tb = b.type.bare();
  }
  if (!is_number_like(ta.id) || !is_number_like(tb.id)) illegal_types(fn, a.type, b.type);
  if (is_time(ta.id) || is_time(tb.id)) {
    if (is_time(ta.id) != is_time(tb.id)) {
      Bound& num = is_time(ta.id) ? b : a;
      const Type& time = is_time(ta.id) ? ta : tb;
      if (!num.value) illegal_types(fn, a.type, b.type);
      num = constant(convert_value(*num.value, num.type, time), time);
    } else if (!(ta == tb)) {
      int scale = std::max(ta.id == TypeId::DateTime64 ? ta.scale : 0,
                           tb.id == TypeId::DateTime64 ? tb.scale : 0);
      Type common = Type::datetime64(scale);
      a = convert(a, common.with_nullable(a.type.nullable));
      b = convert(b, common.with_nullable(b.type.nullable));
    }
    return direct();
  }
  bool fa = is_float(ta.id), fb = is_float(tb.id);
  bool ua = is_unsigned(ta.id), ub = is_unsigned(tb.id);
  bool wide_a = ta.id == TypeId::UInt64, wide_b = tb.id == TypeId::UInt64;
  auto generic = [&] {
    return combine(fmt::format("(ch_num_cmp({}, {}, {}, {}) {} 0)", a.sql, quoted_kind(ta.id),
                               b.sql, quoted_kind(tb.id), op),
                   uint8_result(nullable), {&a, &b});
  };
  if (fa || fb) return generic();
  // A non-negative signed constant next to a UInt64 compares as unsigned.
  if (wide_a && !ub && b.value && !b.value->is_null() && b.value->i >= 0) ub = true;
  if (wide_b && !ua && a.value && !a.value->is_null() && a.value->i >= 0) ua = true;
  if (!wide_a && !wide_b) return direct();
  if (!(ua && ub)) return generic();
  if (op == "=" || op == "!=") return direct();
  auto ord = [&](const Bound& x) {
    if (x.value && !x.value->is_null())
      return params_.add(Value::integer(x.value->i ^ std::numeric_limits<int64_t>::min()));
    return "ch_u64_ord(" + x.sql + ")";
  };
  return combine("(" + ord(a) + " " + op + " " + ord(b) + ")", uint8_result(nullable), {&a, &b});
}

Bound Binder::in(const Expr& e, Scope& s, bool negated) {
  if (e.args.size() != 2)
    raise(code::NUMBER_OF_ARGUMENTS_DOESNT_MATCH, "Function in expects 2 arguments");
  Bound lhs = expr(*e.args[0], s);
  const Expr& rhs = *e.args[1];
  std::string sql;
  std::vector<Bound> parts{lhs};
  if (rhs.kind == Expr::Kind::subquery) {
    BoundQuery q = Binder(host_, params_, opts_).query(*rhs.subquery);
    if (q.types.size() != 1 || lhs.type.id == TypeId::Tuple)
      raise(code::NOT_IMPLEMENTED,
            "IN with a multi-column subquery is not supported by the stand-in");
    Type lt = lhs.type.bare(), qt = q.types[0].bare();
    if (is_string(lt) != is_string(qt) || is_float(lt.id) || is_float(qt.id))
      illegal_types("in", lhs.type, q.types[0]);
    sql = fmt::format("({} IN ({}))", lhs.sql, q.sql);
  } else {
    std::vector<ExprPtr> elems = rhs.args;
    if (lhs.type.id == TypeId::Tuple) {
      size_t n = lhs.elements.size();
      bool flat =
          elems.size() == n && std::none_of(elems.begin(), elems.end(), [](const ExprPtr& x) {
            return x->kind == Expr::Kind::function && x->name == "tuple";
          });
      std::vector<std::vector<Value>> rows;
      if (flat) {
        auto t = std::make_shared<Expr>();
        t->kind = Expr::Kind::function;
        t->name = "tuple";
        t->args = elems;
        elems = {t};
      }
      for (const auto& el : elems) {
        if (el->kind != Expr::Kind::function || el->name != "tuple" || el->args.size() != n)
          raise(code::TYPE_MISMATCH, "Types of the tuple in IN do not match the left side");
        std::vector<Value> row;
        for (size_t i = 0; i < n; ++i) {
          Bound v = expr(*el->args[i], s);
          if (!v.value)
            raise(code::NOT_IMPLEMENTED, "IN over non-constant tuples is not supported");
          row.push_back(convert_value(*v.value, v.type, lhs.elements[i].type.with_nullable(true)));
        }
        rows.push_back(std::move(row));
      }
      std::string values, lefts;
      for (size_t i = 0; i < n; ++i) lefts += (i ? ", " : "") + lhs.elements[i].sql;
      for (size_t r = 0; r < rows.size(); ++r) {
        values += r ? ", (" : "(";
        for (size_t i = 0; i < n; ++i) values += (i ? ", " : "") + params_.add(rows[r][i]);
        values += ")";
      }
      sql = fmt::format("(({}) IN (VALUES {})", lefts, values);
      // The projections of the set on each column are implied by it; written out, they let the
      // store skip what no tuple of the set can match.
      for (size_t i = 0; i < n; ++i) {
        const Bound& el = lhs.elements[i];
        if (el.constant || el.aggregate) continue;
        std::string vals;
        std::vector<Value> seen;
        for (const auto& row : rows) {
          if (row[i].is_null() || std::find(seen.begin(), seen.end(), row[i]) != seen.end())
            continue;
          seen.push_back(row[i]);
          vals += (vals.empty() ? "" : ", ") + params_.add(row[i]);
        }
        if (!vals.empty()) sql += fmt::format(" AND {} IN ({})", el.sql, vals);
      }
      sql += ")";
    } else {
      std::string vals;
      for (const auto& el : elems) {
        Bound v = expr(*el, s);
        if (!v.value) raise(code::NOT_IMPLEMENTED, "IN over non-constant values is not supported");
        if (v.value->is_null()) continue;
        if (is_float(lhs.type.id) || is_float(v.type.id)) illegal_types("in", lhs.type, v.type);
        Value cv = convert_value(*v.value, v.type, lhs.type.bare());
        vals += (vals.empty() ? "" : ", ") + params_.add(cv);
      }
      sql = vals.empty() ? "0" : fmt::format("({} IN ({}))", lhs.sql, vals);
    }
  }
  if (negated) sql = "(NOT " + sql + ")";
  return combine_all(sql, uint8_result(lhs.type.nullable), parts);
}

Bound Binder::arithmetic(std::string_view fn, const Bound& a, const Bound& b) {
  Type ta = a.type.bare(), tb = b.type.bare();
  if (!is_numeric(ta.id) || !is_numeric(tb.id)) illegal_types(fn, a.type, b.type);
  Type r;
  char op = fn == "plus"       ? '+'
            : fn == "minus"    ? '-'
            : fn == "multiply" ? '*'
            : fn == "divide"   ? '/'
                               : '%';
  if (op == '/' || is_float(ta.id) || is_float(tb.id)) {
    r = Type::of(TypeId::Float64);
  } else {
    bool sa = is_signed_int(ta.id), sb = is_signed_int(tb.id);
    int bits = std::max(int_bits(ta.id), int_bits(tb.id));
    bool sign = sa || sb || op == '-';
    int grown = op == '%' ? bits : std::min(64, bits * 2);
    r = Type::of(sign ? signed_of_bits(grown) : unsigned_of_bits(grown));
  }
  r.nullable = a.type.nullable || b.type.nullable;
  return combine(fmt::format("ch_arith('{}', {}, {}, {}, {}, {})", op, a.sql, quoted_kind(ta.id),
                             b.sql, quoted_kind(tb.id), quoted_kind(r.id)),
                 r, {&a, &b});
}

Bound Binder::to_number(const Bound& a, TypeId to, std::string_view fn) {
  Type r = Type::of(to).with_nullable(a.type.nullable);
  if (is_nothing(a.type)) return constant(Value::null(), r.with_nullable(true));
  if (a.value) {
    Type from = a.type.bare();
    Value v = *a.value;
    if (!v.is_null()) {
      if (is_string(from))
        v = Value::integer(parse_number(v.s, to));
      else if (is_numeric(from.id))
        v = Value::integer(convert_number(v.i, number_kind(from.id), to));
      else
        raise(code::ILLEGAL_TYPE_OF_ARGUMENT, "Illegal type {} of argument of function {}",
              type_name(a.type), fn);
    }
    Bound c = constant(std::move(v), r);
    return c;
  }
  Type from = a.type.bare();
  Bound out = a;
  out.type = r;
  out.value.reset();
  if (from.id == to ||
      (is_integer(from.id) && is_integer(to) && from.id != TypeId::Bool &&
       int_bits(from.id) <= int_bits(to) && is_unsigned(from.id) == is_unsigned(to)))
    return out;
  char kind = is_string(from) ? 's' : number_kind(from.id);
  if (!is_string(from) && !is_numeric(from.id))
    raise(code::ILLEGAL_TYPE_OF_ARGUMENT, "Illegal type {} of argument of function {}",
          type_name(a.type), fn);
  out.sql = fmt::format("ch_convert({}, '{}', '{}')", a.sql, kind, type_name(Type::of(to)));
  return out;
}

Bound Binder::aggregate(const Expr& e, Scope& s) {
  const std::string& n = e.name;
  if (!s.allow_aggregates)
    raise(code::ILLEGAL_AGGREGATION, "Aggregate function {} is found in {} in query",
          format_expr(e), s.clause);
  if (s.in_aggregate)
    raise(code::ILLEGAL_AGGREGATION,
          "Aggregate function {} is found inside another aggregate function", format_expr(e));
  s.in_aggregate = true;
  std::vector<Bound> args;
  bool count_star = false;
  for (const auto& a : e.args) {
    if (a->kind == Expr::Kind::star && n == "count") {
      count_star = true;
      continue;
    }
    args.push_back(expr(*a, s));
  }
  s.in_aggregate = false;
  auto need = [&](size_t k) {
    if (args.size() != k)
      raise(code::NUMBER_OF_ARGUMENTS_DOESNT_MATCH,
            "Number of arguments for function {} doesn't match: passed {}, should be {}", n,
            args.size(), k);
  };
  Bound r;
  r.aggregate = true;
  if (n == "count" || n == "COUNT") {
    if (args.size() > 1) need(1);
    r.sql = args.empty() || count_star ? "count(*)" : "count(" + args[0].sql + ")";
    r.type = Type::of(TypeId::UInt64);
    return r;
  }
  if (n == "sum" || n == "SUM") {
    need(1);
    Type t = args[0].type.bare();
    if (!is_numeric(t.id))
      raise(code::ILLEGAL_TYPE_OF_ARGUMENT,
            "Illegal type {} of argument for aggregate function sum", type_name(args[0].type));
    r.type = Type::of(is_float(t.id)        ? TypeId::Float64
                      : is_signed_int(t.id) ? TypeId::Int64
                                            : TypeId::UInt64);
    r.sql = fmt::format("ch_sum({}, {})", args[0].sql, quoted_kind(t.id));
    return r;
  }
  bool is_max = n == "max" || n == "MAX" || n == "maxOrNull";
  bool is_min = n == "min" || n == "MIN" || n == "minOrNull";
  if (is_max || is_min) {
    need(1);
    Type t = args[0].type;
    bool or_null = n.ends_with("OrNull");
    bool custom = t.id == TypeId::UInt64 || is_float(t.id);
    std::string inner = custom ? fmt::format("ch_{}({}, {})", is_max ? "max" : "min", args[0].sql,
                                             quoted_kind(t.id))
                               : fmt::format("{}({})", is_max ? "max" : "min", args[0].sql);
    if (or_null || t.nullable) {
      r.type = t.with_nullable(true);
      r.sql = inner;
    } else {
      // An empty set gives the type's default, not NULL.
      r.type = t;
      Value d = default_value(t);
      r.sql = fmt::format("coalesce({}, {})", inner, params_.add(d));
    }
    return r;
  }
  if (n == "argMax" || n == "argMin") {
    need(2);
    std::vector<const Bound*> keys;
    if (args[1].type.id == TypeId::Tuple)
      for (const auto& el : args[1].elements) keys.push_back(&el);
    else
      keys.push_back(&args[1]);
    std::string kinds, sqls;
    for (const Bound* k : keys) {
      kinds += is_string(k->type) ? 's' : number_kind(k->type.id);
      sqls += ", " + k->sql;
    }
    std::string inner = fmt::format("ch_{}({}, '{}'{})", n == "argMax" ? "argmax" : "argmin",
                                    args[0].sql, kinds, sqls);
    r.type = args[0].type;
    r.sql = r.type.nullable
                ? inner
                : fmt::format("coalesce({}, {})", inner, params_.add(default_value(r.type)));
    return r;
  }
  if (n == "any") {
    need(1);
    r.type = args[0].type;
    r.sql = r.type.nullable ? "ch_any(" + args[0].sql + ")"
                            : fmt::format("coalesce(ch_any({}), {})", args[0].sql,
                                          params_.add(default_value(r.type)));
    return r;
  }
  raise(code::UNKNOWN_AGGREGATE_FUNCTION, "Unknown aggregate function {}", n);
}

bool is_aggregate_name(std::string_view n) {
  static constexpr std::string_view kNames[] = {"count",  "COUNT",  "sum", "SUM",       "max",
                                                "MAX",    "min",    "MIN", "maxOrNull", "minOrNull",
                                                "argMax", "argMin", "any"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

Bound Binder::function(const Expr& e, Scope& s) {
  const std::string& n = e.name;
  if (is_aggregate_name(n)) return aggregate(e, s);
  if (n == "in" || n == "notIn") return in(e, s, n == "notIn");
  std::vector<Bound> a;
  for (const auto& x : e.args) a.push_back(expr(*x, s));
  auto need = [&](size_t lo, size_t hi) {
    if (a.size() < lo || a.size() > hi)
      raise(code::NUMBER_OF_ARGUMENTS_DOESNT_MATCH,
            "Number of arguments for function {} doesn't match: passed {}", n, a.size());
  };
  auto need_string = [&](size_t i) {
    if (!is_string(a[i].type) && !is_nothing(a[i].type))
      raise(code::ILLEGAL_TYPE_OF_ARGUMENT, "Illegal type {} of argument of function {}",
            type_name(a[i].type), n);
  };
  auto any_nullable = [&] {
    return std::any_of(a.begin(), a.end(), [](const Bound& b) { return b.type.nullable; });
  };
  static const std::set<std::string_view> kComparisons = {
      "equals", "notEquals", "less", "greater", "lessOrEquals", "greaterOrEquals"};
  if (kComparisons.contains(n)) {
    need(2, 2);
    return compare(n, a[0], a[1]);
  }
  if (n == "and" || n == "or") {
    if (a.size() < 2) need(2, 64);
    std::string sql;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!is_number_like(a[i].type.id) && !is_nothing(a[i].type))
        raise(code::ILLEGAL_TYPE_OF_ARGUMENT, "Illegal type ({}) of argument of function {}",
              type_name(a[i].type), n);
      sql += (i ? (n == "and" ? " AND " : " OR ") : "") + a[i].sql;
    }
    return combine_all("(" + sql + ")", uint8_result(any_nullable()), a);
  }
  if (n == "not") {
    need(1, 1);
    return combine("(NOT " + a[0].sql + ")", uint8_result(a[0].type.nullable), {&a[0]});
  }
  if (n == "isNull" || n == "isNotNull") {
    need(1, 1);
    return combine("(" + a[0].sql + (n == "isNull" ? " IS NULL)" : " IS NOT NULL)"),
                   uint8_result(false), {&a[0]});
  }
  if (n == "plus" || n == "minus" || n == "multiply" || n == "divide" || n == "modulo") {
    need(2, 2);
    return arithmetic(n, a[0], a[1]);
  }
  if (n == "negate") {
    need(1, 1);
    Bound zero = constant(Value::integer(0), Type::of(TypeId::UInt8));
    return arithmetic("minus", zero, a[0]);
  }
  if (n == "tuple") {
    Bound t = combine_all("", Type::of(TypeId::Tuple), a);
    for (const auto& x : a) t.type.elements.push_back(x.type);
    t.elements = a;
    return t;
  }
  if (n == "if" || n == "multiIf") {
    if (n == "if") need(3, 3);
    if (a.size() < 3 || a.size() % 2 == 0)
      raise(code::NUMBER_OF_ARGUMENTS_DOESNT_MATCH, "Invalid number of arguments for function {}",
            n);
    std::vector<Type> ts;
    for (size_t i = 1; i < a.size(); i += 2) ts.push_back(a[i].type);
    ts.push_back(a.back().type);
    Type r = common_type(ts);
    std::string sql = "CASE";
    for (size_t i = 0; i + 1 < a.size(); i += 2)
      sql += " WHEN " + a[i].sql + " THEN " + convert(a[i + 1], r).sql;
    sql += " ELSE " + convert(a.back(), r).sql + " END";
    return combine_all(sql, r, a);
  }
  if (n == "coalesce" || n == "ifNull") {
    if (n == "ifNull") need(2, 2);
    if (a.empty()) need(1, 64);
    std::vector<Type> ts;
    for (const auto& x : a) ts.push_back(x.type);
    Type r = common_type(ts);
    // Non-Nullable as soon as one argument cannot be NULL.
    r.nullable = std::all_of(a.begin(), a.end(), [](const Bound& b) { return b.type.nullable; });
    std::string sql = "coalesce(";
    for (size_t i = 0; i < a.size(); ++i)
      sql += (i ? ", " : "") + convert(a[i], r.with_nullable(true)).sql;
    if (a.size() == 1) sql += ", NULL";
    return combine_all(sql + ")", r, a);
  }
  if (n == "assumeNotNull") {
    need(1, 1);
    if (!a[0].type.nullable) return a[0];
    Type r = a[0].type.non_nullable();
    return combine(fmt::format("coalesce({}, {})", a[0].sql, params_.add(default_value(r))), r,
                   {&a[0]});
  }
  static const std::map<std::string_view, TypeId> kToNumber = {
      {"toUInt8", TypeId::UInt8},     {"toUInt16", TypeId::UInt16}, {"toUInt32", TypeId::UInt32},
      {"toUInt64", TypeId::UInt64},   {"toInt8", TypeId::Int8},     {"toInt16", TypeId::Int16},
      {"toInt32", TypeId::Int32},     {"toInt64", TypeId::Int64},   {"toFloat32", TypeId::Float32},
      {"toFloat64", TypeId::Float64}, {"toBool", TypeId::Bool}};
  if (auto it = kToNumber.find(n); it != kToNumber.end()) {
    need(1, 1);
    return to_number(a[0], it->second, n);
  }
  if (n == "toString") {
    need(1, 1);
    Type t = a[0].type.bare();
    Type r = Type::of(TypeId::String).with_nullable(a[0].type.nullable);
    if (is_string(t)) return a[0];
    if (t.id == TypeId::DateTime64)
      return combine(fmt::format("ch_datetime64_text({}, {})", a[0].sql, t.scale), r, {&a[0]});
    if (!is_numeric(t.id))
      raise(code::NOT_IMPLEMENTED, "toString({}) is not supported by the stand-in", type_name(t));
    return combine(fmt::format("ch_number_text({}, {})", a[0].sql, quoted_kind(t.id)), r, {&a[0]});
  }
  if (n == "toUnixTimestamp64Milli") {
    need(1, 1);
    if (a[0].type.id != TypeId::DateTime64)
      raise(code::ILLEGAL_TYPE_OF_ARGUMENT,
            "The only argument for function toUnixTimestamp64Milli must be DateTime64, got {}",
            type_name(a[0].type));
    int sc = a[0].type.scale;
    std::string sql = sc == 3  ? a[0].sql
                      : sc > 3 ? fmt::format("ch_scale({}, 1, {})", a[0].sql, pow10(sc - 3))
                               : fmt::format("ch_scale({}, {}, 1)", a[0].sql, pow10(3 - sc));
    return combine(sql, Type::of(TypeId::Int64).with_nullable(a[0].type.nullable), {&a[0]});
  }
  if (n == "fromUnixTimestamp64Milli") {
    need(1, 2);
    if (!is_integer(a[0].type.id))
      raise(code::ILLEGAL_TYPE_OF_ARGUMENT,
            "The first argument for function fromUnixTimestamp64Milli must be an integer, got {}",
            type_name(a[0].type));
    Type r = Type::datetime64(3).with_nullable(a[0].type.nullable);
    if (a.size() == 2) {
      if (!a[1].value || a[1].value->kind != Value::Kind::text)
        raise(code::ILLEGAL_TYPE_OF_ARGUMENT,
              "The timezone of fromUnixTimestamp64Milli must be a constant string");
      r.timezone = a[1].value->s;
    }
    Bound out = a[0];
    out.type = r;
    return out;
  }
  if (n == "now64" || n == "now") {
    int scale = 0;
    if (n == "now64") {
      need(0, 2);
      scale = 3;
      if (!a.empty()) {
        if (!a[0].value || a[0].value->kind != Value::Kind::integer || a[0].value->i > 9)
          raise(code::ILLEGAL_TYPE_OF_ARGUMENT,
                "The precision of now64 must be a constant from 0 to 9");
        scale = static_cast<int>(a[0].value->i);
      }
    } else {
      need(0, 1);
    }
    int64_t ticks = scale >= 3 ? opts_.now_ms * pow10(scale - 3) : opts_.now_ms / pow10(3 - scale);
    if (n == "now")
      return constant(Value::integer(opts_.now_ms / 1000), Type::of(TypeId::DateTime));
    Bound c = constant(Value::integer(ticks), Type::datetime64(scale));
    return c;
  }
  if (n == "replaceAll" || n == "replace") {
    need(3, 3);
    for (size_t i = 0; i < 3; ++i) need_string(i);
    return combine(fmt::format("ch_replace_all({}, {}, {})", a[0].sql, a[1].sql, a[2].sql),
                   Type::of(TypeId::String).with_nullable(any_nullable()), {&a[0], &a[1], &a[2]});
  }
  if (n == "countSubstrings") {
    need(2, 2);
    need_string(0);
    need_string(1);
    return combine(fmt::format("ch_count_substrings({}, {})", a[0].sql, a[1].sql),
                   Type::of(TypeId::UInt64).with_nullable(any_nullable()), {&a[0], &a[1]});
  }
  if (n == "position" || n == "positionCaseInsensitive" || n == "locate") {
    need(2, 2);
    need_string(0);
    need_string(1);
    return combine(fmt::format("ch_position({}, {}, {})", a[0].sql, a[1].sql,
                               n == "positionCaseInsensitive" ? 1 : 0),
                   Type::of(TypeId::UInt64).with_nullable(any_nullable()), {&a[0], &a[1]});
  }
  if (n == "length" || n == "notEmpty" || n == "empty") {
    need(1, 1);
    need_string(0);
    std::string len = "ch_length(" + a[0].sql + ")";
    std::string sql = n == "length"     ? len
                      : n == "notEmpty" ? "(" + len + " > 0)"
                                        : "(" + len + " = 0)";
    return combine(
        sql,
        Type::of(n == "length" ? TypeId::UInt64 : TypeId::UInt8).with_nullable(a[0].type.nullable),
        {&a[0]});
  }
  if (n == "endsWith" || n == "startsWith") {
    need(2, 2);
    need_string(0);
    need_string(1);
    return combine(fmt::format("ch_{}({}, {})", n == "endsWith" ? "ends_with" : "starts_with",
                               a[0].sql, a[1].sql),
                   uint8_result(any_nullable()), {&a[0], &a[1]});
  }
  if (n == "lower" || n == "upper") {
    need(1, 1);
    need_string(0);
    return combine(fmt::format("ch_case({}, {})", a[0].sql, n == "upper" ? 1 : 0),
                   Type::of(TypeId::String).with_nullable(a[0].type.nullable), {&a[0]});
  }
  if (n == "like" || n == "notLike") {
    need(2, 2);
    need_string(0);
    need_string(1);
    std::string sql = fmt::format("ch_like({}, {})", a[0].sql, a[1].sql);
    if (n == "notLike") sql = "(NOT " + sql + ")";
    return combine(sql, uint8_result(any_nullable()), {&a[0], &a[1]});
  }
  if (n == "concat") {
    if (a.size() < 2) need(2, 64);
    std::string sql;
    for (size_t i = 0; i < a.size(); ++i) {
      need_string(i);
      sql += (i ? " || " : "") + a[i].sql;
    }
    return combine_all("(" + sql + ")", Type::of(TypeId::String).with_nullable(any_nullable()), a);
  }
  raise(code::UNKNOWN_FUNCTION, "Unknown function {}", n);
}

}  // namespace

BoundQuery bind_query(BinderHost& host, const SelectUnion& q, Params& params,
                      const BindOptions& opts) {
  return Binder(host, params, opts).query(q);
}

Bound bind_row_expression(BinderHost& host, const Expr& e, const std::vector<PhysicalColumn>& cols,
                          Params& params, const BindOptions& opts) {
  Binder b(host, params, opts);
  Scope s;
  s.prefer_columns = true;
  s.clause = "WHERE";
  Source src;
  for (const auto& c : cols) src.columns.push_back({c.name, c.type, c.sql});
  s.sources.push_back(std::move(src));
  return b.expr(e, s);
}

}  // namespace clickhouse_standin
