// The ClickHouse settings a request may carry. An unknown setting is refused (UNKNOWN_SETTING),
// a malformed value too; known ones are honoured or, where they only tune performance, accepted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clickhouse_standin {

class Settings {
 public:
  // Validates and adds (later values win).
  void set(std::string_view name, std::string_view value);
  static bool is_known(std::string_view name);

  bool flag(std::string_view name, bool fallback) const;
  uint64_t number(std::string_view name, uint64_t fallback) const;
  std::string text(std::string_view name, std::string fallback) const;
  const std::map<std::string, std::string, std::less<>>& all() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace clickhouse_standin
