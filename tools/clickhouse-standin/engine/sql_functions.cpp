#include "tools/clickhouse-standin/engine/sql_functions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/sqlite.h"
#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {
namespace {

std::string_view text_arg(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

char kind_arg(sqlite3_value* v) {
  std::string_view k = text_arg(v);
  return k.empty() ? 'i' : k[0];
}

TypeId type_of_kind(char k) {
  switch (k) {
    case 'u':
      return TypeId::UInt64;
    case 'f':
      return TypeId::Float32;
    case 'd':
      return TypeId::Float64;
    default:
      return TypeId::Int64;
  }
}

bool any_null(int argc, sqlite3_value** argv, int count) {
  for (int i = 0; i < count && i < argc; ++i)
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
  return false;
}

void result_text(sqlite3_context* ctx, std::string s) {
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ---- scalar functions

void fn_u64_ord(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]) ^ std::numeric_limits<int64_t>::min());
}

void fn_float_ord(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  int64_t v = sqlite3_value_int64(argv[0]);
  if (kind_arg(argv[1]) == 'f') {
    auto b = static_cast<uint32_t>(v);
    b = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    return sqlite3_result_int64(ctx, b);
  }
  auto b = static_cast<uint64_t>(v);
  b = (b & 0x8000000000000000ULL) ? ~b : (b | 0x8000000000000000ULL);
  sqlite3_result_int64(ctx, static_cast<int64_t>(b ^ 0x8000000000000000ULL));
}

void fn_num_cmp(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 4)) return sqlite3_result_null(ctx);
  long double a =
      stored_to_long_double(type_of_kind(kind_arg(argv[1])), sqlite3_value_int64(argv[0]));
  long double b =
      stored_to_long_double(type_of_kind(kind_arg(argv[3])), sqlite3_value_int64(argv[2]));
  if (std::isnan(a) || std::isnan(b)) return sqlite3_result_null(ctx);
  // Exact for every pair of 64-bit integers: compare as 128-bit when both are integral.
  char ka = kind_arg(argv[1]), kb = kind_arg(argv[3]);
  if ((ka == 'i' || ka == 'u') && (kb == 'i' || kb == 'u')) {
    __int128 x = ka == 'u'
                     ? static_cast<__int128>(static_cast<uint64_t>(sqlite3_value_int64(argv[0])))
                     : sqlite3_value_int64(argv[0]);
    __int128 y = kb == 'u'
                     ? static_cast<__int128>(static_cast<uint64_t>(sqlite3_value_int64(argv[2])))
                     : sqlite3_value_int64(argv[2]);
    return sqlite3_result_int(ctx, x < y ? -1 : x > y ? 1 : 0);
  }
  sqlite3_result_int(ctx, a < b ? -1 : a > b ? 1 : 0);
}

void fn_arith(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 6)) return sqlite3_result_null(ctx);
  char op = text_arg(argv[0]).empty() ? '+' : text_arg(argv[0])[0];
  char ka = kind_arg(argv[2]), kb = kind_arg(argv[4]), kr = kind_arg(argv[5]);
  int64_t a = sqlite3_value_int64(argv[1]), b = sqlite3_value_int64(argv[3]);
  if (kr == 'f' || kr == 'd' || op == '/') {
    long double x = stored_to_long_double(type_of_kind(ka), a);
    long double y = stored_to_long_double(type_of_kind(kb), b);
    long double r = op == '+'   ? x + y
                    : op == '-' ? x - y
                    : op == '*' ? x * y
                    : op == '/' ? x / y
                                : std::fmod(x, y);
    if (kr == 'f') return sqlite3_result_int64(ctx, f32_to_stored(static_cast<float>(r)));
    return sqlite3_result_int64(ctx, f64_to_stored(static_cast<double>(r)));
  }
  // Integers wrap modulo 2^64, as ClickHouse's do.
  uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b), r = 0;
  switch (op) {
    case '+':
      r = x + y;
      break;
    case '-':
      r = x - y;
      break;
    case '*':
      r = x * y;
      break;
    case '%':
      if (y == 0) return result_error(ctx, code::ILLEGAL_TYPE_OF_ARGUMENT, "Division by zero");
      if (kr == 'u')
        r = x % y;
      else
        r = static_cast<uint64_t>(a == std::numeric_limits<int64_t>::min() && b == -1 ? 0 : a % b);
      break;
    default:
      return result_error(ctx, code::LOGICAL_ERROR, "unknown arithmetic operator");
  }
  sqlite3_result_int64(ctx, static_cast<int64_t>(r));
}

