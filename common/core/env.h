// Setting readers and the legacy-variable guard, shared by nolt-server and nolt.
//
// Every reader treats a variable that is unset, or blank once Unicode white space is trimmed, as
// unset. String readers return the raw (untrimmed) value; boolean and integer readers parse the
// trimmed value. Strict readers return a SettingError; lenient readers log one warning (target
// "nolt_server::env") and fall back to the default or the nearer bound. Nothing is cached: every
// call looks the variable up again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt::env {

// A message naming the variable, optionally with a cause; renders as "message: cause".
using SettingError = Error;

enum class VarState { unset, unreadable, blank, set };

struct Lookup {
  VarState state;
  std::string raw;  // as found in the environment (also for unreadable values)
};

Lookup lookup(const char* name);

// The value in double quotes with \" \\ \t \r \n \0 escaped and \u{hex} for other characters that
// cannot be printed. A byte that is not UTF-8 becomes U+FFFD, or \xHH with `hex_escape`.
enum class NonUtf8 { replace, hex_escape };
std::string quoted(std::string_view raw, NonUtf8 non_utf8 = NonUtf8::replace);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Unicode's White_Space property of a code point.
bool is_white_space(int32_t cp);
bool is_valid_utf8(std::string_view text);

Result<std::optional<std::string>> env_string_opt(const char* name);
Result<std::string> env_string_or(const char* name, std::string_view default_value);
std::optional<std::string> env_string_opt_lenient(const char* name);
std::string env_string_lenient(const char* name, std::string_view default_value);

Result<bool> parse_env_bool(std::string_view name, std::string_view raw);
Result<bool> env_bool(const char* name, bool default_value);
bool env_bool_lenient(const char* name, bool default_value);

// Parses an optional "+" and decimal digits into an unsigned 64-bit value.
Result<uint64_t> parse_u64(std::string_view trimmed);
Result<uint64_t> env_u64(const char* name, uint64_t default_value, uint64_t min, uint64_t max);
uint64_t env_u64_clamped(const char* name, uint64_t default_value, uint64_t min, uint64_t max);

// Refuses the retired VADR2_ names, CDN_ROOT and the removed reaper-interval settings, whatever
// their value; the first hit in table order is reported.
Result<void> reject_legacy_env();

// A retired variable and the setting that replaced it.
struct LegacyVariable {
  const char* name;
  const char* replacement;
};
// The retired server settings that both programs refuse, in the order they are checked.
std::span<const LegacyVariable> shared_legacy_variables();
// The guard with other tables: the first variable of the tables, in order, present with any
// value, then the removed reaper-interval settings.
Result<void> reject_legacy_env(std::initializer_list<std::span<const LegacyVariable>> tables);

}  // namespace nolt::env
