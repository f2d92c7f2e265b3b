// The stand-in's SQL engine: executes one ClickHouse statement at a time against the SQLite
// store under --data, every statement in one transaction (a failed one changes nothing).
//
// Thread-safe: statements are serialized on one connection. Waiting (held inserts, injected
// delays, synchronous mutations while mutations are paused) happens outside, in the HTTP layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/clickhouse-standin/engine/ast.h"
#include "tools/clickhouse-standin/engine/binder.h"
#include "tools/clickhouse-standin/engine/catalog.h"
#include "tools/clickhouse-standin/engine/clock.h"
#include "tools/clickhouse-standin/engine/processes.h"
#include "tools/clickhouse-standin/engine/settings.h"
#include "tools/clickhouse-standin/engine/sqlite.h"
#include "tools/clickhouse-standin/engine/storage.h"
#include "tools/clickhouse-standin/engine/vtab.h"

namespace clickhouse_standin {

struct QueryRequest {
  std::string_view text;                            // the statement, followed by an INSERT's data
  Settings settings;                                // from the URL
  std::map<std::string, std::string> query_params;  // param_<name>
  std::string database = "default";
  std::string default_format;
  bool readonly = false;  // GET requests
};

struct QueryAnswer {
  int code = 0;  // 0: success
  std::string message;
  std::string body;
  std::string format = "TabSeparated";
  uint64_t result_rows = 0;
  uint64_t written_rows = 0;
  bool shutdown = false;          // SYSTEM SHUTDOWN
  std::vector<int64_t> wait_for;  // mutations a synchronous ALTER waits for (paused)
};

struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;
};

class Engine final : public BinderHost, public VtabHost {
 public:
  Engine(std::string data_dir, Clock& clock, ProcessList& processes);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() override;

  // Opens (or creates) the store; a SqlError when the directory cannot hold it.
  void open();
  QueryAnswer execute(const QueryRequest& req);

  // Control surface.
  // Replaces a text system.tables reports for a table (engine, engine_full, sorting_key,
  // partition_key); an empty value restores the computed one.
  void set_reported_text(const std::string& database, const std::string& table,
                         const std::string& key, const std::string& value);
  void pause_mutations(bool paused);
  bool mutation_done(int64_t id);
  void set_disk(std::optional<DiskSpace> disk);
  DiskSpace disk();

  // BinderHost
  Catalog& catalog() override { return catalog_; }
  std::string table_source(const TableDef& t, bool final) override;
  std::string system_source(std::string_view name) override;
  std::vector<std::pair<std::string, Type>> system_columns(std::string_view name) override;
  // VtabHost
  TableDef* table_by_id(int64_t id) override { return catalog_.table_by_id(id); }
  Storage& storage() override { return storage_; }
  std::vector<std::pair<std::string, Type>> memory_schema(std::string_view name) override;
  const TableDef* memory_key_table(std::string_view name) override;
  MemoryRows memory_rows(std::string_view name) override;

 private:
  struct Context {
    const QueryRequest* req = nullptr;
    Settings settings;
    BindOptions bind;
    int64_t now_ms = 0;
  };

  QueryAnswer run(const QueryRequest& req);
  QueryAnswer select(const Statement& st, const SelectUnion& q, Context& cx);
  QueryAnswer insert(const Statement& st, const Insert& ins, Context& cx);
  void create_database(const CreateDatabase& c);
  void create_table(const CreateTable& c, Context& cx);
  void create_view(const CreateView& c, Context& cx);
  QueryAnswer alter(const Alter& a, Context& cx);
  void rename(const Rename& r, Context& cx);
  void drop(const Drop& d, Context& cx);
  void truncate(const Truncate& t, Context& cx);
  void optimize(const Optimize& o, Context& cx);

  // A new column of a table and the value its existing rows get.
  std::pair<ColumnDef, Value> new_column(TableDef& t, const ColumnDecl& col, Context& cx);

  // Inserting.
  uint64_t write_block(TableDef& t, Block block, Context& cx, int depth);
  void fire_views(const TableDef& source, const std::shared_ptr<Block>& block, Context& cx,
                  int depth);
  Block complete_block(const TableDef& t, const std::vector<int>& given, Block input, Context& cx);
  Value evaluate_constant(const Expr& e, const Type& to, Context& cx);
  Block rows_of_query(const BoundQuery& q, const Params& p, const std::vector<Type>& want);
  Block values_block(const Insert& ins, const std::vector<Type>& types,
                     const std::vector<std::string>& names, Context& cx);

  // Mutations.
  int64_t record_mutation(const TableDef& t, const std::string& kind, const std::string& command,
                          Context& cx);
  void apply_mutation(int64_t id, int64_t now_ms);

  std::string qualified(const QualifiedName& n, const Context& cx) const;
  std::string database_of(const QualifiedName& n, const Context& cx) const {
    return n.database.empty() ? cx.bind.database : n.database;
  }
  std::string block_source(int64_t table_id);
  void forget_sources(int64_t table_id);
  void forget_all_sources();
  void reload_after_rollback();
  Block system_table(std::string_view name);

  std::string dir_;
  int lock_fd_ = -1;
  Clock& clock_;
  ProcessList& processes_;
  std::mutex mu_;
  Db db_;
  Catalog catalog_;
  Storage storage_;
  std::set<std::string> sources_;  // virtual tables created in this connection
  // The block each table is receiving, read by its materialized views.
  std::map<int64_t, MemoryRows> insert_blocks_;
  bool mutations_paused_ = false;
  std::optional<DiskSpace> disk_override_;
};

}  // namespace clickhouse_standin
