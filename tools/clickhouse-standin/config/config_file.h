// A configuration file read whole and parsed: what goes wrong names the file ("cannot read
// <path>", or "<path>: " before the parser's error).
#pragma once

#include <expected>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace clickhouse_standin {

// `parse` takes the file's text and returns a std::expected with a std::string error.
template <typename Parse>
auto parse_config_file(const std::string& path, Parse parse) -> decltype(parse(std::string())) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse(text.str());
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path, parsed.error()));
  return parsed;
}

}  // namespace clickhouse_standin