void fn_convert(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string_view to = text_arg(argv[2]);
  char from = kind_arg(argv[1]);
  try {
    Type t = Type::of(TypeId::Int64);
    static constexpr std::pair<std::string_view, TypeId> kTypes[] = {
        {"UInt8", TypeId::UInt8},     {"UInt16", TypeId::UInt16}, {"UInt32", TypeId::UInt32},
        {"UInt64", TypeId::UInt64},   {"Int8", TypeId::Int8},     {"Int16", TypeId::Int16},
        {"Int32", TypeId::Int32},     {"Int64", TypeId::Int64},   {"Float32", TypeId::Float32},
        {"Float64", TypeId::Float64}, {"Bool", TypeId::Bool}};
    for (auto [n, id] : kTypes)
      if (n == to) t.id = id;
    if (from == 's') return sqlite3_result_int64(ctx, parse_number(text_arg(argv[0]), t.id));
    sqlite3_result_int64(ctx, convert_number(sqlite3_value_int64(argv[0]), from, t.id));
  } catch (const SqlError& e) {
    result_error(ctx, e.code(), e.message());
  }
}

void fn_number_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  result_text(ctx, number_text(sqlite3_value_int64(argv[0]), type_of_kind(kind_arg(argv[1]))));
}

void fn_datetime64_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  result_text(ctx, datetime64_text(sqlite3_value_int64(argv[0]), sqlite3_value_int(argv[1])));
}

void fn_scale(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  int64_t v = sqlite3_value_int64(argv[0]);
  int64_t mul = sqlite3_value_int64(argv[1]), div = sqlite3_value_int64(argv[2]);
  if (div > 1) {
    int64_t q = v / div;
    if ((v % div != 0) && (v < 0)) --q;  // floor
    v = q;
  }
  sqlite3_result_int64(ctx, v * mul);
}

void fn_replace_all(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 3)) return sqlite3_result_null(ctx);
  std::string_view s = text_arg(argv[0]), from = text_arg(argv[1]), to = text_arg(argv[2]);
  if (from.empty()) return result_text(ctx, std::string(s));
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  result_text(ctx, std::move(out));
}

void fn_count_substrings(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 2)) return sqlite3_result_null(ctx);
  std::string_view s = text_arg(argv[0]), n = text_arg(argv[1]);
  if (n.empty()) return sqlite3_result_int64(ctx, 0);
  int64_t count = 0;
  for (size_t at = s.find(n); at != std::string_view::npos; at = s.find(n, at + n.size())) ++count;
  sqlite3_result_int64(ctx, count);
}

// LIKE as ClickHouse matches it: case-sensitive, % and _ as wildcards, backslash escapes.
bool like_match(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '%') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      bool escaped = p[pi] == '\\' && pi + 1 < p.size();
      char pc = escaped ? p[pi + 1] : p[pi];
      if ((!escaped && pc == '_') || pc == s[si]) {
        pi += escaped ? 2 : 1;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

void fn_like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 2)) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, like_match(text_arg(argv[0]), text_arg(argv[1])));
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

void fn_position(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 2)) return sqlite3_result_null(ctx);
  std::string_view s = text_arg(argv[0]), n = text_arg(argv[1]);
  bool ci = sqlite3_value_int(argv[2]) != 0;
  if (n.empty()) return sqlite3_result_int64(ctx, 1);
  for (size_t i = 0; i + n.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < n.size() && (ci ? ascii_lower(s[i + k]) == ascii_lower(n[k]) : s[i + k] == n[k]))
      ++k;
    if (k == n.size()) return sqlite3_result_int64(ctx, static_cast<int64_t>(i) + 1);
  }
  sqlite3_result_int64(ctx, 0);
}

void fn_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, static_cast<int64_t>(text_arg(argv[0]).size()));
}

void fn_ends_with(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 2)) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, text_arg(argv[0]).ends_with(text_arg(argv[1])));
}

void fn_starts_with(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (any_null(argc, argv, 2)) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, text_arg(argv[0]).starts_with(text_arg(argv[1])));
}

void fn_case(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string s(text_arg(argv[0]));
  bool upper = sqlite3_value_int(argv[1]) != 0;
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper) c = ascii_lower(c);
  }
  result_text(ctx, std::move(s));
}

// ---- aggregates

template <typename State>
State* state_of(sqlite3_context* ctx, bool create) {
  auto** slot = static_cast<State**>(sqlite3_aggregate_context(ctx, create ? sizeof(State*) : 0));
  if (!slot) return nullptr;
  if (!*slot && create) *slot = new State;
  return *slot;
}

template <typename State>
void free_state(sqlite3_context* ctx) {
  if (auto** slot = static_cast<State**>(sqlite3_aggregate_context(ctx, 0)); slot && *slot) {
    delete *slot;
    *slot = nullptr;
  }
}

struct SumState {
  uint64_t i = 0;
  long double f = 0;
  bool floating = false;
};

