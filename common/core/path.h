// Lexical path helpers: components without empty and "." parts, the parent, and comparison
// component by component (repeated slashes, "." and a trailing slash make no difference).
// Nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::path {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;  // views into the original text
};

Components components(std::string_view path);

bool same_path(std::string_view a, std::string_view b);

// True when `prefix` names `path` or one of its ancestors (/a/b is below /a, not below /a/bc).
bool starts_with(std::string_view path, std::string_view prefix);

// The path without its last component; nullopt when there is none ("/" or "").
std::optional<std::string> parent(std::string_view path);

// True when the last component is a name (not the root alone, not "..").
bool names_entry(std::string_view path);

}  // namespace nolt::path
