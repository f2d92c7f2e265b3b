// INSERT: RowBinary, Values and INSERT ... SELECT, defaults, and the materialized views that
// every written block feeds.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "tools/clickhouse-standin/engine/engine.h"
#include "tools/clickhouse-standin/engine/error.h"
#include "tools/clickhouse-standin/engine/formats.h"
#include "tools/clickhouse-standin/engine/parser.h"

namespace clickhouse_standin {

QueryAnswer Engine::insert(const Statement&, const Insert& ins, Context& cx) {
  std::string db = database_of(ins.table, cx);
  TableDef& t = catalog_.table_or_raise(db, ins.table.name);
  if (t.is_view)
    raise(code::NOT_IMPLEMENTED,
          "INSERT into a materialized view is not supported by the stand-in");
  std::vector<int> given;
  std::vector<std::string> names;
  std::vector<Type> types;
  if (ins.has_columns) {
    for (const auto& n : ins.columns) {
      int i = t.column_index(n);
      if (i < 0)
        raise(code::NO_SUCH_COLUMN_IN_TABLE, "No such column {} in table {}", n, t.full_name());
      if (std::find(given.begin(), given.end(), i) != given.end())
        raise(code::DUPLICATE_COLUMN, "Column {} in table {} specified more than once", n,
              t.full_name());
      given.push_back(i);
    }
  } else {
    for (size_t i = 0; i < t.columns.size(); ++i) given.push_back(static_cast<int>(i));
  }
  for (int i : given) {
    names.push_back(t.columns[static_cast<size_t>(i)].name);
    types.push_back(t.columns[static_cast<size_t>(i)].type);
  }
  Block input;
  if (ins.select) {
    Params p;
    BoundQuery q = bind_query(*this, *ins.select, p, cx.bind);
    if (q.types.size() != given.size())
      raise(code::NUMBER_OF_COLUMNS_DOESNT_MATCH,
            "Number of columns doesn't match: the SELECT gives {}, the INSERT expects {}",
            q.types.size(), given.size());
    input = rows_of_query(q, p, types);
    input.names = names;
  } else if (ins.format == "Values") {
    input = values_block(ins, types, names, cx);
  } else if (ins.format == "RowBinary") {
    input = read_rowbinary(cx.req->text.substr(std::min(ins.data_offset, cx.req->text.size())),
                           names, types);
  } else {
    make_writer(ins.format, {}, {});  // UNKNOWN_FORMAT for names ClickHouse does not know
    raise(code::NOT_IMPLEMENTED, "input format {} is not supported by the stand-in", ins.format);
  }
  Block full = complete_block(t, given, std::move(input), cx);
  QueryAnswer a;
  a.written_rows = write_block(t, std::move(full), cx, 0);
  return a;
}

Block Engine::complete_block(const TableDef& t, const std::vector<int>& given, Block input,
                             Context& cx) {
  bool whole = given.size() == t.columns.size();
  for (size_t i = 0; whole && i < given.size(); ++i) whole = given[i] == static_cast<int>(i);
  if (whole) return input;
  size_t rows = input.rows;
  std::vector<ColumnBuf> cols(t.columns.size());
  std::vector<bool> have(t.columns.size(), false);
  for (size_t k = 0; k < given.size(); ++k) {
    cols[static_cast<size_t>(given[k])] = std::move(input.cols[k]);
    have[static_cast<size_t>(given[k])] = true;
  }
  Block& out = input;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (have[c]) continue;
    const ColumnDef& d = t.columns[c];
    Value v = d.type.nullable ? Value::null() : default_value(d.type);
    if (!d.default_expression.empty())
      v = evaluate_constant(*parse_expression(d.default_expression), d.type, cx);
    ColumnBuf col;
    col.type = d.type;
    if (d.type.nullable) col.nulls.assign(rows, v.is_null() ? 1 : 0);
    if (col.is_text())
      col.strs.assign(rows, v.is_null() ? std::string_view() : out.own(v.s));
    else
      col.ints.assign(rows, v.is_null() ? 0 : v.i);
    cols[c] = std::move(col);
  }
  out.cols = std::move(cols);
  out.names.clear();
  for (const auto& d : t.columns) out.names.push_back(d.name);
  return std::move(out);
}

uint64_t Engine::write_block(TableDef& t, Block block, Context& cx, int depth) {
  if (depth > 16) raise(code::LOGICAL_ERROR, "materialized views nest deeper than 16 levels");
  if (block.rows == 0) return 0;
  auto shared = std::make_shared<Block>(std::move(block));
  uint64_t rows =
      storage_.insert(t, *shared, cx.now_ms, cx.settings.flag("optimize_on_insert", true));
  fire_views(t, shared, cx, depth);
  return rows;
}

