#include "tools/clickhouse-standin/engine/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/formats.h"
#include "tools/clickhouse-standin/engine/parser.h"
#include "tools/clickhouse-standin/engine/sql_functions.h"
#include "tools/clickhouse-standin/engine/system_tables.h"

namespace clickhouse_standin {

Engine::Engine(std::string data_dir, Clock& clock, ProcessList& processes)
    : dir_(std::move(data_dir)), clock_(clock), processes_(processes), storage_(db_, catalog_) {}

Engine::~Engine() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Engine::open() {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) raise(code::LOGICAL_ERROR, "cannot create data directory {}: {}", dir_, ec.message());
  // One stand-in per data directory: the row sequence and block numbers live in it.
  lock_fd_ = ::open((dir_ + "/standin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    raise(code::LOGICAL_ERROR, "data directory {} is in use by another stand-in", dir_);
  db_.open(dir_ + "/standin.sqlite3");
  // WAL with synchronous=NORMAL: a committed statement survives the process being killed.
  db_.exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
      "PRAGMA cache_size=-65536");
  register_sql_functions(db_.raw());
  register_vtab_modules(db_.raw(), this);
  db_.exec("BEGIN IMMEDIATE");
  catalog_.load(db_);
  storage_.load();
  db_.exec(
      "CREATE TABLE IF NOT EXISTS _standin_mutations(id INTEGER PRIMARY KEY, table_id INTEGER, "
      "kind TEXT, command TEXT, block INTEGER, create_ms INTEGER, done INTEGER)");
  db_.exec("COMMIT");
}

QueryAnswer Engine::execute(const QueryRequest& req) {
  std::lock_guard lock(mu_);
  try {
    return run(req);
  } catch (const SqlError& e) {
    reload_after_rollback();
    QueryAnswer a;
    a.code = e.code();
    a.message = e.message();
    return a;
  }
}

void Engine::reload_after_rollback() {
  insert_blocks_.clear();
  if (!sqlite3_get_autocommit(db_.raw())) {
    try {
      db_.exec("ROLLBACK");
    } catch (const SqlError&) {
    }
  }
  try {
    catalog_.load(db_);
    storage_.load();
    forget_all_sources();
  } catch (const SqlError&) {
  }
}

QueryAnswer Engine::run(const QueryRequest& req) {
  db_.trim_cache(512);
  Statement st = parse_statement(req.text);
  Context cx;
  cx.req = &req;
  cx.settings = req.settings;
  for (const auto& s : st.settings) cx.settings.set(s.name, s.value);
  uint64_t readonly = cx.settings.number("readonly", req.readonly ? 2 : 0);
  if ((readonly || req.readonly) && !st.is_read_only())
    raise(code::READONLY, "Cannot execute query in readonly mode");
  cx.now_ms = clock_.now_ms();
  cx.bind.now_ms = cx.now_ms;
  cx.bind.prefer_column_names = cx.settings.flag("prefer_column_name_to_alias", false);
  cx.bind.database = req.database.empty() ? "default" : req.database;
  cx.bind.query_params = req.query_params;
  catalog_.require_database(cx.bind.database);

  db_.exec(st.is_read_only() ? "BEGIN" : "BEGIN IMMEDIATE");
  QueryAnswer a;
  struct Visitor {
    Engine& e;
    const Statement& st;
    Context& cx;
    QueryAnswer operator()(const std::shared_ptr<SelectUnion>& q) { return e.select(st, *q, cx); }
    QueryAnswer operator()(const Insert& i) { return e.insert(st, i, cx); }
    QueryAnswer operator()(const CreateDatabase& c) {
      e.create_database(c);
      return {};
    }
    QueryAnswer operator()(const CreateTable& c) {
      e.create_table(c, cx);
      return {};
    }
    QueryAnswer operator()(const CreateView& c) {
      e.create_view(c, cx);
      return {};
    }
    QueryAnswer operator()(const Alter& c) { return e.alter(c, cx); }
    QueryAnswer operator()(const Rename& c) {
      e.rename(c, cx);
      return {};
    }
    QueryAnswer operator()(const Drop& c) {
      e.drop(c, cx);
      return {};
    }
    QueryAnswer operator()(const Truncate& c) {
      e.truncate(c, cx);
      return {};
    }
    QueryAnswer operator()(const Optimize& c) {
      e.optimize(c, cx);
      return {};
    }
    QueryAnswer operator()(const SystemCommand& c) {
      QueryAnswer a;
      // Inserts are written before they are acknowledged, so the async queue is always empty.
      a.shutdown = c.kind == SystemCommand::Kind::shutdown;
      return a;
    }
  };
  a = std::visit(Visitor{*this, st, cx}, st.body);
  db_.exec("COMMIT");
  return a;
}

QueryAnswer Engine::select(const Statement& st, const SelectUnion& q, Context& cx) {
  Params p;
  BoundQuery bq = bind_query(*this, q, p, cx.bind);
  std::string format = !st.format.empty() ? st.format
                       : !cx.req->default_format.empty()
                           ? cx.req->default_format
                           : cx.settings.text("default_format", "TabSeparated");
  auto writer = make_writer(format, bq.names, bq.types);
  // Literals are parameters, so a statement repeated with other values reuses its plan.
  Stmt& s = db_.cached(bq.sql);
  int n = sqlite3_bind_parameter_count(s.raw());
  for (int i = 1; i <= n && static_cast<size_t>(i) <= p.values.size(); ++i)
    s.bind(i, p.values[i - 1]);
  QueryAnswer a;
  while (s.step()) {
    writer->row(s);
    ++a.result_rows;
  }
  s.reset();
  a.body = writer->finish();
  a.format = canonical_format(format);
  return a;
}

std::string Engine::qualified(const QualifiedName& n, const Context& cx) const {
  return database_of(n, cx) + "." + n.name;
}

std::string Engine::table_source(const TableDef& t, bool final) {
  std::string name = fmt::format("temp.\"m{}_{}\"", t.id, final ? 1 : 0);
  if (!sources_.contains(name)) {
    db_.exec(fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS {} USING ch_mt({}, {})", name, t.id,
                         final ? 1 : 0));
    sources_.insert(name);
  }
  return name;
}

