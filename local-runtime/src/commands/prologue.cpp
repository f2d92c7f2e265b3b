/*
 * Reads the environment before a command does its work, turning retired names and malformed values
 * into errors.
 */
#include "local-runtime/src/commands/prologue.h"

#include <array>
#include <cstdlib>

#include "common/core/env.h"
#include "common/core/utf8.h"

namespace nolt_local::commands {

std::span<const nolt::env::LegacyVariable> local_legacy_variables() {
  // Static storage, because the returned span refers to the array after the call has ended.
  static constexpr std::array<nolt::env::LegacyVariable, 2> kLocal{{
      {"VADR2_LOCAL_ROOT", "NOLT_LOCAL_ROOT"},
      {"VADR2_LOCAL_NO_INSTALL", "NOLT_LOCAL_NO_INSTALL"},
  }};
  return kLocal;
}

nolt::Result<void> reject_legacy_env() {
  return nolt::env::reject_legacy_env(
      {local_legacy_variables(), nolt::env::shared_legacy_variables()});
}

nolt::Result<bool> install_allowed_from_env() {
  constexpr const char* kName = "NOLT_LOCAL_NO_INSTALL";
  const char* raw = std::getenv(kName);
  if (raw == nullptr) return true;
  // Bytes that are not valid UTF-8 are replaced here, so they end in the error below instead of a
  // decoding failure.
  std::string text = nolt::utf8::lossy(raw);
  std::string value(nolt::env::trim_unicode_space(text));
  // Only ASCII letters are lowered: " TRUE " is trimmed, becomes "true" and forbids installing.
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (value.empty() || value == "0" || value == "false" || value == "no" || value == "off") {
    return true;
  }
  if (value == "1" || value == "true" || value == "yes" || value == "on") return false;
  return nolt::fail("{} must be one of 1/true/yes/on or 0/false/no/off, got {}", kName,
                    nolt::env::quoted(value));
}

}  // namespace nolt_local::commands
