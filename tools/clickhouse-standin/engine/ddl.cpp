// CREATE, ALTER, RENAME, DROP, TRUNCATE, OPTIMIZE and mutations.
#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/format_sql.h"
#include "tools/clickhouse-standin/engine/parser.h"
#include "tools/clickhouse-standin/engine/sql_functions.h"

namespace clickhouse_standin {
namespace {

// Columns named by a key expression: a column, a tuple of columns, or tuple().
std::vector<std::string> key_columns(const Expr& e, std::string_view clause, const TableDef& t) {
  std::vector<const Expr*> items;
  if (e.kind == Expr::Kind::function && e.name == "tuple") {
    for (const auto& a : e.args) items.push_back(a.get());
  } else {
    items.push_back(&e);
  }
  std::vector<std::string> out;
  for (const Expr* x : items) {
    if (x->kind != Expr::Kind::identifier || x->parts.size() != 1)
      raise(code::NOT_IMPLEMENTED, "{} over expressions ({}) is not supported by the stand-in",
            clause, format_expr(*x));
    const std::string& n = x->parts[0];
    if (!t.column(n))
      raise(code::UNKNOWN_IDENTIFIER, "Missing columns: '{}' while processing {}", n, clause);
    out.push_back(n);
  }
  return out;
}

bool is_integer_widening(const Type& from, const Type& to) {
  return is_integer(from.id) && is_integer(to.id) && is_unsigned(from.id) == is_unsigned(to.id) &&
         fixed_width(from.id) <= fixed_width(to.id);
}

// SQL that turns a stored column of one type into another, as MODIFY COLUMN converts data.
std::string conversion_sql(const std::string& col, const Type& from, const Type& to) {
  std::string inner = col;
  Type f = from.bare(), t = to.bare();
  if (f.id == t.id && f.scale == t.scale) {
    inner = col;
  } else if (is_numeric(f.id) && is_numeric(t.id)) {
    inner = fmt::format("ch_convert({}, '{}', '{}')", col, number_kind(f.id), type_name(t));
  } else if (f.id == TypeId::String && is_numeric(t.id)) {
    inner = fmt::format("ch_convert({}, 's', '{}')", col, type_name(t));
  } else if (is_numeric(f.id) && t.id == TypeId::String) {
    inner = fmt::format("ch_number_text({}, '{}')", col, number_kind(f.id));
  } else if (f.id == TypeId::DateTime64 && t.id == TypeId::DateTime64) {
    inner = t.scale > f.scale ? fmt::format("ch_scale({}, {}, 1)", col,
                                            static_cast<int64_t>(std::pow(10, t.scale - f.scale)))
                              : fmt::format("ch_scale({}, 1, {})", col,
                                            static_cast<int64_t>(std::pow(10, f.scale - t.scale)));
  } else {
    raise(code::CANNOT_CONVERT_TYPE, "Cannot convert column of type {} to {}", type_name(from),
          type_name(to));
  }
  if (from.nullable && !to.nullable)
    inner = fmt::format("coalesce({}, {})", inner, t.id == TypeId::String ? "''" : "0");
  return inner;
}

std::string setting_text(const std::string& v) {
  bool number = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
  });
  return number ? v : "'" + v + "'";
}

}  // namespace

std::pair<ColumnDef, Value> Engine::new_column(TableDef& t, const ColumnDecl& col, Context& cx) {
  ColumnDef d;
  d.id = t.next_column_id++;
  d.name = col.name;
  d.type = *col.type;
  d.codec = col.codec;
  d.comment = col.comment;
  Value fill = d.type.nullable ? Value::null() : default_value(d.type);
  if (col.default_expr) {
    // Evaluated now, so that a default this store cannot fill is refused at once.
    fill = evaluate_constant(*col.default_expr, d.type, cx);
    d.default_kind = "DEFAULT";
    d.default_expression = format_expr(*col.default_expr);
  }
  return {std::move(d), std::move(fill)};
}

