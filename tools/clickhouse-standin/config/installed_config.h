// What the installed-mode stand-in (`clickhouse server --config-file=PATH`) takes from
// ClickHouse's config.xml and the users.xml it names: the data path, the pid file, the listen
// host, the HTTPS port with its certificate and key, and the users. Everything else in the files
// is ignored; no other port is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tools/clickhouse-standin/server/users.h"

namespace clickhouse_standin {

struct InstalledConfig {
  std::string path;
  std::string pid_file;
  std::string listen_host = "127.0.0.1";
  uint16_t https_port = 0;
  std::string certificate_file;
  std::string private_key_file;
  std::vector<UserAccess> users;
};

// Relative users_config, pid_file and path values are taken from the config file's directory.
std::expected<InstalledConfig, std::string> read_installed_config(const std::string& config_path);

}  // namespace clickhouse_standin
