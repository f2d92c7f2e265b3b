// Canonical text of expressions, as ClickHouse shows them in its catalog (default_expression,
// sorting_key, engine_full) and as it names result columns.
#pragma once

#include <string>

#include "tools/clickhouse-standin/engine/ast.h"

namespace clickhouse_standin {

std::string format_expr(const Expr& e);
// The elements of a key: "a, b" for (a, b) or tuple(a, b); "a" for a; "" for tuple().
std::string format_key_list(const Expr* e);
// A key as written after ORDER BY in engine_full: "(a, b)" or "a" or "tuple()".
std::string format_key_clause(const Expr& e);

}  // namespace clickhouse_standin