void Engine::create_database(const CreateDatabase& c) {
  if (c.name == "system" || catalog_.database(c.name)) {
    if (c.if_not_exists) return;
    raise(code::DATABASE_ALREADY_EXISTS, "Database {} already exists", c.name);
  }
  catalog_.save_database(db_, DatabaseDef{c.name, "Atomic", random_uuid()});
}

void Engine::create_table(const CreateTable& c, Context& cx) {
  std::string db = database_of(c.name, cx);
  if (db == "system") raise(code::BAD_ARGUMENTS, "Database system is read-only");
  catalog_.require_database(db);
  if (catalog_.table(db, c.name.name)) {
    if (c.if_not_exists) return;
    raise(code::TABLE_ALREADY_EXISTS, "Table {}.{} already exists", db, c.name.name);
  }
  TableDef t;
  t.database = db;
  t.name = c.name.name;
  t.uuid = random_uuid();
  const std::string& engine = c.engine.name;
  if (engine != "MergeTree" && engine != "ReplacingMergeTree") {
    static constexpr std::string_view kKnown[] = {"SummingMergeTree",
                                                  "AggregatingMergeTree",
                                                  "CollapsingMergeTree",
                                                  "VersionedCollapsingMergeTree",
                                                  "GraphiteMergeTree",
                                                  "Memory",
                                                  "Log",
                                                  "TinyLog",
                                                  "StripeLog",
                                                  "Null",
                                                  "Buffer",
                                                  "Distributed",
                                                  "Join",
                                                  "Set",
                                                  "File",
                                                  "URL",
                                                  "Merge",
                                                  "Dictionary",
                                                  "SharedMergeTree",
                                                  "ReplicatedMergeTree",
                                                  "ReplicatedReplacingMergeTree"};
    if (std::find(std::begin(kKnown), std::end(kKnown), engine) != std::end(kKnown))
      raise(code::NOT_IMPLEMENTED, "table engine {} is not supported by the stand-in", engine);
    raise(code::UNKNOWN_STORAGE, "Unknown table engine {}", engine);
  }
  t.engine = engine;
  for (const auto& col : c.columns) {
    if (t.column(col.name)) raise(code::DUPLICATE_COLUMN, "Column {} already exists", col.name);
    t.columns.push_back(new_column(t, col, cx).first);
  }
  if (!c.order_by && !c.primary_key)
    raise(code::BAD_ARGUMENTS, "Table engine {} requires ORDER BY or PRIMARY KEY clause", engine);
  const Expr& key = c.order_by ? *c.order_by : *c.primary_key;
  t.sorting_columns = key_columns(key, "ORDER BY", t);
  t.order_by_clause = format_key_clause(key);
  for (const auto& n : t.sorting_columns)
    if (t.column(n)->type.nullable)
      raise(code::ILLEGAL_COLUMN,
            "Sorting key contains nullable columns, but merge tree setting `allow_nullable_key` is "
            "disabled");
  if (c.primary_key && c.order_by) {
    auto pk = key_columns(*c.primary_key, "PRIMARY KEY", t);
    if (pk.size() > t.sorting_columns.size() ||
        !std::equal(pk.begin(), pk.end(), t.sorting_columns.begin()))
      raise(code::BAD_ARGUMENTS, "Primary key must be a prefix of the sorting key");
    t.primary_key_clause = format_key_clause(*c.primary_key);
  }
  if (c.partition_by) {
    t.partition_columns = key_columns(*c.partition_by, "PARTITION BY", t);
    if (!t.partition_columns.empty()) t.partition_clause = format_key_clause(*c.partition_by);
  }
  if (t.replacing()) {
    if (c.engine.args.size() > 1)
      raise(code::NOT_IMPLEMENTED,
            "ReplacingMergeTree with an is_deleted column is not supported by the stand-in");
    if (c.engine.args.size() == 1) {
      const Expr& v = *c.engine.args[0];
      if (v.kind != Expr::Kind::identifier || v.parts.size() != 1 || !t.column(v.parts[0]))
        raise(code::BAD_ARGUMENTS, "Version column for ReplacingMergeTree must be a column: {}",
              format_expr(v));
      const Type& vt = t.column(v.parts[0])->type;
      if (vt.nullable || !(is_integer(vt.id) || is_time(vt.id)))
        raise(code::BAD_ARGUMENTS,
              "The column {} cannot be used as a version column for storage ReplacingMergeTree "
              "because it is of type {} (must be of an integer type or of type "
              "Date/DateTime/DateTime64)",
              v.parts[0], type_name(vt));
      t.version_column = v.parts[0];
      t.engine_args.push_back(format_expr(v));
    }
  } else if (!c.engine.args.empty()) {
    raise(code::NOT_IMPLEMENTED,
          "MergeTree with engine arguments is not supported by the stand-in");
  }
  static constexpr std::string_view kTableSettings[] = {"index_granularity",
                                                        "index_granularity_bytes",
                                                        "min_bytes_for_wide_part",
                                                        "min_rows_for_wide_part",
                                                        "storage_policy",
                                                        "merge_with_ttl_timeout",
                                                        "enable_mixed_granularity_parts",
                                                        "min_age_to_force_merge_seconds"};
  bool has_granularity = false;
  for (const auto& s : c.table_settings) {
    if (std::find(std::begin(kTableSettings), std::end(kTableSettings), s.name) ==
        std::end(kTableSettings))
      raise(code::UNKNOWN_SETTING, "Unknown setting '{}' for storage {}", s.name, engine);
    if (s.name == "index_granularity") {
      has_granularity = true;
      t.index_granularity = static_cast<uint64_t>(parse_number(s.value, TypeId::UInt64));
      if (t.index_granularity == 0) raise(code::BAD_ARGUMENTS, "index_granularity must not be 0");
    }
    t.settings.emplace_back(s.name, setting_text(s.value));
  }
  if (!has_granularity) t.settings.emplace_back("index_granularity", "8192");
  for (const auto& ix : c.indices) {
    if (std::any_of(t.indices.begin(), t.indices.end(),
                    [&](const IndexDef& d) { return d.name == ix.name; }))
      raise(code::BAD_ARGUMENTS, "Index with name {} already exists", ix.name);
    key_columns(*ix.expr, "INDEX", t);
    t.indices.push_back({ix.name, format_expr(*ix.expr), ix.type, ix.granularity});
  }
  t.comment = c.comment;
  t.id = Catalog::next_counter(db_, "table");
  storage_.create_physical(t);
  catalog_.save_table(db_, t);
}

