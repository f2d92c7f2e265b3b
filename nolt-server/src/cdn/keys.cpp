/*
 * Maps file extensions to content types and checks media keys against the same table. kTypes is
 * both the allow-list and the type lookup, so adding a row also makes that extension uploadable
 * and its keys valid. Matching lower-cases ASCII only, independent of the locale.
 */
#include "nolt-server/src/cdn/keys.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/core/hex.h"

namespace nolt_server::cdn {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
    {"gz", "application/gzip"},   {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
    {"webp", "image/webp"},       {"tiff", "image/tiff"},
    {"txt", "text/plain"},        {"csv", "text/csv"},
    {"json", "application/json"}, {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},         {"webm", "video/webm"},
    {"pdf", "application/pdf"},   {"bin", "application/octet-stream"},
}};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

std::optional<std::string_view> extension_content_type(std::string_view extension) {
  // Every allowed extension is short ASCII: anything else cannot match, whatever its case.
  if (extension.size() > 4) return std::nullopt;
  // Lowering here lets callers pass either case: "PNG" finds image/png.
  std::string lowered = ascii_lowered(extension);
  for (const auto& [ext, type] : kTypes) {
    if (ext == lowered) return type;
  }
  return std::nullopt;
}

bool is_allowed_extension(std::string_view extension) {
  return extension_content_type(extension).has_value();
}

std::string_view key_content_type(std::string_view key) {
  // A key ending in "." has an empty extension, which matches no row and gets the default type as
  // well.
  size_t dot = key.rfind('.');
  if (dot == key.npos) return "application/octet-stream";
  return extension_content_type(key.substr(dot + 1)).value_or("application/octet-stream");
}

bool is_valid_cdn_key(std::string_view key) {
  size_t dot = key.rfind('.');
  if (dot == key.npos) return false;
  std::string_view name = key.substr(0, dot);
  if (name.size() < 4) return false;
  // Everything before the last dot must be hex, which also rules out slashes and further dots:
  // "abcd.PNG" passes, "abcd.tar.gz" does not.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return nolt::hex_value(c) >= 0; })) {
    return false;
  }
  return is_allowed_extension(key.substr(dot + 1));
}

std::string upload_extension(std::optional<std::string_view> header) {
  if (!header) return "bin";
  // An empty or padded value passes through unchanged, so " png" is later refused by
  // is_allowed_extension instead of being stored as "bin".
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "bin";
  }
  // Only visible ASCII is left, where Unicode lower-casing is the plain mapping.
  return ascii_lowered(*header);
}

}  // namespace nolt_server::cdn