void sum_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  SumState* s = state_of<SumState>(ctx, true);
  char k = kind_arg(argv[1]);
  int64_t v = sqlite3_value_int64(argv[0]);
  if (k == 'f' || k == 'd') {
    s->floating = true;
    s->f += stored_to_long_double(type_of_kind(k), v);
  } else {
    s->i += static_cast<uint64_t>(v);
  }
}

void sum_final(sqlite3_context* ctx) {
  SumState* s = state_of<SumState>(ctx, false);
  // Integers sum (wrapping) in 64 bits, floats as Float64; an empty sum is 0 either way.
  int64_t out = 0;
  if (s) out = s->floating ? f64_to_stored(static_cast<double>(s->f)) : static_cast<int64_t>(s->i);
  sqlite3_result_int64(ctx, out);
  free_state<SumState>(ctx);
}

struct ExtremeState {
  bool has = false;
  int64_t best = 0;
};

template <bool kMax>
void extreme_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  ExtremeState* s = state_of<ExtremeState>(ctx, true);
  int64_t v = sqlite3_value_int64(argv[0]);
  int c = s->has ? compare_stored_numbers(type_of_kind(kind_arg(argv[1])), v, s->best) : 0;
  if (!s->has || (kMax ? c > 0 : c < 0)) {
    s->has = true;
    s->best = v;
  }
}

void extreme_final(sqlite3_context* ctx) {
  ExtremeState* s = state_of<ExtremeState>(ctx, false);
  if (s && s->has)
    sqlite3_result_int64(ctx, s->best);
  else
    sqlite3_result_null(ctx);
  free_state<ExtremeState>(ctx);
}

struct ArgState {
  sqlite3_value* arg = nullptr;
  std::vector<Value> key;
  std::string kinds;
  ~ArgState() { sqlite3_value_free(arg); }
};

int compare_keys(const std::string& kinds, const std::vector<Value>& a,
                 const std::vector<Value>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    char k = i < kinds.size() ? kinds[i] : 'i';
    Type t = Type::of(k == 's' ? TypeId::String : type_of_kind(k));
    if (int c = compare_values(t, a[i], b[i])) return c;
  }
  return 0;
}

template <bool kMax>
void arg_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  ArgState* s = state_of<ArgState>(ctx, true);
  std::vector<Value> key;
  for (int i = 2; i < argc; ++i) key.push_back(value_of(argv[i]));
  if (s->arg) {
    int c = compare_keys(s->kinds, key, s->key);
    if (kMax ? c <= 0 : c >= 0) return;  // the first row with the extreme key is kept
    sqlite3_value_free(s->arg);
  } else {
    s->kinds = std::string(text_arg(argv[1]));
  }
  s->arg = sqlite3_value_dup(argv[0]);
  s->key = std::move(key);
}

void arg_final(sqlite3_context* ctx) {
  ArgState* s = state_of<ArgState>(ctx, false);
  if (s && s->arg)
    sqlite3_result_value(ctx, s->arg);
  else
    sqlite3_result_null(ctx);
  free_state<ArgState>(ctx);
}

struct AnyState {
  sqlite3_value* v = nullptr;
  ~AnyState() { sqlite3_value_free(v); }
};

void any_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  AnyState* s = state_of<AnyState>(ctx, true);
  if (!s->v) s->v = sqlite3_value_dup(argv[0]);
}

void any_final(sqlite3_context* ctx) {
  AnyState* s = state_of<AnyState>(ctx, false);
  if (s && s->v)
    sqlite3_result_value(ctx, s->v);
  else
    sqlite3_result_null(ctx);
  free_state<AnyState>(ctx);
}

struct Scalar {
  const char* name;
  int args;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

}  // namespace

char number_kind(TypeId id) {
  switch (id) {
    case TypeId::UInt64:
      return 'u';
    case TypeId::Float32:
      return 'f';
    case TypeId::Float64:
      return 'd';
    default:
      return 'i';
  }
}

int64_t convert_number(int64_t v, char from, TypeId to) {
  if (from == 'f' || from == 'd') {
    long double x = stored_to_long_double(from == 'f' ? TypeId::Float32 : TypeId::Float64, v);
    if (to == TypeId::Float32) return f32_to_stored(static_cast<float>(x));
    if (to == TypeId::Float64) return f64_to_stored(static_cast<double>(x));
    if (std::isnan(x) || std::isinf(x)) return 0;
    if (to == TypeId::UInt64) {
      if (x < 0) return wrap_integer(TypeId::Int64, static_cast<int64_t>(x));
      return static_cast<int64_t>(
          static_cast<uint64_t>(std::min<long double>(x, 1.8446744073709551615e19L)));
    }
    long double clamped =
        std::clamp<long double>(x, -9.2233720368547758e18L, 9.2233720368547758e18L);
    return wrap_integer(to, static_cast<int64_t>(clamped));
  }
  if (to == TypeId::Float32 || to == TypeId::Float64) {
    long double x = from == 'u' ? static_cast<long double>(static_cast<uint64_t>(v)) : v;
    return to == TypeId::Float32 ? f32_to_stored(static_cast<float>(x))
                                 : f64_to_stored(static_cast<double>(x));
  }
  return wrap_integer(to, v);
}

