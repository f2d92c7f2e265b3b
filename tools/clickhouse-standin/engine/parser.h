// The parser of the ClickHouse dialect the stand-in accepts. Anything else is refused with a
// syntax error (code 62), so that drift in a client's SQL shows at once.
#pragma once

#include <string_view>

#include "tools/clickhouse-standin/engine/ast.h"

namespace clickhouse_standin {

// One statement, optionally followed by ";". For INSERT ... FORMAT <name> parsing stops after
// the format name and Insert::data_offset tells where the data begins (ClickHouse's rule: after
// spaces and tabs, then one line break).
Statement parse_statement(std::string_view text);

// A type such as "LowCardinality(String)".
Type parse_type(std::string_view text);

// A bare expression (a default, a key) as stored in the catalog.
ExprPtr parse_expression(std::string_view text);

// Rows of literal tuples, the data of "INSERT ... FORMAT Values".
std::vector<std::vector<ExprPtr>> parse_values(std::string_view text);

}  // namespace clickhouse_standin
