// A run's identity: (project_id, run_id), owned UTF-8 strings. Equality and order compare
// project_id first, then run_id, byte for byte (std::string compares as unsigned bytes).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace nolt_server {

struct RunKey {
  std::string project_id;
  std::string run_id;

  friend auto operator<=>(const RunKey&, const RunKey&) = default;
  friend bool operator==(const RunKey&, const RunKey&) = default;
};

struct RunKeyHash {
  size_t operator()(const RunKey& k) const {
    size_t h = std::hash<std::string>{}(k.project_id);
    return h ^ (std::hash<std::string>{}(k.run_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace nolt_server
