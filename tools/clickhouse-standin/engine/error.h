// Errors as ClickHouse answers them: a numeric code, its symbolic name and a message.
//
// Inside the engine a refused statement is raised as SqlError and caught at the engine's entry
// (Engine::execute), which turns it into an Answer; it never leaves the engine as an exception.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace clickhouse_standin {

// The codes this stand-in answers with (ClickHouse's own numbering).
namespace code {
inline constexpr int CANNOT_PARSE_TEXT = 6;
inline constexpr int NUMBER_OF_COLUMNS_DOESNT_MATCH = 7;
inline constexpr int NOT_FOUND_COLUMN_IN_BLOCK = 10;
inline constexpr int DUPLICATE_COLUMN = 15;
inline constexpr int NO_SUCH_COLUMN_IN_TABLE = 16;
inline constexpr int CANNOT_PARSE_INPUT_ASSERTION_FAILED = 27;
inline constexpr int CANNOT_READ_ALL_DATA = 33;
inline constexpr int BAD_ARGUMENTS = 36;
inline constexpr int NUMBER_OF_ARGUMENTS_DOESNT_MATCH = 42;
inline constexpr int ILLEGAL_TYPE_OF_ARGUMENT = 43;
inline constexpr int ILLEGAL_COLUMN = 44;
inline constexpr int UNKNOWN_FUNCTION = 46;
inline constexpr int UNKNOWN_IDENTIFIER = 47;
inline constexpr int NOT_IMPLEMENTED = 48;
inline constexpr int LOGICAL_ERROR = 49;
inline constexpr int UNKNOWN_TYPE = 50;
inline constexpr int TYPE_MISMATCH = 53;
inline constexpr int ARGUMENT_OUT_OF_BOUND = 69;
inline constexpr int UNKNOWN_STORAGE = 56;
inline constexpr int TABLE_ALREADY_EXISTS = 57;
inline constexpr int UNKNOWN_TABLE = 60;
inline constexpr int SYNTAX_ERROR = 62;
inline constexpr int UNKNOWN_AGGREGATE_FUNCTION = 63;
inline constexpr int CANNOT_CONVERT_TYPE = 70;
inline constexpr int CANNOT_PARSE_NUMBER = 72;
inline constexpr int UNKNOWN_FORMAT = 73;
inline constexpr int UNKNOWN_DATABASE = 81;
inline constexpr int DATABASE_ALREADY_EXISTS = 82;
inline constexpr int UNKNOWN_SETTING = 115;
inline constexpr int INCORRECT_DATA = 117;
inline constexpr int INCORRECT_RESULT_OF_SCALAR_SUBQUERY = 125;
inline constexpr int TOO_LARGE_STRING_SIZE = 131;
inline constexpr int AMBIGUOUS_IDENTIFIER = 207;
inline constexpr int UNKNOWN_TYPE_OF_QUERY = 153;
inline constexpr int READONLY = 164;
inline constexpr int MULTIPLE_EXPRESSIONS_FOR_ALIAS = 179;
inline constexpr int ILLEGAL_FINAL = 181;
inline constexpr int ILLEGAL_AGGREGATION = 184;
inline constexpr int NOT_AN_AGGREGATE = 215;
inline constexpr int UNION_ALL_RESULT_STRUCTURES_MISMATCH = 258;
inline constexpr int NO_COMMON_TYPE = 386;
inline constexpr int QUERY_WAS_CANCELLED = 394;
inline constexpr int UNKNOWN_QUERY_PARAMETER = 456;
inline constexpr int CANNOT_PARSE_BOOL = 467;
inline constexpr int AUTHENTICATION_FAILED = 516;
}  // namespace code

// The version this stand-in presents itself as.
inline constexpr std::string_view kServerVersion = "25.3.14.14";

class SqlError : public std::exception {
 public:
  SqlError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

template <typename... Args>
[[noreturn]] void raise(int code, fmt::format_string<Args...> f, Args&&... args) {
  throw SqlError(code, fmt::format(f, std::forward<Args>(args)...));
}

// "SYNTAX_ERROR" for 62; "UNKNOWN_EXCEPTION" for a code this table does not know.
std::string_view error_name(int code);
// The HTTP status ClickHouse gives an error of this code.
unsigned http_status_for(int code);
// The body of an error answer: "Code: 62. DB::Exception: <message>. (SYNTAX_ERROR) (version ..)\n".
std::string exception_text(int code, std::string_view message);

}  // namespace clickhouse_standin