std::string Engine::system_source(std::string_view table) {
  system_table_columns(table);  // UNKNOWN_TABLE for a system table that does not exist
  std::string name = fmt::format("temp.\"sys_{}\"", table);
  if (!sources_.contains(name)) {
    db_.exec(
        fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS {} USING ch_mem('sys:{}')", name, table));
    sources_.insert(name);
  }
  return name;
}

std::vector<std::pair<std::string, Type>> Engine::system_columns(std::string_view name) {
  return system_table_columns(name);
}

std::vector<std::pair<std::string, Type>> Engine::memory_schema(std::string_view name) {
  if (name.starts_with("sys:")) return system_table_columns(name.substr(4));
  if (name.starts_with("block:")) {
    TableDef* t = catalog_.table_by_id(std::stoll(std::string(name.substr(6))));
    if (!t) raise(code::UNKNOWN_TABLE, "table of {} is gone", name);
    std::vector<std::pair<std::string, Type>> out;
    for (const auto& c : t->columns) out.emplace_back(c.name, c.type);
    return out;
  }
  raise(code::LOGICAL_ERROR, "unknown in-memory table {}", name);
}

const TableDef* Engine::memory_key_table(std::string_view name) {
  if (!name.starts_with("block:")) return nullptr;
  return catalog_.table_by_id(std::stoll(std::string(name.substr(6))));
}

MemoryRows Engine::memory_rows(std::string_view name) {
  if (name.starts_with("sys:")) return {std::make_shared<Block>(system_table(name.substr(4))), {}};
  auto it = insert_blocks_.find(std::stoll(std::string(name.substr(6))));
  if (it == insert_blocks_.end()) return {std::make_shared<Block>(), {}};
  return it->second;
}

void Engine::forget_sources(int64_t table_id) {
  for (const std::string& n :
       {fmt::format("temp.\"m{}_0\"", table_id), fmt::format("temp.\"m{}_1\"", table_id),
        fmt::format("temp.\"b{}\"", table_id)}) {
    db_.exec("DROP TABLE IF EXISTS " + n);
    sources_.erase(n);
  }
  storage_.forget_statements(table_id);
}

void Engine::forget_all_sources() {
  for (const auto& n : sources_) {
    try {
      db_.exec("DROP TABLE IF EXISTS " + n);
    } catch (const SqlError&) {
    }
  }
  sources_.clear();
}

void Engine::set_reported_text(const std::string& database, const std::string& table,
                               const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  static const std::set<std::string> kKeys = {"engine", "engine_full", "sorting_key",
                                              "partition_key"};
  if (!kKeys.contains(key)) raise(code::BAD_ARGUMENTS, "unknown catalog text {}", key);
  TableDef t = catalog_.table_or_raise(database, table);
  if (value.empty())
    t.reported.erase(key);
  else
    t.reported[key] = value;
  db_.exec("BEGIN IMMEDIATE");
  try {
    catalog_.save_table(db_, t);
    db_.exec("COMMIT");
  } catch (const SqlError&) {
    reload_after_rollback();
    throw;
  }
}

void Engine::set_disk(std::optional<DiskSpace> disk) {
  std::lock_guard lock(mu_);
  disk_override_ = disk;
}

DiskSpace Engine::disk() {
  if (disk_override_) return *disk_override_;
  struct statvfs s {};
  if (::statvfs(dir_.c_str(), &s) != 0) return {};
  return {static_cast<uint64_t>(s.f_blocks) * s.f_frsize,
          static_cast<uint64_t>(s.f_bavail) * s.f_frsize};
}

}  // namespace clickhouse_standin
