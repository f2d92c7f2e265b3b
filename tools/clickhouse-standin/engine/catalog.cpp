#include "tools/clickhouse-standin/engine/catalog.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/lexer.h"
#include "tools/clickhouse-standin/engine/parser.h"

namespace clickhouse_standin {
namespace {

using nlohmann::json;

json to_json(const TableDef& t) {
  json cols = json::array();
  for (const auto& c : t.columns)
    cols.push_back({{"id", c.id},
                    {"name", c.name},
                    {"type", type_name(c.type)},
                    {"default_kind", c.default_kind},
                    {"default_expression", c.default_expression},
                    {"codec", c.codec},
                    {"comment", c.comment}});
  json idx = json::array();
  for (const auto& i : t.indices)
    idx.push_back(
        {{"name", i.name}, {"expr", i.expr}, {"type", i.type}, {"granularity", i.granularity}});
  json settings = json::array();
  for (const auto& [k, v] : t.settings) settings.push_back({k, v});
  return {{"id", t.id},
          {"database", t.database},
          {"name", t.name},
          {"uuid", t.uuid},
          {"is_view", t.is_view},
          {"engine", t.engine},
          {"engine_args", t.engine_args},
          {"version_column", t.version_column},
          {"sorting_columns", t.sorting_columns},
          {"partition_columns", t.partition_columns},
          {"order_by_clause", t.order_by_clause},
          {"partition_clause", t.partition_clause},
          {"primary_key_clause", t.primary_key_clause},
          {"settings", settings},
          {"index_granularity", t.index_granularity},
          {"columns", cols},
          {"indices", idx},
          {"comment", t.comment},
          {"next_column_id", t.next_column_id},
          {"reported", t.reported},
          {"view_to", {t.view_to_database, t.view_to_name}},
          {"view_from", {t.view_from_database, t.view_from_name}},
          {"view_select", t.view_select}};
}

TableDef from_json(const json& j) {
  TableDef t;
  t.id = j.at("id");
  t.database = j.at("database");
  t.name = j.at("name");
  t.uuid = j.at("uuid");
  t.is_view = j.at("is_view");
  t.engine = j.at("engine");
  t.engine_args = j.at("engine_args").get<std::vector<std::string>>();
  t.version_column = j.at("version_column");
  t.sorting_columns = j.at("sorting_columns").get<std::vector<std::string>>();
  t.partition_columns = j.at("partition_columns").get<std::vector<std::string>>();
  t.order_by_clause = j.at("order_by_clause");
  t.partition_clause = j.at("partition_clause");
  t.primary_key_clause = j.at("primary_key_clause");
  for (const auto& kv : j.at("settings")) t.settings.emplace_back(kv[0], kv[1]);
  t.index_granularity = j.at("index_granularity");
  for (const auto& c : j.at("columns")) {
    ColumnDef d;
    d.id = c.at("id");
    d.name = c.at("name");
    d.type = parse_type(c.at("type").get<std::string>());
    d.default_kind = c.at("default_kind");
    d.default_expression = c.at("default_expression");
    d.codec = c.at("codec");
    d.comment = c.at("comment");
    t.columns.push_back(std::move(d));
  }
  for (const auto& i : j.at("indices"))
    t.indices.push_back({i.at("name"), i.at("expr"), i.at("type"), i.at("granularity")});
  t.comment = j.at("comment");
  t.next_column_id = j.at("next_column_id");
  t.reported = j.at("reported").get<std::map<std::string, std::string>>();
  t.view_to_database = j.at("view_to")[0];
  t.view_to_name = j.at("view_to")[1];
  t.view_from_database = j.at("view_from")[0];
  t.view_from_name = j.at("view_from")[1];
  t.view_select = j.at("view_select");
  return t;
}

std::string reported_or(const TableDef& t, const std::string& key, std::string computed) {
  auto it = t.reported.find(key);
  return it == t.reported.end() ? computed : it->second;
}

}  // namespace

std::string random_uuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

const ColumnDef* TableDef::column(std::string_view n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

int TableDef::column_index(std::string_view n) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == n) return static_cast<int>(i);
  return -1;
}