void Engine::create_view(const CreateView& c, Context& cx) {
  std::string db = database_of(c.name, cx);
  catalog_.require_database(db);
  if (catalog_.table(db, c.name.name)) {
    if (c.if_not_exists) return;
    raise(code::TABLE_ALREADY_EXISTS, "Table {}.{} already exists", db, c.name.name);
  }
  const TableDef& target = catalog_.table_or_raise(database_of(c.to, cx), c.to.name);
  if (target.is_view)
    raise(code::NOT_IMPLEMENTED, "a materialized view into a view is not supported");
  if (c.select->selects.size() != 1 || !c.select->selects[0].from ||
      c.select->selects[0].from->kind != TableExpr::Kind::table ||
      !c.select->selects[0].joins.empty())
    raise(code::NOT_IMPLEMENTED,
          "a materialized view must read one table (no UNION, JOIN or subquery) in the stand-in");
  const QualifiedName& from = c.select->selects[0].from->table;
  const TableDef& source = catalog_.table_or_raise(database_of(from, cx), from.name);
  if (source.is_view)
    raise(code::NOT_IMPLEMENTED, "a materialized view over a view is not supported");
  BindOptions opts = cx.bind;
  opts.table_sources[source.id] = block_source(source.id);
  Params p;
  BoundQuery q = bind_query(*this, *c.select, p, opts);
  TableDef v;
  v.is_view = true;
  v.database = db;
  v.name = c.name.name;
  v.uuid = random_uuid();
  v.view_to_database = target.database;
  v.view_to_name = target.name;
  v.view_from_database = source.database;
  v.view_from_name = source.name;
  v.view_select = c.select_text;
  for (size_t i = 0; i < q.names.size(); ++i) {
    ColumnDef d;
    d.id = v.next_column_id++;
    d.name = q.names[i];
    d.type = q.types[i];
    v.columns.push_back(std::move(d));
  }
  v.id = Catalog::next_counter(db_, "table");
  catalog_.save_table(db_, v);
}

