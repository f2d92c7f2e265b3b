/*
 * Finds and parses the optional fault settings that lie beside the store directory. Reading goes
 * from the store path to the file path, then through the shared file reader into the JSON parser.
 * Unknown keys and wrong types are errors, so a misspelt fault cannot go unnoticed.
 */
#include "tools/clickhouse-standin/config/process_faults.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/clickhouse-standin/config/config_file.h"

namespace clickhouse_standin {
namespace {

// Maps a key to the member it sets, so the three flags share one type check; null means the key is
// not a flag.
bool ProcessFaults::*flag_named(std::string_view key) {
  if (key == "ignore_sigterm") return &ProcessFaults::ignore_sigterm;
  if (key == "keep_pid_file") return &ProcessFaults::keep_pid_file;
  if (key == "leave_child") return &ProcessFaults::leave_child;
  return nullptr;
}

}  // namespace

std::string process_faults_path(const std::string& store_path) {
  // Trailing slashes are cut: "/data/store//" gives "/data/store/../standin-faults.json". A lone
  // "/" is kept.
  std::string dir = store_path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/../standin-faults.json";
}

std::expected<ProcessFaults, std::string> parse_process_faults(const std::string& text) {
  // With exceptions off, bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("not a JSON object");
  ProcessFaults out;
  try {
    for (const auto& [key, value] : j.items()) {
      if (key == "faults") {
        if (!value.is_array()) return std::unexpected("\"faults\" must be a list");
        for (const auto& f : value) out.statements.push_back(Fault::from_json(f));
      } else if (bool ProcessFaults::*flag = flag_named(key)) {
        if (!value.is_boolean())
          return std::unexpected(fmt::format("\"{}\" must be true or false", key));
        out.*flag = value.get<bool>();
      } else if (key == "exit_at_once") {
        if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 255)
          return std::unexpected("\"exit_at_once\" must be an exit code 0..255");
        out.exit_at_once = value.get<int>();
      } else {
        return std::unexpected(fmt::format("unknown key \"{}\"", key));
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  return out;
}

std::expected<ProcessFaults, std::string> read_process_faults(const std::string& store_path) {
  std::string path = process_faults_path(store_path);
  std::error_code ec;
  // Only a definite absence gives the defaults. If the check itself fails, the read goes ahead and
  // reports the error.
  if (!std::filesystem::exists(path, ec) && !ec) return ProcessFaults{};
  return parse_config_file(path, parse_process_faults);
}

}  // namespace clickhouse_standin