std::string TableDef::engine_name() const {
  return reported_or(*this, "engine", is_view ? "MaterializedView" : engine);
}

std::string TableDef::engine_full() const {
  if (is_view) return reported_or(*this, "engine_full", "");
  std::string s = engine;
  if (!engine_args.empty()) {
    s += "(";
    for (size_t i = 0; i < engine_args.size(); ++i) s += (i ? ", " : "") + engine_args[i];
    s += ")";
  }
  if (!partition_clause.empty()) s += " PARTITION BY " + partition_clause;
  if (!primary_key_clause.empty()) s += " PRIMARY KEY " + primary_key_clause;
  s += " ORDER BY " + order_by_clause;
  if (!settings.empty()) {
    s += " SETTINGS ";
    for (size_t i = 0; i < settings.size(); ++i)
      s += (i ? ", " : "") + settings[i].first + " = " + settings[i].second;
  }
  return reported_or(*this, "engine_full", s);
}

std::string TableDef::sorting_key() const {
  std::string s;
  for (size_t i = 0; i < sorting_columns.size(); ++i)
    s += (i ? ", " : "") + quote_identifier_if_needed(sorting_columns[i]);
  return reported_or(*this, "sorting_key", is_view ? "" : s);
}

std::string TableDef::partition_key() const {
  std::string s;
  for (size_t i = 0; i < partition_columns.size(); ++i)
    s += (i ? ", " : "") + quote_identifier_if_needed(partition_columns[i]);
  return reported_or(*this, "partition_key", s);
}

std::string TableDef::primary_key() const {
  return is_view ? "" : sorting_key();
}

std::string TableDef::create_query() const {
  std::string cols;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    cols += fmt::format("{}`{}` {}", i ? ", " : "", c.name, type_name(c.type));
    if (!c.default_kind.empty()) cols += " " + c.default_kind + " " + c.default_expression;
    if (!c.comment.empty()) cols += " COMMENT " + quote_string(c.comment);
    if (!c.codec.empty()) cols += " " + c.codec;
  }
  for (const auto& ix : indices)
    cols += fmt::format(", INDEX {} {} TYPE {} GRANULARITY {}", ix.name, ix.expr, ix.type,
                        ix.granularity);
  if (is_view)
    return fmt::format("CREATE MATERIALIZED VIEW {} TO {}.{} ({}) AS {}", full_name(),
                       view_to_database, view_to_name, cols, view_select);
  return fmt::format("CREATE TABLE {} ({}) ENGINE = {}", full_name(), cols, engine_full());
}

void Catalog::load(Db& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS _standin_databases(name TEXT PRIMARY KEY, engine TEXT, uuid "
      "TEXT);"
      "CREATE TABLE IF NOT EXISTS _standin_tables(id INTEGER PRIMARY KEY, def TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS _standin_counters(name TEXT PRIMARY KEY, value INTEGER NOT "
      "NULL);");
  databases_.clear();
  tables_.clear();
  by_name_.clear();
  Stmt q = db.prepare("SELECT name, engine, uuid FROM _standin_databases");
  while (q.step())
    databases_[std::string(q.text_at(0))] = DatabaseDef{
        std::string(q.text_at(0)), std::string(q.text_at(1)), std::string(q.text_at(2))};
  Stmt t = db.prepare("SELECT def FROM _standin_tables");
  while (t.step()) {
    auto def = std::make_shared<TableDef>(from_json(json::parse(t.text_at(0))));
    by_name_[{def->database, def->name}] = def->id;
    tables_[def->id] = std::move(def);
  }
  if (!databases_.contains("default")) {
    DatabaseDef d{"default", "Atomic", random_uuid()};
    save_database(db, d);
  }
}

const DatabaseDef* Catalog::database(std::string_view name) const {
  auto it = databases_.find(name);
  return it == databases_.end() ? nullptr : &it->second;
}