void Engine::fire_views(const TableDef& source, const std::shared_ptr<Block>& block, Context& cx,
                        int depth) {
  std::vector<const TableDef*> views = catalog_.views_reading(source);
  if (views.empty()) return;
  // A view sees the block as inserted, in sorting-key order, before the table merges it.
  insert_blocks_[source.id] =
      MemoryRows{block, Storage::sorted_order(source, *block, nullptr, false)};
  bool ignore_errors = cx.settings.flag("materialized_views_ignore_errors", false);
  for (const TableDef* v : views) {
    std::string view_name = v->full_name();
    auto run_view = [&] {
      Statement st = parse_statement(v->view_select);
      const auto& q = *std::get<std::shared_ptr<SelectUnion>>(st.body);
      BindOptions opts = cx.bind;
      opts.table_sources[source.id] = block_source(source.id);
      Params p;
      BoundQuery bq = bind_query(*this, q, p, opts);
      TableDef& target = catalog_.table_or_raise(v->view_to_database, v->view_to_name);
      std::vector<int> given;
      std::vector<Type> want;
      for (const auto& n : bq.names) {
        int i = target.column_index(n);
        if (i < 0)
          raise(code::NO_SUCH_COLUMN_IN_TABLE, "No such column {} in table {}", n,
                target.full_name());
        given.push_back(i);
        want.push_back(target.columns[static_cast<size_t>(i)].type);
      }
      Block out = rows_of_query(bq, p, want);
      write_block(target, complete_block(target, given, std::move(out), cx), cx, depth + 1);
    };
    if (!ignore_errors) {
      try {
        run_view();
      } catch (const SqlError& e) {
        insert_blocks_.erase(source.id);
        throw SqlError(e.code(),
                       fmt::format("{}: while pushing to view {}", e.message(), view_name));
      }
      continue;
    }
    db_.exec("SAVEPOINT view_push");
    try {
      run_view();
      db_.exec("RELEASE view_push");
    } catch (const SqlError& e) {
      db_.exec("ROLLBACK TO view_push");
      db_.exec("RELEASE view_push");
      std::fprintf(stderr, "clickhouse-standin: ignored error of view %s: %s\n", view_name.c_str(),
                   e.message().c_str());
    }
  }
  insert_blocks_.erase(source.id);
}

Value Engine::evaluate_constant(const Expr& e, const Type& to, Context& cx) {
  Params p;
  Bound b = bind_row_expression(*this, e, {}, p, cx.bind);
  if (b.aggregate) raise(code::ILLEGAL_AGGREGATION, "Aggregate function in a constant expression");
  Value v;
  if (b.value) {
    v = *b.value;
  } else {
    Stmt s = db_.prepare("SELECT " + b.sql);
    int n = sqlite3_bind_parameter_count(s.raw());
    for (int i = 1; i <= n && static_cast<size_t>(i) <= p.values.size(); ++i)
      s.bind(i, p.values[i - 1]);
    if (!s.step()) raise(code::LOGICAL_ERROR, "constant expression gave no value");
    v = s.value_at(0);
  }
  return convert_value(v, b.type, to);
}

Block Engine::rows_of_query(const BoundQuery& q, const Params& p, const std::vector<Type>& want) {
  Block b = Block::with_columns(q.names, std::vector<Type>(want));
  Stmt& s = db_.cached(q.sql);
  int n = sqlite3_bind_parameter_count(s.raw());
  for (int i = 1; i <= n && static_cast<size_t>(i) <= p.values.size(); ++i)
    s.bind(i, p.values[i - 1]);
  std::vector<bool> same(want.size());
  for (size_t c = 0; c < want.size(); ++c)
    same[c] = q.types[c].bare() == want[c].bare() && q.types[c].scale == want[c].scale;
  while (s.step()) {
    for (size_t c = 0; c < want.size(); ++c) {
      int col = static_cast<int>(c);
      ColumnBuf& out = b.cols[c];
      if (same[c] && !(s.null_at(col) && !want[c].nullable)) {
        bool null = s.null_at(col);
        if (want[c].nullable) out.nulls.push_back(null);
        if (out.is_text())
          out.strs.push_back(null ? std::string_view() : b.own(s.text_at(col)));
        else
          out.ints.push_back(null ? 0 : s.int_at(col));
        continue;
      }
      b.push(c, convert_value(s.value_at(col), q.types[c], want[c]));
    }
    ++b.rows;
  }
  s.reset();
  // The RowBinary size of the rows, which part sizes report.
  for (const auto& col : b.cols) {
    if (col.type.nullable) b.bytes += b.rows;
    if (col.is_text())
      for (auto v : col.strs) b.bytes += v.size() + 1;
    else
      b.bytes += b.rows * static_cast<uint64_t>(fixed_width(col.type.id));
  }
  return b;
}

Block Engine::values_block(const Insert& ins, const std::vector<Type>& types,
                           const std::vector<std::string>& names, Context& cx) {
  Block b = Block::with_columns(names, std::vector<Type>(types));
  for (const auto& row : ins.values) {
    if (row.size() != types.size())
      raise(code::NUMBER_OF_COLUMNS_DOESNT_MATCH, "Expected {} values in a row, got {}",
            types.size(), row.size());
    for (size_t c = 0; c < row.size(); ++c) {
      Value v = evaluate_constant(*row[c], types[c], cx);
      std::string encoded;
      append_rowbinary(encoded, types[c], v);
      b.bytes += encoded.size();
      b.push(c, v);
    }
    ++b.rows;
  }
  return b;
}

}  // namespace clickhouse_standin
