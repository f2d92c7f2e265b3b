#include "common/core/path.h"

#include <algorithm>

namespace nolt::path {

Components components(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    i = end + 1;
  }
  return c;
}

bool same_path(std::string_view a, std::string_view b) {
  Components ca = components(a);
  Components cb = components(b);
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

bool starts_with(std::string_view path, std::string_view prefix) {
  Components p = components(path);
  Components q = components(prefix);
  return p.absolute == q.absolute && q.parts.size() <= p.parts.size() &&
         std::equal(q.parts.begin(), q.parts.end(), p.parts.begin());
}

std::optional<std::string> parent(std::string_view path) {
  Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string out = c.absolute ? "/" : "";
  for (size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(c.parts[i]);
  }
  return out;
}

bool names_entry(std::string_view path) {
  Components c = components(path);
  return !c.parts.empty() && c.parts.back() != "..";
}

}  // namespace nolt::path
