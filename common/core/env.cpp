#include "common/core/env.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "common/core/log.h"
#include "common/core/utf8.h"

namespace nolt::env {
namespace {

constexpr std::string_view kTarget = "nolt_server::env";
constexpr std::string_view kNotUtf8 = "environment variable was not valid unicode";

// Characters a message shows escaped: controls, format characters, separators other than the
// blank, private use and noncharacters.
bool is_unprintable(int32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x061C || c == 0x180E || c == 0x1680 || c == 0xFEFF)
    return true;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F) return true;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F))
    return true;
  if (c == 0x3000 || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

Error unreadable_error(const char* name) { return Error(std::string(kNotUtf8)).context("reading {}", name); }

}  // namespace

bool is_white_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(utf8::decode(text, next))) break;
    begin = next;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < text.size()) {
    int32_t cp = utf8::decode(text, i);
    if (cp < 0) ++i;  // not text: a byte that is never white space
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

Lookup lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {VarState::unset, {}};
  std::string raw(value);
  if (!is_valid_utf8(raw)) return {VarState::unreadable, std::move(raw)};
  if (trim_unicode_space(raw).empty()) return {VarState::blank, std::move(raw)};
  return {VarState::set, std::move(raw)};
}

// Not a ByteEscaper: it reads UTF-8 code points and chooses what an undecodable byte becomes.
std::string quoted(std::string_view raw, NonUtf8 non_utf8) {
  std::string out = "\"";
  size_t i = 0;
  while (i < raw.size()) {
    size_t start = i;
    int32_t cp = utf8::decode(raw, i);
    if (cp < 0) {
      if (non_utf8 == NonUtf8::hex_escape) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[start]));
      } else {
        out += "\xEF\xBF\xBD";
      }
      i = start + 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(raw.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

Result<std::optional<std::string>> env_string_opt(const char* name) {
  Lookup l = lookup(name);
  switch (l.state) {
    case VarState::unset:
    case VarState::blank: return std::nullopt;
    case VarState::unreadable: return std::unexpected(unreadable_error(name));
    case VarState::set: return std::move(l.raw);
  }
  std::unreachable();
}

Result<std::string> env_string_or(const char* name, std::string_view default_value) {
  auto v = NOLT_TRY(env_string_opt(name));
  return v ? std::move(*v) : std::string(default_value);
}

std::optional<std::string> env_string_opt_lenient(const char* name) {
  Lookup l = lookup(name);
  if (l.state == VarState::set) return std::move(l.raw);
  if (l.state == VarState::unreadable) {
    NOLT_LOG(warn, kTarget, "unreadable string environment setting; treating as unset",
             {"error", kNotUtf8}, {"setting", name});
  }
  return std::nullopt;
}

std::string env_string_lenient(const char* name, std::string_view default_value) {
  Lookup l = lookup(name);
  if (l.state == VarState::set) return std::move(l.raw);
  if (l.state == VarState::unreadable) {
    NOLT_LOG(warn, kTarget, "unreadable string environment setting; using default",
             {"error", kNotUtf8}, {"setting", name}, {"default", default_value});
  }
  return std::string(default_value);
}

Result<bool> parse_env_bool(std::string_view name, std::string_view raw) {
  std::string lower(trim_unicode_space(raw));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "1" || lower == "on" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "off" || lower == "no") return false;
  return fail("{} must be true/false, 1/0, on/off, or yes/no; got {}", name, quoted(raw));
}

Result<bool> env_bool(const char* name, bool default_value) {
  Lookup l = lookup(name);
  switch (l.state) {
    case VarState::unset:
    case VarState::blank: return default_value;
    case VarState::unreadable: return std::unexpected(unreadable_error(name));
    case VarState::set: return parse_env_bool(name, l.raw);
  }
  std::unreachable();
}

bool env_bool_lenient(const char* name, bool default_value) {
  Lookup l = lookup(name);
  if (l.state == VarState::unreadable) {
    NOLT_LOG(warn, kTarget, "unreadable boolean environment setting; using default",
             {"default", default_value}, {"error", kNotUtf8}, {"setting", name});
  }
  if (l.state != VarState::set) return default_value;
  auto parsed = parse_env_bool(name, l.raw);
  if (parsed) return *parsed;
  NOLT_LOG(warn, kTarget, "invalid boolean environment setting; using default", {"value", l.raw},
           {"default", default_value}, {"error", parsed.error().to_string()});
  return default_value;
}

Result<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return fail("number too large to fit in target type");
  return value;
}

Result<uint64_t> env_u64(const char* name, uint64_t default_value, uint64_t min, uint64_t max) {
  Lookup l = lookup(name);
  switch (l.state) {
    case VarState::unset:
    case VarState::blank: return default_value;
    case VarState::unreadable: return std::unexpected(unreadable_error(name));
    case VarState::set: break;
  }
  auto parsed = parse_u64(trim_unicode_space(l.raw));
  if (!parsed) {
    return std::unexpected(std::move(parsed).error().context(
        "{} must be a non-negative integer; got {}", name, quoted(l.raw)));
  }
  if (*parsed < min || *parsed > max) {
    return fail("{} must be between {} and {}; got {}", name, min, max, quoted(l.raw));
  }
  return *parsed;
}

