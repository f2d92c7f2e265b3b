#include "tools/clickhouse-standin/engine/error.h"

#include <array>
#include <utility>

namespace clickhouse_standin {
namespace {

struct CodeInfo {
  int code;
  std::string_view name;
  unsigned status;
};

// Statuses follow what ClickHouse's HTTP interface answers: 403 for a refused login, 400 for
// malformed input, 404 for unknown names, 501 for what is not implemented, 500 otherwise.
constexpr std::array kCodes = {
    CodeInfo{code::CANNOT_PARSE_TEXT, "CANNOT_PARSE_TEXT", 400},
    CodeInfo{code::NUMBER_OF_COLUMNS_DOESNT_MATCH, "NUMBER_OF_COLUMNS_DOESNT_MATCH", 500},
    CodeInfo{code::NOT_FOUND_COLUMN_IN_BLOCK, "NOT_FOUND_COLUMN_IN_BLOCK", 500},
    CodeInfo{code::DUPLICATE_COLUMN, "DUPLICATE_COLUMN", 400},
    CodeInfo{code::NO_SUCH_COLUMN_IN_TABLE, "NO_SUCH_COLUMN_IN_TABLE", 500},
    CodeInfo{code::CANNOT_PARSE_INPUT_ASSERTION_FAILED, "CANNOT_PARSE_INPUT_ASSERTION_FAILED", 400},
    CodeInfo{code::CANNOT_READ_ALL_DATA, "CANNOT_READ_ALL_DATA", 500},
    CodeInfo{code::BAD_ARGUMENTS, "BAD_ARGUMENTS", 400},
    CodeInfo{code::NUMBER_OF_ARGUMENTS_DOESNT_MATCH, "NUMBER_OF_ARGUMENTS_DOESNT_MATCH", 500},
    CodeInfo{code::ILLEGAL_TYPE_OF_ARGUMENT, "ILLEGAL_TYPE_OF_ARGUMENT", 500},
    CodeInfo{code::ILLEGAL_COLUMN, "ILLEGAL_COLUMN", 400},
    CodeInfo{code::UNKNOWN_FUNCTION, "UNKNOWN_FUNCTION", 404},
    CodeInfo{code::UNKNOWN_IDENTIFIER, "UNKNOWN_IDENTIFIER", 404},
    CodeInfo{code::NOT_IMPLEMENTED, "NOT_IMPLEMENTED", 501},
    CodeInfo{code::LOGICAL_ERROR, "LOGICAL_ERROR", 500},
    CodeInfo{code::UNKNOWN_TYPE, "UNKNOWN_TYPE", 404},
    CodeInfo{code::TYPE_MISMATCH, "TYPE_MISMATCH", 400},
    CodeInfo{code::ARGUMENT_OUT_OF_BOUND, "ARGUMENT_OUT_OF_BOUND", 500},
    CodeInfo{code::UNKNOWN_STORAGE, "UNKNOWN_STORAGE", 404},
    CodeInfo{code::TABLE_ALREADY_EXISTS, "TABLE_ALREADY_EXISTS", 500},
    CodeInfo{code::UNKNOWN_TABLE, "UNKNOWN_TABLE", 404},
    CodeInfo{code::SYNTAX_ERROR, "SYNTAX_ERROR", 400},
    CodeInfo{code::UNKNOWN_AGGREGATE_FUNCTION, "UNKNOWN_AGGREGATE_FUNCTION", 404},
    CodeInfo{code::CANNOT_CONVERT_TYPE, "CANNOT_CONVERT_TYPE", 500},
    CodeInfo{code::CANNOT_PARSE_NUMBER, "CANNOT_PARSE_NUMBER", 400},
    CodeInfo{code::UNKNOWN_FORMAT, "UNKNOWN_FORMAT", 404},
    CodeInfo{code::UNKNOWN_DATABASE, "UNKNOWN_DATABASE", 404},
    CodeInfo{code::DATABASE_ALREADY_EXISTS, "DATABASE_ALREADY_EXISTS", 500},
    CodeInfo{code::UNKNOWN_SETTING, "UNKNOWN_SETTING", 404},
    CodeInfo{code::INCORRECT_DATA, "INCORRECT_DATA", 400},
    CodeInfo{code::INCORRECT_RESULT_OF_SCALAR_SUBQUERY, "INCORRECT_RESULT_OF_SCALAR_SUBQUERY", 500},
    CodeInfo{code::TOO_LARGE_STRING_SIZE, "TOO_LARGE_STRING_SIZE", 500},
    CodeInfo{code::AMBIGUOUS_IDENTIFIER, "AMBIGUOUS_IDENTIFIER", 500},
    CodeInfo{code::UNKNOWN_TYPE_OF_QUERY, "UNKNOWN_TYPE_OF_QUERY", 404},
    CodeInfo{code::READONLY, "READONLY", 500},
    CodeInfo{code::MULTIPLE_EXPRESSIONS_FOR_ALIAS, "MULTIPLE_EXPRESSIONS_FOR_ALIAS", 500},
    CodeInfo{code::ILLEGAL_FINAL, "ILLEGAL_FINAL", 500},
    CodeInfo{code::ILLEGAL_AGGREGATION, "ILLEGAL_AGGREGATION", 500},
    CodeInfo{code::NOT_AN_AGGREGATE, "NOT_AN_AGGREGATE", 500},
    CodeInfo{code::UNION_ALL_RESULT_STRUCTURES_MISMATCH, "UNION_ALL_RESULT_STRUCTURES_MISMATCH",
             500},
    CodeInfo{code::NO_COMMON_TYPE, "NO_COMMON_TYPE", 500},
    CodeInfo{code::QUERY_WAS_CANCELLED, "QUERY_WAS_CANCELLED", 500},
    CodeInfo{code::UNKNOWN_QUERY_PARAMETER, "UNKNOWN_QUERY_PARAMETER", 400},
    CodeInfo{code::CANNOT_PARSE_BOOL, "CANNOT_PARSE_BOOL", 500},
    CodeInfo{code::AUTHENTICATION_FAILED, "AUTHENTICATION_FAILED", 403},
};

const CodeInfo* find(int code) {
  for (const auto& c : kCodes)
    if (c.code == code) return &c;
  return nullptr;
}

}  // namespace

std::string_view error_name(int code) {
  const CodeInfo* c = find(code);
  return c ? c->name : "UNKNOWN_EXCEPTION";
}

unsigned http_status_for(int code) {
  const CodeInfo* c = find(code);
  return c ? c->status : 500;
}

std::string exception_text(int code, std::string_view message) {
  std::string_view sep = (!message.empty() && message.back() == '.') ? "" : ".";
  return fmt::format("Code: {}. DB::Exception: {}{} ({}) (version {})\n", code, message, sep,
                     error_name(code), kServerVersion);
}

}  // namespace clickhouse_standin
