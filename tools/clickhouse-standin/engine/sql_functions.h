// The SQLite functions that translated statements call where SQLite's own would be wrong for
// ClickHouse values: byte-wise strings, UInt64 and float bit patterns, wrapping integer
// arithmetic, argMax over tuples, sums that start at 0.
//
// Kinds name how a number is stored: 'i' signed integer, 'u' UInt64, 'f' Float32 bits,
// 'd' Float64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "tools/clickhouse-standin/engine/types.h"

namespace clickhouse_standin {

void register_sql_functions(sqlite3* db);

// The kind letter of a number-like type.
char number_kind(TypeId id);

// Conversions shared by the SQL functions and the binder's constant folding.
int64_t convert_number(int64_t v, char from, TypeId to);
// Parses text as a number of the type (CANNOT_PARSE_TEXT on failure).
int64_t parse_number(std::string_view s, TypeId to);
// Text of a stored number as ClickHouse prints it.
std::string number_text(int64_t v, TypeId id);
// "2024-01-02 03:04:05.678" for a DateTime64 of the given scale (UTC).
std::string datetime64_text(int64_t ticks, int scale);
std::string datetime_text(int64_t seconds);
std::string date_text(int64_t days);

}  // namespace clickhouse_standin