std::string Engine::block_source(int64_t table_id) {
  std::string name = fmt::format("temp.\"b{}\"", table_id);
  if (!sources_.contains(name)) {
    db_.exec(fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS {} USING ch_mem('block:{}')", name,
                         table_id));
    sources_.insert(name);
  }
  return name;
}

QueryAnswer Engine::alter(const Alter& a, Context& cx) {
  std::string db = database_of(a.table, cx);
  TableDef t = catalog_.table_or_raise(db, a.table.name);
  if (t.is_view)
    raise(code::NOT_IMPLEMENTED, "ALTER of a materialized view is not supported by the stand-in");
  QueryAnswer answer;
  std::vector<int64_t> mutations;
  bool schema_changed = false;
  for (const auto& cmd : a.commands) {
    switch (cmd.kind) {
      case AlterCommand::Kind::add_column: {
        const ColumnDecl& col = cmd.column;
        if (t.column(col.name)) {
          if (cmd.if_flag) break;
          raise(code::ILLEGAL_COLUMN, "Cannot add column {}: column with this name already exists",
                col.name);
        }
        size_t pos = t.columns.size();
        if (cmd.first) pos = 0;
        if (!cmd.after.empty()) {
          int i = t.column_index(cmd.after);
          if (i < 0)
            raise(code::NOT_FOUND_COLUMN_IN_BLOCK,
                  "Wrong column name. Cannot find column {} to insert after", cmd.after);
          pos = static_cast<size_t>(i) + 1;
        }
        auto [d, fill] = new_column(t, col, cx);
        t.columns.insert(t.columns.begin() + static_cast<ptrdiff_t>(pos), d);
        storage_.add_physical_column(t, d);
        if (!fill.is_null()) {
          Stmt u =
              db_.prepare(fmt::format("UPDATE {} SET c{} = ?", storage_.physical_name(t.id), d.id));
          u.bind(1, fill);
          u.step();
        }
        schema_changed = true;
        break;
      }
      case AlterCommand::Kind::modify_column: {
        const ColumnDecl& col = cmd.column;
        int idx = t.column_index(col.name);
        if (idx < 0) {
          if (cmd.if_flag) break;
          raise(code::NOT_FOUND_COLUMN_IN_BLOCK, "Wrong column. Cannot find column `{}` to modify",
                col.name);
        }
        ColumnDef& d = t.columns[static_cast<size_t>(idx)];
        if (col.type && !(*col.type == d.type)) {
          const Type& to = *col.type;
          bool key = std::count(t.sorting_columns.begin(), t.sorting_columns.end(), d.name) ||
                     std::count(t.partition_columns.begin(), t.partition_columns.end(), d.name) ||
                     t.version_column == d.name;
          if (key && !(d.type.bare() == to.bare() || is_integer_widening(d.type.bare(), to.bare())))
            raise(code::NOT_IMPLEMENTED,
                  "ALTER of key column {} from type {} to type {} is not supported", d.name,
                  type_name(d.type), type_name(to));
          if (key && to.nullable)
            raise(code::ILLEGAL_COLUMN, "Sorting key cannot contain nullable column {}", d.name);
          std::string col_sql = "c" + std::to_string(d.id);
          std::string conv = conversion_sql(col_sql, d.type, to);
          if (conv != col_sql)
            db_.exec(
                fmt::format("UPDATE {} SET {} = {}", storage_.physical_name(t.id), col_sql, conv));
          d.type = to;
        }
        if (col.default_expr) {
          evaluate_constant(*col.default_expr, d.type, cx);
          d.default_kind = "DEFAULT";
          d.default_expression = format_expr(*col.default_expr);
        }
        if (!col.codec.empty()) d.codec = col.codec;
        if (!col.comment.empty()) d.comment = col.comment;
        schema_changed = true;
        break;
      }
      case AlterCommand::Kind::add_index: {
        auto it = std::find_if(t.indices.begin(), t.indices.end(),
                               [&](const IndexDef& d) { return d.name == cmd.index.name; });
        if (it != t.indices.end()) {
          if (cmd.if_flag) break;
          raise(code::BAD_ARGUMENTS, "Cannot add index {}: index with this name already exists",
                cmd.index.name);
        }
        key_columns(*cmd.index.expr, "INDEX", t);
        t.indices.push_back(
            {cmd.index.name, format_expr(*cmd.index.expr), cmd.index.type, cmd.index.granularity});
        break;
      }
      case AlterCommand::Kind::materialize_index: {
        bool known = std::any_of(t.indices.begin(), t.indices.end(),
                                 [&](const IndexDef& d) { return d.name == cmd.index_name; });
        if (!known) {
          if (cmd.if_flag) break;
          raise(code::BAD_ARGUMENTS, "Unknown index: {}", cmd.index_name);
        }
        mutations.push_back(
            record_mutation(t, "MATERIALIZE INDEX", "MATERIALIZE INDEX " + cmd.index_name, cx));
        break;
      }
      case AlterCommand::Kind::delete_where: {
        // Bound now, so that a bad condition is refused before the mutation is queued.
        std::vector<PhysicalColumn> cols;
        for (const auto& c : t.columns)
          cols.push_back({c.name, c.type, "c" + std::to_string(c.id)});
        Params p;
        bind_row_expression(*this, *cmd.where, cols, p, cx.bind);
        mutations.push_back(
            record_mutation(t, "DELETE", "DELETE WHERE " + format_expr(*cmd.where), cx));
        break;
      }
    }
  }
  catalog_.save_table(db_, t);
  if (schema_changed) forget_sources(t.id);
  uint64_t sync = cx.settings.number("mutations_sync", 0);
  for (int64_t id : mutations) {
    if (mutations_paused_) {
      if (sync > 0) answer.wait_for.push_back(id);
    } else {
      apply_mutation(id, cx.now_ms);
    }
  }
  return answer;
}

