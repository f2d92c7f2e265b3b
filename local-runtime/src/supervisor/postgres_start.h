// The PostgreSQL component: its cluster created on first use, `postgres` started in a group of
// its own on a Unix socket only, proven ready by `SELECT 1` through psql, and the metadata
// database created when missing. psql always runs with -X (no ~/.psqlrc: HOME is the user's) and
// -w (never a password prompt on the terminal the supervisor still shares), each attempt bounded
// by the time left to the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "local-runtime/src/supervisor/components.h"

namespace nolt_local::supervisor {

inline constexpr uint16_t kPostgresPort = 15432;
inline constexpr std::string_view kPostgresRole = "vadr2";  // the superuser and the database

struct PostgresStartLimits {
  std::chrono::milliseconds ready{std::chrono::seconds(120)};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds command{std::chrono::seconds(120)};  // database check and createdb
};

struct StartedPostgres {
  StartedComponent component;
  std::string url;  // the server's DATABASE_URL
};

std::vector<std::string> initdb_args(const std::string& data_dir);
std::vector<std::string> postgres_args(const std::string& data_dir, const std::string& socket_dir);
std::vector<std::string> psql_args(const std::string& socket_dir, std::string_view sql);
// "postgresql://vadr2@localhost/vadr2?host={}&port=15432": every byte of the socket directory
// outside letters, digits and "-._~/" percent-encoded, so "%", "&" or "=" cannot change the URL.
std::string postgresql_url(std::string_view socket_dir);

boost::asio::awaitable<nolt::Result<StartedPostgres>> start_postgresql(
    ComponentProcesses& processes, RuntimeContext& context, const std::string& socket_dir,
    PostgresStartLimits limits = {});

}  // namespace nolt_local::supervisor