uint64_t env_u64_clamped(const char* name, uint64_t default_value, uint64_t min, uint64_t max) {
  Lookup l = lookup(name);
  if (l.state == VarState::unreadable) {
    NOLT_LOG(warn, kTarget, "unreadable integer environment setting; using default",
             {"default", default_value}, {"error", kNotUtf8}, {"setting", name});
  }
  if (l.state != VarState::set) return default_value;
  auto parsed = parse_u64(trim_unicode_space(l.raw));
  uint64_t used;
  if (parsed) {
    if (min > max) {
      fmt::print(stderr, "min > max. min = {}, max = {}\n", min, max);
      std::abort();
    }
    if (*parsed >= min && *parsed <= max) return *parsed;
    used = *parsed < min ? min : max;
  } else {
    used = default_value;
  }
  NOLT_LOG(warn, kTarget, "invalid or out-of-range integer environment setting; using bounded value",
           {"setting", name}, {"configured", l.raw}, {"value", used}, {"min", min}, {"max", max});
  return used;
}

std::span<const LegacyVariable> shared_legacy_variables() {
  static constexpr std::array<LegacyVariable, 20> kShared{{
      {"VADR2_SERVER_MODE", "NOLT_SERVER_MODE"},
      {"VADR2_ALLOWED_ORIGINS", "NOLT_ALLOWED_ORIGINS"},
      {"VADR2_WATCHDOG_URL", "NOLT_WATCHDOG_URL"},
      {"VADR2_SERIES_CACHE", "NOLT_SERIES_CACHE"},
      {"VADR2_SERIES_CACHE_MB", "NOLT_SERIES_CACHE_MB"},
      {"VADR2_INGEST_BYTE_CAP", "NOLT_INGEST_BYTE_CAP"},
      {"VADR2_FLUSH_CONCURRENCY", "NOLT_FLUSH_CONCURRENCY"},
      {"VADR2_CAP_UNARY_FLUSHES", "NOLT_CAP_UNARY_FLUSHES"},
      {"VADR2_RUN_REAPER_ENABLED", "NOLT_RUN_REAPER_ENABLED"},
      {"VADR2_RUN_REAPER_BATCH_SIZE", "NOLT_RUN_REAPER_BATCH_SIZE"},
      {"VADR2_TEXT_INDEX_CACHE_MB", "NOLT_TEXT_INDEX_CACHE_MB"},
      {"VADR2_CHART_INFLIGHT_SERIES", "NOLT_CHART_INFLIGHT_SERIES"},
      {"VADR2_CDN_BACKEND", "NOLT_CDN_BACKEND"},
      {"VADR2_CDN_GCS_BUCKET", "NOLT_CDN_GCS_BUCKET"},
      {"VADR2_CDN_BACKFILL", "NOLT_CDN_BACKFILL"},
      {"VADR2_CDN_RECONCILE", "NOLT_CDN_RECONCILE"},
      {"VADR2_IMPORT_ENABLED", "NOLT_IMPORT_ENABLED"},
      {"VADR2_IMPORT_CUT_ROWS", "NOLT_IMPORT_CUT_ROWS"},
      {"VADR2_IMPORT_CONCURRENCY", "NOLT_IMPORT_CONCURRENCY"},
      {"VADR2_PROMETHEUS_URL", "NOLT_PROMETHEUS_URL"},
  }};
  return kShared;
}

Result<void> reject_legacy_env() {
  static constexpr std::array<LegacyVariable, 1> kServerOnly{{{"CDN_ROOT", "NOLT_CDN_ROOT"}}};
  return reject_legacy_env({shared_legacy_variables(), kServerOnly});
}

Result<void> reject_legacy_env(std::initializer_list<std::span<const LegacyVariable>> tables) {
  for (std::span<const LegacyVariable> table : tables) {
    for (const auto& [legacy, replacement] : table) {
      if (std::getenv(legacy) != nullptr) {
        return fail("{} is no longer supported; use {}", legacy, replacement);
      }
    }
  }
  if (std::getenv("VADR2_RUN_REAPER_INTERVAL_SECONDS") != nullptr) {
    return fail(
        "VADR2_RUN_REAPER_INTERVAL_SECONDS is no longer supported; remove it (the production "
        "cadence is fixed at one hour)");
  }
  if (std::getenv("NOLT_RUN_REAPER_INTERVAL_SECONDS") != nullptr) {
    return fail(
        "NOLT_RUN_REAPER_INTERVAL_SECONDS is not supported; remove it (the production cadence is "
        "fixed at one hour)");
  }
  return {};
}

}  // namespace nolt::env