void Engine::rename(const Rename& r, Context& cx) {
  for (const auto& [from, to] : r.pairs) {
    std::string fdb = database_of(from, cx), tdb = database_of(to, cx);
    TableDef* src = catalog_.table(fdb, from.name);
    catalog_.require_database(fdb);
    if (!src) raise(code::UNKNOWN_TABLE, "Table {}.{} does not exist", fdb, from.name);
    catalog_.require_database(tdb);
    if (catalog_.table(tdb, to.name))
      raise(code::TABLE_ALREADY_EXISTS, "Table {}.{} already exists", tdb, to.name);
    TableDef t = *src;
    t.database = tdb;
    t.name = to.name;
    catalog_.save_table(db_, t);
  }
}

void Engine::drop(const Drop& d, Context& cx) {
  auto drop_one = [&](const TableDef& t) {
    int64_t id = t.id;
    forget_sources(id);
    if (!t.is_view) {
      storage_.drop_physical(id);
      Stmt m = db_.prepare("DELETE FROM _standin_mutations WHERE table_id = ?");
      m.bind_int(1, id);
      m.step();
    }
    catalog_.drop_table(db_, id);
  };
  if (d.what == Drop::What::database) {
    const std::string& name = d.name.name;
    if (name == "system") raise(code::BAD_ARGUMENTS, "Database system cannot be dropped");
    if (!catalog_.database(name)) {
      if (d.if_exists) return;
      raise(code::UNKNOWN_DATABASE, "Database {} does not exist", name);
    }
    std::vector<int64_t> ids;
    for (const TableDef* t : catalog_.tables())
      if (t->database == name) ids.push_back(t->id);
    for (int64_t id : ids) drop_one(*catalog_.table_by_id(id));
    catalog_.drop_database(db_, name);
    return;
  }
  std::string db = database_of(d.name, cx);
  TableDef* t = catalog_.table(db, d.name.name);
  if (!t) {
    if (d.if_exists) return;
    catalog_.require_database(db);
    raise(code::UNKNOWN_TABLE, "Table {}.{} does not exist", db, d.name.name);
  }
  if (d.what == Drop::What::view && !t->is_view)
    raise(code::BAD_ARGUMENTS, "Table {} is not a view", t->full_name());
  drop_one(*t);
}