void Catalog::require_database(std::string_view name) const {
  if (name != "system" && !database(name))
    raise(code::UNKNOWN_DATABASE, "Database {} does not exist", name);
}

std::vector<const DatabaseDef*> Catalog::databases() const {
  std::vector<const DatabaseDef*> out;
  for (const auto& [_, d] : databases_) out.push_back(&d);
  return out;
}

TableDef* Catalog::table(std::string_view database, std::string_view name) {
  auto it = by_name_.find({std::string(database), std::string(name)});
  return it == by_name_.end() ? nullptr : tables_.at(it->second).get();
}

TableDef& Catalog::table_or_raise(std::string_view database, std::string_view name) {
  require_database(database);
  TableDef* t = table(database, name);
  if (!t) raise(code::UNKNOWN_TABLE, "Table {}.{} does not exist", database, name);
  return *t;
}

TableDef* Catalog::table_by_id(int64_t id) {
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : it->second.get();
}

std::vector<const TableDef*> Catalog::tables() const {
  std::vector<const TableDef*> out;
  for (const auto& [_, id] : by_name_) out.push_back(tables_.at(id).get());
  return out;
}

std::vector<const TableDef*> Catalog::views_reading(const TableDef& source) const {
  std::vector<const TableDef*> out;
  for (const auto& [_, t] : tables_)
    if (t->is_view && t->view_from_database == source.database && t->view_from_name == source.name)
      out.push_back(t.get());
  return out;
}

void Catalog::save_database(Db& db, const DatabaseDef& d) {
  Stmt s =
      db.prepare("INSERT OR REPLACE INTO _standin_databases(name, engine, uuid) VALUES(?,?,?)");
  s.bind_text(1, d.name);
  s.bind_text(2, d.engine);
  s.bind_text(3, d.uuid);
  s.step();
  databases_[d.name] = d;
}

void Catalog::drop_database(Db& db, std::string_view name) {
  Stmt s = db.prepare("DELETE FROM _standin_databases WHERE name = ?");
  s.bind_text(1, name);
  s.step();
  databases_.erase(databases_.find(name));
}

void Catalog::save_table(Db& db, const TableDef& t) {
  Stmt s = db.prepare("INSERT OR REPLACE INTO _standin_tables(id, def) VALUES(?, ?)");
  s.bind_int(1, t.id);
  std::string def = to_json(t).dump();
  s.bind_text(2, def);
  s.step();
  for (auto it = by_name_.begin(); it != by_name_.end();) {
    if (it->second == t.id)
      it = by_name_.erase(it);
    else
      ++it;
  }
  by_name_[{t.database, t.name}] = t.id;
  tables_[t.id] = std::make_shared<TableDef>(t);
}

void Catalog::drop_table(Db& db, int64_t id) {
  Stmt s = db.prepare("DELETE FROM _standin_tables WHERE id = ?");
  s.bind_int(1, id);
  s.step();
  for (auto it = by_name_.begin(); it != by_name_.end();) {
    if (it->second == id)
      it = by_name_.erase(it);
    else
      ++it;
  }
  tables_.erase(id);
}

int64_t Catalog::next_counter(Db& db, std::string_view name, int64_t count) {
  Stmt& s = db.cached(
      "INSERT INTO _standin_counters(name, value) VALUES(?1, ?2) "
      "ON CONFLICT(name) DO UPDATE SET value = value + ?2 RETURNING value");
  s.bind_text(1, name);
  s.bind_int(2, count);
  if (!s.step()) raise(code::LOGICAL_ERROR, "counter {} did not advance", name);
  int64_t after = s.int_at(0);
  while (s.step()) {
  }
  s.reset();
  return after - count + 1;  // the first of the `count` new values
}

int64_t Catalog::peek_counter(Db& db, std::string_view name) {
  Stmt s = db.prepare("SELECT value FROM _standin_counters WHERE name = ?");
  s.bind_text(1, name);
  return s.step() ? s.int_at(0) : 0;
}

}  // namespace clickhouse_standin
