// The asset table of the embedded dashboard: one entry per file of the dashboard build, sorted
// by path in byte order. The table, the bytes and the entity tags are generated when the program
// is built (nolt-frontend/embed_assets.cmake) and live in static memory for the whole process.
#pragma once

#include <span>
#include <string_view>

namespace nolt_server::dashboard {

struct EmbeddedAsset {
  std::string_view path;   // request path without its leading "/", e.g. "assets/index-x1.js"
  std::string_view bytes;  // the file's content
  std::string_view etag;   // "\"" + 64 lower-case hex digits of SHA-256(bytes) + "\""
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace nolt_server::dashboard
