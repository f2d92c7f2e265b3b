// One generation: a fresh private directory under state/generations holding everything made for
// one launch (the ClickHouse TLS pair, the secret files, users.xml and config.xml), plus the
// persistent data directories. Files are created new with mode 0600; every value put into XML is
// escaped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/core/error.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/uuid.h"

namespace nolt_local {

struct GenerationFiles {
  std::string directory;
  std::string auth_path;
  std::string lifecycle_path;
  std::string supervisor_path;
  std::string clickhouse_cert_path;
  std::string supervisor_bearer;
  std::string server_bearer;
  std::string lifecycle_bearer;
  std::string clickhouse_password;
  Uuid generation_uuid;
  uint16_t clickhouse_port = 0;
};

inline constexpr std::string_view kClickHouseUser = "vadr2";

nolt::Result<GenerationFiles> prepare_generation_files(const ManagedRoots& roots, uint16_t port);
std::string render_users_xml(std::string_view password);
nolt::Result<std::string> render_config_xml(const std::string& clickhouse_dir, uint16_t port,
                                            const std::string& cert_path,
                                            const std::string& key_path,
                                            const std::string& users_path);
std::vector<std::pair<std::string, std::string>> postgresql_settings();
std::string xml_escape(std::string_view text);

}  // namespace nolt_local
