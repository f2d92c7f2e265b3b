// Data formats: RowBinary in both directions, TabSeparated and the *WithNames variants out,
// and the Values of "INSERT ... VALUES".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/clickhouse-standin/engine/sqlite.h"
#include "tools/clickhouse-standin/engine/types.h"
#include "tools/clickhouse-standin/engine/value.h"

namespace clickhouse_standin {

// Decodes RowBinary rows of the given columns; strings stay views into `data`.
Block read_rowbinary(std::string_view data, const std::vector<std::string>& names,
                     const std::vector<Type>& types);

class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  virtual void row(const Stmt& s) = 0;
  virtual std::string finish() = 0;
};

// UNKNOWN_FORMAT for a name ClickHouse would not know, NOT_IMPLEMENTED for one it knows but
// this stand-in does not write.
std::unique_ptr<ResultWriter> make_writer(std::string_view format,
                                          const std::vector<std::string>& names,
                                          const std::vector<Type>& types);
std::string content_type_of(std::string_view format);
// The canonical spelling of a format name ("TSV" is "TabSeparated").
std::string canonical_format(std::string_view format);

// RowBinary of one value (stored representation), as ClickHouse writes it.
void append_rowbinary(std::string& out, const Type& t, const Value& v);

}  // namespace clickhouse_standin
