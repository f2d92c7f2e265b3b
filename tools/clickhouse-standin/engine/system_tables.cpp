#include "tools/clickhouse-standin/engine/system_tables.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/engine/error.h"

namespace clickhouse_standin {
namespace {

Type S() {
  return Type::of(TypeId::String);
}
Type U8() {
  return Type::of(TypeId::UInt8);
}
Type U32() {
  return Type::of(TypeId::UInt32);
}
Type U64() {
  return Type::of(TypeId::UInt64);
}
Type I64() {
  return Type::of(TypeId::Int64);
}
Type F64() {
  return Type::of(TypeId::Float64);
}
Type DT() {
  return Type::of(TypeId::DateTime);
}

using Schema = std::vector<std::pair<std::string, Type>>;

const std::vector<std::pair<std::string, Schema>>& schemas() {
  static const std::vector<std::pair<std::string, Schema>> k = {
      {"one", {{"dummy", U8()}}},
      {"databases",
       {{"name", S()},
        {"engine", S()},
        {"data_path", S()},
        {"metadata_path", S()},
        {"uuid", S()},
        {"comment", S()}}},
      {"tables",
       {{"database", S()},
        {"name", S()},
        {"uuid", S()},
        {"engine", S()},
        {"is_temporary", U8()},
        {"metadata_modification_time", DT()},
        {"create_table_query", S()},
        {"engine_full", S()},
        {"as_select", S()},
        {"partition_key", S()},
        {"sorting_key", S()},
        {"primary_key", S()},
        {"sampling_key", S()},
        {"storage_policy", S()},
        {"total_rows", U64().with_nullable(true)},
        {"total_bytes", U64().with_nullable(true)},
        {"comment", S()},
        {"has_own_data", U8()}}},
      {"columns",
       {{"database", S()},
        {"table", S()},
        {"name", S()},
        {"type", S()},
        {"position", U64()},
        {"default_kind", S()},
        {"default_expression", S()},
        {"data_compressed_bytes", U64()},
        {"data_uncompressed_bytes", U64()},
        {"marks_bytes", U64()},
        {"comment", S()},
        {"is_in_partition_key", U8()},
        {"is_in_sorting_key", U8()},
        {"is_in_primary_key", U8()},
        {"is_in_sampling_key", U8()},
        {"compression_codec", S()}}},
      {"data_skipping_indices",
       {{"database", S()},
        {"table", S()},
        {"name", S()},
        {"type", S()},
        {"type_full", S()},
        {"expr", S()},
        {"granularity", U64()},
        {"data_compressed_bytes", U64()},
        {"data_uncompressed_bytes", U64()},
        {"marks", U64()}}},
      {"parts",
       {{"partition", S()},
        {"name", S()},
        {"part_type", S()},
        {"active", U8()},
        {"marks", U64()},
        {"rows", U64()},
        {"bytes_on_disk", U64()},
        {"data_compressed_bytes", U64()},
        {"data_uncompressed_bytes", U64()},
        {"modification_time", DT()},
        {"remove_time", DT()},
        {"refcount", U32()},
        {"min_block_number", I64()},
        {"max_block_number", I64()},
        {"level", U32()},
        {"data_version", U64()},
        {"database", S()},
        {"table", S()},
        {"engine", S()},
        {"disk_name", S()},
        {"path", S()},
        {"partition_id", S()}}},
      {"disks",
       {{"name", S()},
        {"path", S()},
        {"free_space", U64()},
        {"total_space", U64()},
        {"unreserved_space", U64()},
        {"keep_free_space", U64()},
        {"type", S()},
        {"is_encrypted", U8()},
        {"is_read_only", U8()},
        {"is_write_once", U8()},
        {"is_remote", U8()},
        {"is_broken", U8()}}},
      {"processes",
       {{"is_initial_query", U8()},
        {"user", S()},
        {"query_id", S()},
        {"address", S()},
        {"elapsed", F64()},
        {"is_cancelled", U8()},
        {"read_rows", U64()},
        {"written_rows", U64()},
        {"query", S()},
        {"query_kind", S()},
        {"current_database", S()}}},
      {"mutations",
       {{"database", S()},
        {"table", S()},
        {"mutation_id", S()},
        {"command", S()},
        {"create_time", DT()},
        {"parts_to_do", I64()},
        {"is_done", U8()},
        {"is_killed", U8()},
        {"latest_failed_part", S()},
        {"latest_fail_time", DT()},
        {"latest_fail_reason", S()}}},
  };
  return k;
}

std::string system_engine_name(std::string_view table) {
  std::string out = "System";
  bool up = true;
  for (char c : table) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// Appends one row; values in column order, as Values in their stored representation.
void add_row(Block& b, std::initializer_list<Value> values) {
  size_t c = 0;
  for (const auto& v : values) b.push(c++, v);
  ++b.rows;
}

Value T(std::string s) {
  return Value::text(std::move(s));
}
Value N(int64_t v) {
  return Value::integer(v);
}
Value U(uint64_t v) {
  return Value::integer(static_cast<int64_t>(v));
}

}  // namespace

std::vector<std::pair<std::string, Type>> system_table_columns(std::string_view name) {
  for (const auto& [n, s] : schemas())
    if (n == name) return s;
  raise(code::UNKNOWN_TABLE, "Table system.{} does not exist", name);
}

std::vector<std::string> system_table_names() {
  std::vector<std::string> out;
  for (const auto& [n, _] : schemas()) out.push_back(n);
  return out;
}

Block Engine::system_table(std::string_view name) {
  auto schema = system_table_columns(name);
  std::vector<std::string> names;
  std::vector<Type> types;
  for (auto& [n, t] : schema) {
    names.push_back(n);
    types.push_back(t);
  }
  Block b = Block::with_columns(std::move(names), std::move(types));
  int64_t now_s = clock_.now_ms() / 1000;
  auto key_of = [](const std::vector<std::string>& cols, const std::string& n) {
    return std::find(cols.begin(), cols.end(), n) != cols.end() ? 1 : 0;
  };
  if (name == "one") {
    add_row(b, {N(0)});
  } else if (name == "databases") {
    add_row(b, {T("system"), T("Atomic"), T(dir_ + "/"), T(""),
                T("00000000-0000-0000-0000-000000000000"), T("")});
    for (const DatabaseDef* d : catalog_.databases())
      add_row(b, {T(d->name), T(d->engine), T(dir_ + "/"), T(""), T(d->uuid), T("")});
  } else if (name == "tables") {
    for (const auto& n : system_table_names())
      add_row(b, {T("system"), T(n), T("00000000-0000-0000-0000-000000000000"),
                  T(system_engine_name(n)), N(0), N(0), T(""), T(""), T(""), T(""), T(""), T(""),
                  T(""), T(""), Value::null(), Value::null(), T(""), N(0)});
    for (const TableDef* t : catalog_.tables()) {
      uint64_t rows = 0, bytes = 0;
      for (const Part* p : storage_.parts(t->id)) {
        rows += p->rows;
        bytes += p->bytes;
      }
      add_row(b, {T(t->database), T(t->name), T(t->uuid), T(t->engine_name()), N(0), N(now_s),
                  T(t->create_query()), T(t->engine_full()), T(t->is_view ? t->view_select : ""),
                  T(t->partition_key()), T(t->sorting_key()), T(t->primary_key()), T(""),
                  T(t->is_view ? "" : "default"), t->is_view ? Value::null() : U(rows),
                  t->is_view ? Value::null() : U(bytes), T(t->comment), N(t->is_view ? 0 : 1)});
    }
  } else if (name == "columns") {
    for (const TableDef* t : catalog_.tables()) {
      uint64_t pos = 0;
      for (const auto& c : t->columns)
        add_row(b, {T(t->database), T(t->name), T(c.name), T(type_name(c.type)), U(++pos),
                    T(c.default_kind), T(c.default_expression), U(0), U(0), U(0), T(c.comment),
                    N(key_of(t->partition_columns, c.name)), N(key_of(t->sorting_columns, c.name)),
                    N(key_of(t->sorting_columns, c.name)), N(0), T(c.codec)});
    }
  } else if (name == "data_skipping_indices") {
    for (const TableDef* t : catalog_.tables())
      for (const auto& ix : t->indices) {
        std::string type = ix.type.substr(0, ix.type.find('('));
        add_row(b, {T(t->database), T(t->name), T(ix.name), T(type), T(ix.type), T(ix.expr),
                    U(ix.granularity), U(0), U(0), U(0)});
      }
  } else if (name == "parts") {
    for (const Part* p : storage_.all_parts()) {
      const TableDef* t = catalog_.table_by_id(p->table_id);
      if (!t) continue;
      uint64_t granule = std::max<uint64_t>(1, t->index_granularity);
      add_row(b, {T(p->partition),
                  T(p->name()),
                  T("Wide"),
                  N(1),
                  U((p->rows + granule - 1) / granule + 1),
                  U(p->rows),
                  U(p->bytes),
                  U(p->bytes),
                  U(p->bytes),
                  N(p->modification_ms / 1000),
                  N(0),
                  N(1),
                  N(p->min_block),
                  N(p->max_block),
                  N(p->level),
                  U(static_cast<uint64_t>(p->mutation ? p->mutation : p->min_block)),
                  T(t->database),
                  T(t->name),
                  T(t->engine),
                  T("default"),
                  T(fmt::format("{}/store/{}/{}/", dir_, t->uuid, p->name())),
                  T(p->partition_id)});
    }
  } else if (name == "disks") {
    DiskSpace d = disk();
    add_row(b, {T("default"), T(dir_ + "/"), U(d.free), U(d.total), U(d.free), U(0), T("Local"),
                N(0), N(0), N(0), N(0), N(0)});
  } else if (name == "processes") {
    auto now = std::chrono::steady_clock::now();
    for (const auto& e : processes_.snapshot()) {
      double elapsed = std::chrono::duration<double>(now - e.started).count();
      add_row(b, {N(1), T(e.user), T(e.query_id), T("::1"), N(f64_to_stored(elapsed)), N(0), U(0),
                  U(0), T(e.query), T(e.kind), T(e.database)});
    }
  } else if (name == "mutations") {
    Stmt q = db_.prepare(
        "SELECT table_id, command, block, create_ms, done FROM _standin_mutations ORDER BY id");
    while (q.step()) {
      const TableDef* t = catalog_.table_by_id(q.int_at(0));
      if (!t) continue;
      int64_t block = q.int_at(2);
      bool done = q.int_at(4) != 0;
      int64_t to_do = 0;
      if (!done)
        for (const Part* p : storage_.parts(t->id))
          if (p->max_block < block) ++to_do;
      add_row(b, {T(t->database), T(t->name), T(fmt::format("mutation_{}.txt", block)),
                  T(std::string(q.text_at(1))), N(q.int_at(3) / 1000), N(to_do), N(done ? 1 : 0),
                  N(0), T(""), N(0), T("")});
    }
  }
  return b;
}

}  // namespace clickhouse_standin