void Engine::truncate(const Truncate& tr, Context& cx) {
  std::string db = database_of(tr.name, cx);
  TableDef* t = catalog_.table(db, tr.name.name);
  if (!t) {
    if (tr.if_exists) return;
    catalog_.require_database(db);
    raise(code::UNKNOWN_TABLE, "Table {}.{} does not exist", db, tr.name.name);
  }
  if (t->is_view)
    raise(code::NOT_IMPLEMENTED,
          "TRUNCATE of a materialized view is not supported by the stand-in");
  storage_.truncate(*t);
}

void Engine::optimize(const Optimize& o, Context& cx) {
  TableDef& t = catalog_.table_or_raise(database_of(o.name, cx), o.name.name);
  if (t.is_view)
    raise(code::NOT_IMPLEMENTED,
          "OPTIMIZE of a materialized view is not supported by the stand-in");
  storage_.merge(t, o.final, cx.now_ms);
}

int64_t Engine::record_mutation(const TableDef& t, const std::string& kind,
                                const std::string& command, Context& cx) {
  int64_t block = Catalog::next_counter(db_, "block:" + std::to_string(t.id));
  int64_t id = Catalog::next_counter(db_, "mutation");
  Stmt s = db_.prepare(
      "INSERT INTO _standin_mutations(id, table_id, kind, command, block, create_ms, done) "
      "VALUES(?, ?, ?, ?, ?, ?, 0)");
  s.bind_int(1, id);
  s.bind_int(2, t.id);
  s.bind_text(3, kind);
  s.bind_text(4, command);
  s.bind_int(5, block);
  s.bind_int(6, cx.now_ms);
  s.step();
  return id;
}

void Engine::apply_mutation(int64_t id, int64_t now_ms) {
  Stmt q =
      db_.prepare("SELECT table_id, kind, command, block FROM _standin_mutations WHERE id = ?");
  q.bind_int(1, id);
  if (!q.step()) return;
  TableDef* t = catalog_.table_by_id(q.int_at(0));
  std::string kind(q.text_at(1)), command(q.text_at(2));
  int64_t block = q.int_at(3);
  if (t && kind == "DELETE") {
    Statement st = parse_statement("ALTER TABLE _ " + command);
    const auto& cmd = std::get<Alter>(st.body).commands.at(0);
    std::vector<PhysicalColumn> cols;
    for (const auto& c : t->columns) cols.push_back({c.name, c.type, "c" + std::to_string(c.id)});
    Params p;
    BindOptions opts;
    opts.now_ms = now_ms;
    Bound w = bind_row_expression(*this, *cmd.where, cols, p, opts);
    storage_.delete_rows(*t, w.sql, p.values, block, now_ms);
  } else if (t) {
    storage_.refresh_parts(*t, block, now_ms);
  }
  Stmt done = db_.prepare("UPDATE _standin_mutations SET done = 1 WHERE id = ?");
  done.bind_int(1, id);
  done.step();
}

void Engine::pause_mutations(bool paused) {
  std::lock_guard lock(mu_);
  mutations_paused_ = paused;
  if (paused) return;
  db_.exec("BEGIN IMMEDIATE");
  try {
    std::vector<int64_t> pending;
    Stmt q = db_.prepare("SELECT id FROM _standin_mutations WHERE done = 0 ORDER BY id");
    while (q.step()) pending.push_back(q.int_at(0));
    for (int64_t id : pending) apply_mutation(id, clock_.now_ms());
    db_.exec("COMMIT");
  } catch (const SqlError&) {
    reload_after_rollback();
    throw;
  }
}

bool Engine::mutation_done(int64_t id) {
  std::lock_guard lock(mu_);
  Stmt q = db_.prepare("SELECT done FROM _standin_mutations WHERE id = ?");
  q.bind_int(1, id);
  return !q.step() || q.int_at(0) != 0;
}

}  // namespace clickhouse_standin
