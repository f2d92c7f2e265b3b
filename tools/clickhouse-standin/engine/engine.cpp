#include "tools/clickhouse-standin/engine/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "tools/clickhouse-standin/sql/lexer.h"

namespace clickhouse_standin {
namespace {

// Parts are synced before an insert is acknowledged, so that what was acknowledged survives a
// killed process (and a lost machine).
constexpr std::string_view kConfig = R"(<clickhouse>
  <merge_tree>
    <fsync_after_insert>1</fsync_after_insert>
    <fsync_part_directory>1</fsync_part_directory>
  </merge_tree>
</clickhouse>
)";

// The engine's defaults that differ from the ClickHouse 25.3 server's in what a statement does.
// `compatibility` resets every default changed since 25.3; the others are the engine's own
// embedded choices.
constexpr std::string_view kDefaults[] = {
    "SET compatibility = '25.3'",
    "SET mutations_sync = 0",
    "SET implicit_select = 0",
};

std::string errno_text(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

std::expected<std::unique_ptr<Engine>, std::string> Engine::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve {}: {}", dir, ec.message()));
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", root.string(), ec.message()));

  std::unique_ptr<Engine> e(new Engine());
  std::string lock_path = (root / "standin.lock").string();
  e->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (e->lock_fd_ < 0) return std::unexpected(errno_text("cannot open", lock_path));
  if (::flock(e->lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(
        fmt::format("the data directory {} is in use by another stand-in", root.string()));

  std::string config_path = (root / "standin-config.xml").string();
  {
    std::ofstream out(config_path, std::ios::trunc);
    out << kConfig;
    if (!out.flush()) return std::unexpected(errno_text("cannot write", config_path));
  }
  std::string path_arg = "--path=" + root.string();
  std::string config_arg = "--config-file=" + config_path;
  std::vector<char*> argv = {const_cast<char*>("clickhouse"), path_arg.data(), config_arg.data()};
  e->conn_ = chdb_connect(static_cast<int>(argv.size()), argv.data());
  if (!e->conn_) return std::unexpected(fmt::format("the engine cannot open {}", root.string()));

  for (std::string_view set : kDefaults) {
    EngineAnswer a = e->run_locked(set, "TabSeparated");
    if (!a.ok) return std::unexpected(fmt::format("{}: {}", set, a.error));
  }
  EngineAnswer v = e->run_locked("SELECT version()", "TabSeparated");
  if (!v.ok) return std::unexpected(v.error);
  e->version_ = v.body;
  while (!e->version_.empty() && e->version_.back() == '\n') e->version_.pop_back();
  return e;
}

Engine::~Engine() {
  if (conn_) chdb_close_conn(conn_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

EngineAnswer Engine::run(std::string_view statement, std::string_view format,
                         std::string_view database) {
  std::lock_guard lock(mu_);
  const auto started = std::chrono::steady_clock::now();
  EngineAnswer a = run_in(statement, format, database);
  a.work = TimeSpan::since(started);
  return a;
}

EngineAnswer Engine::run_in(std::string_view statement, std::string_view format,
                            std::string_view database) {
  if (database.empty() || database == "default") return run_locked(statement, format);
  // The connection's current database is every statement's: set it for this one only.
  EngineAnswer use = run_locked("USE " + quote_identifier_if_needed(database), "TabSeparated");
  if (!use.ok) return use;
  EngineAnswer a = run_locked(statement, format);
  run_locked("USE default", "TabSeparated");
  return a;
}

EngineAnswer Engine::run_locked(std::string_view statement, std::string_view format) {
  chdb_result* r =
      chdb_query_n(*conn_, statement.data(), statement.size(), format.data(), format.size());
  EngineAnswer a;
  if (!r) {
    a.ok = false;
    a.error = "Code: 1001. DB::Exception: the engine gave no result. (STD_EXCEPTION)";
    return a;
  }
  if (const char* err = chdb_result_error(r)) {
    a.ok = false;
    a.error = err;
  } else {
    if (const char* buf = chdb_result_buffer(r)) a.body.assign(buf, chdb_result_length(r));
    a.rows_read = chdb_result_rows_read(r);
    a.bytes_read = chdb_result_bytes_read(r);
    a.rows_written = chdb_result_rows_written(r);
    a.bytes_written = chdb_result_bytes_written(r);
  }
  chdb_destroy_query_result(r);
  return a;
}

}  // namespace clickhouse_standin
