#include "local-runtime/src/freeze/digest_spots.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolt_local::freeze {
namespace {

// Member names by position, for records written as arrays: the catalog (depth 0), a product
// (depth 1) and a target (depth 3); the targets map (depth 2) is always an object.
constexpr std::array<std::string_view, 3> kCatalogMembers = {"schema_version", "postgresql",
                                                             "clickhouse"};
constexpr std::array<std::string_view, 3> kProductMembers = {"version", "base_url", "targets"};
constexpr std::array<std::string_view, 5> kTargetMembers = {"filename", "size", "sha256",
                                                            "installed_sha256", "format"};

struct Container {
  bool array = false;
  size_t index = 0;  // of the current element, in an array
  std::string key;   // of the current member, in an object
  bool expect_key = true;
};

std::string segment(const Container& c, size_t depth) {
  if (!c.array) return c.key;
  auto named = [&](auto& names) {
    return c.index < names.size() ? std::string(names[c.index]) : std::string();
  };
  switch (depth) {
    case 0:
      return named(kCatalogMembers);
    case 1:
      return named(kProductMembers);
    case 3:
      return named(kTargetMembers);
    default:
      return {};
  }
}

// Only text the decoder accepted comes here.
std::unexpected<nolt::Error> not_read_as_decoded() {
  return std::unexpected(nolt::Error("catalog text is not well-formed JSON"));
}

bool is_product(std::string_view name) {
  return name == "postgresql" || name == "clickhouse";
}

}  // namespace

nolt::Result<CatalogSpots> find_digest_spots(std::string_view text) {
  CatalogSpots spots;
  std::vector<Container> stack;
  auto inside_targets = [&] {
    return stack.size() >= 3 && is_product(segment(stack[0], 0)) &&
           segment(stack[1], 1) == "targets";
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
      ++i;
    } else if (c == '{' || c == '[') {
      stack.push_back({.array = c == '['});
      ++i;
    } else if (c == '}' || c == ']') {
      if (stack.empty()) return not_read_as_decoded();
      stack.pop_back();
      ++i;
    } else if (c == ',') {
      if (stack.empty()) return not_read_as_decoded();
      if (stack.back().array) {
        ++stack.back().index;
      } else {
        stack.back().expect_key = true;
      }
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) return not_read_as_decoded();
      const DigestSpot raw{i + 1, end - i - 1};
      i = end + 1;
      if (!stack.empty() && !stack.back().array && stack.back().expect_key) {
        Container& top = stack.back();
        // The key as the decoder saw it, escapes and all.
        auto key =
            nlohmann::json::parse(text.substr(raw.offset - 1, raw.length + 2), nullptr, false);
        if (!key.is_string()) return not_read_as_decoded();
        top.key = key.get<std::string>();
        top.expect_key = false;
        if (stack.size() == 3 && inside_targets()) {
          spots[{segment(stack[0], 0), top.key}] = TargetSpots{};
        }
      } else if (stack.size() == 4 && inside_targets()) {
        std::string member = segment(stack[3], 3);
        TargetSpots& target = spots[{segment(stack[0], 0), segment(stack[2], 2)}];
        if (member == "sha256") target.sha256 = raw;
        if (member == "installed_sha256") target.installed_sha256 = raw;
      }
    } else {
      // A number or a literal: nothing here is a digest.
      while (i < text.size() && std::string_view(",]} \t\n\r").find(text[i]) == std::string::npos)
        ++i;
    }
  }
  return spots;
}

}  // namespace nolt_local::freeze
