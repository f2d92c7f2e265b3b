#include "tools/clickhouse-standin/engine/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/clickhouse-standin/engine/error.h"

namespace clickhouse_standin {
namespace {

enum class Kind { boolean, uint, seconds, text };

struct Known {
  std::string_view name;
  Kind kind;
};

// Settings that change what the stand-in does are honoured (async inserts are always flushed
// before the answer; mutations_sync, materialized_views_ignore_errors, optimize_on_insert,
// prefer_column_name_to_alias, readonly); the rest only tune ClickHouse's performance.
constexpr Known kKnown[] = {
    {"async_insert", Kind::boolean},
    {"wait_for_async_insert", Kind::boolean},
    {"wait_for_async_insert_timeout", Kind::seconds},
    {"async_insert_max_data_size", Kind::uint},
    {"async_insert_busy_timeout_ms", Kind::uint},
    {"async_insert_busy_timeout_max_ms", Kind::uint},
    {"async_insert_use_adaptive_busy_timeout", Kind::boolean},
    {"materialized_views_ignore_errors", Kind::boolean},
    {"mutations_sync", Kind::uint},
    {"prefer_column_name_to_alias", Kind::boolean},
    {"optimize_on_insert", Kind::boolean},
    {"readonly", Kind::uint},
    {"max_execution_time", Kind::seconds},
    {"max_query_size", Kind::uint},
    {"max_threads", Kind::uint},
    {"max_memory_usage", Kind::uint},
    {"max_insert_block_size", Kind::uint},
    {"insert_deduplicate", Kind::boolean},
    {"log_comment", Kind::text},
    {"send_progress_in_http_headers", Kind::boolean},
    {"http_headers_progress_interval_ms", Kind::uint},
    {"enable_analyzer", Kind::boolean},
    {"allow_experimental_analyzer", Kind::boolean},
    {"default_format", Kind::text},
    {"select_sequential_consistency", Kind::boolean},
};

const Known* find(std::string_view name) {
  for (const auto& k : kKnown)
    if (k.name == name) return &k;
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool Settings::is_known(std::string_view name) {
  return find(name) != nullptr;
}

void Settings::set(std::string_view name, std::string_view value) {
  const Known* k = find(name);
  if (!k)
    raise(code::UNKNOWN_SETTING,
          "Setting {} is neither a builtin setting nor started with the prefix 'SQL_' registered "
          "for user-defined settings",
          name);
  std::string v(value);
  switch (k->kind) {
    case Kind::boolean: {
      std::string l = lower(v);
      if (l == "1" || l == "true")
        v = "1";
      else if (l == "0" || l == "false")
        v = "0";
      else
        raise(code::CANNOT_PARSE_BOOL, "Cannot parse boolean value here: '{}' (setting {})", value,
              name);
      if ((name == "enable_analyzer" || name == "allow_experimental_analyzer") && v == "0")
        raise(code::NOT_IMPLEMENTED,
              "the stand-in resolves names only as the analyzer does ({} = 0)", name);
      break;
    }
    case Kind::uint: {
      uint64_t n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
        raise(code::CANNOT_PARSE_NUMBER, "Cannot parse '{}' as UInt64 for setting {}", value, name);
      if (name == "mutations_sync" && n > 2)
        raise(code::BAD_ARGUMENTS, "mutations_sync must be 0, 1 or 2, got {}", n);
      if (name == "readonly" && n > 2)
        raise(code::BAD_ARGUMENTS, "readonly must be 0, 1 or 2, got {}", n);
      break;
    }
    case Kind::seconds: {
      double d = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), d);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || d < 0)
        raise(code::CANNOT_PARSE_NUMBER, "Cannot parse '{}' as seconds for setting {}", value,
              name);
      break;
    }
    case Kind::text:
      break;
  }
  values_[std::string(name)] = std::move(v);
}

bool Settings::flag(std::string_view name, bool fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second == "1";
}

uint64_t Settings::number(std::string_view name, uint64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  uint64_t n = fallback;
  std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  return n;
}

std::string Settings::text(std::string_view name, std::string fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

}  // namespace clickhouse_standin