int64_t parse_number(std::string_view s, TypeId to) {
  auto fail = [&]() -> int64_t {
    raise(code::CANNOT_PARSE_TEXT, "Cannot parse string '{}' as {}", s, type_name(Type::of(to)));
  };
  if (to == TypeId::Float32 || to == TypeId::Float64) {
    double d = 0;
    std::string t(s);
    if (t == "inf" || t == "+inf")
      d = INFINITY;
    else if (t == "-inf")
      d = -INFINITY;
    else if (t == "nan")
      d = NAN;
    else {
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return fail();
    }
    return to == TypeId::Float32 ? f32_to_stored(static_cast<float>(d)) : f64_to_stored(d);
  }
  if (to == TypeId::Bool) {
    if (s == "true" || s == "1") return 1;
    if (s == "false" || s == "0") return 0;
    return fail();
  }
  bool neg = !s.empty() && s[0] == '-';
  std::string_view digits = neg || (!s.empty() && s[0] == '+') ? s.substr(1) : s;
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return fail();
  if (neg && is_unsigned(to)) return fail();
  int64_t v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  int64_t w = wrap_integer(to, v);
  if (w != v && to != TypeId::UInt64) return fail();
  return w;
}

std::string number_text(int64_t v, TypeId id) {
  if (id == TypeId::UInt64) return std::to_string(static_cast<uint64_t>(v));
  if (id == TypeId::Bool) return v ? "true" : "false";
  if (is_float(id)) {
    double d = static_cast<double>(stored_to_long_double(id, v));
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return id == TypeId::Float32 ? fmt::format("{}", stored_to_f32(v)) : fmt::format("{}", d);
  }
  if (id == TypeId::DateTime64) return std::to_string(v);
  return std::to_string(v);
}

std::string datetime_text(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string date_text(int64_t days) {
  return datetime_text(days * 86400).substr(0, 10);
}

std::string datetime64_text(int64_t ticks, int scale) {
  int64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  int64_t secs = ticks / unit, frac = ticks % unit;
  if (frac < 0) {
    frac += unit;
    --secs;
  }
  std::string s = datetime_text(secs);
  if (scale > 0) s += fmt::format(".{:0{}}", frac, scale);
  return s;
}

void register_sql_functions(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  static constexpr Scalar kScalars[] = {
      {"ch_u64_ord", 1, fn_u64_ord},
      {"ch_float_ord", 2, fn_float_ord},
      {"ch_num_cmp", 4, fn_num_cmp},
      {"ch_arith", 6, fn_arith},
      {"ch_convert", 3, fn_convert},
      {"ch_number_text", 2, fn_number_text},
      {"ch_datetime64_text", 2, fn_datetime64_text},
      {"ch_scale", 3, fn_scale},
      {"ch_replace_all", 3, fn_replace_all},
      {"ch_count_substrings", 2, fn_count_substrings},
      {"ch_position", 3, fn_position},
      {"ch_length", 1, fn_length},
      {"ch_ends_with", 2, fn_ends_with},
      {"ch_starts_with", 2, fn_starts_with},
      {"ch_case", 2, fn_case},
      {"ch_like", 2, fn_like},
  };
  for (const auto& s : kScalars)
    sqlite3_create_function(db, s.name, s.args, kFlags, nullptr, s.fn, nullptr, nullptr);
  sqlite3_create_function(db, "ch_sum", 2, kFlags, nullptr, nullptr, sum_step, sum_final);
  sqlite3_create_function(db, "ch_max", 2, kFlags, nullptr, nullptr, extreme_step<true>,
                          extreme_final);
  sqlite3_create_function(db, "ch_min", 2, kFlags, nullptr, nullptr, extreme_step<false>,
                          extreme_final);
  sqlite3_create_function(db, "ch_argmax", -1, kFlags, nullptr, nullptr, arg_step<true>, arg_final);
  sqlite3_create_function(db, "ch_argmin", -1, kFlags, nullptr, nullptr, arg_step<false>,
                          arg_final);
  sqlite3_create_function(db, "ch_any", 1, kFlags, nullptr, nullptr, any_step, any_final);
}

}  // namespace clickhouse_standin
