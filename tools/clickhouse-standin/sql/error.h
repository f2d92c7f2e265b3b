// Errors as ClickHouse answers them: a numeric code, its symbolic name and a message.
//
// The front raises SqlError for what the HTTP interface refuses before the engine runs anything;
// the server turns it into an answer, so it never leaves the request that raised it.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace clickhouse_standin {

// The codes the front answers with itself (ClickHouse's own numbering).
namespace code {
inline constexpr int BAD_ARGUMENTS = 36;
inline constexpr int NOT_IMPLEMENTED = 48;
inline constexpr int SYNTAX_ERROR = 62;
inline constexpr int UNKNOWN_SETTING = 115;
inline constexpr int TIMEOUT_EXCEEDED = 159;
inline constexpr int UNKNOWN_TYPE_OF_QUERY = 153;
inline constexpr int READONLY = 164;
inline constexpr int QUERY_IS_TOO_LARGE = 229;
inline constexpr int INTO_OUTFILE_NOT_ALLOWED = 358;
inline constexpr int UNKNOWN_QUERY_PARAMETER = 456;
inline constexpr int AUTHENTICATION_FAILED = 516;
}  // namespace code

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

// "SYNTAX_ERROR" for 62; "UNKNOWN_EXCEPTION" for a code the front does not raise.
std::string_view error_name(int code);
// The HTTP status ClickHouse's HTTP interface gives an error of this code.
unsigned http_status_for(int code);
// The body of an error the front raises:
// "Code: 62. DB::Exception: <message>. (SYNTAX_ERROR) (version <version>)\n".
std::string exception_text(int code, std::string_view message, std::string_view version);

struct EngineError {
  int code = 0;
  std::string body;  // "Code: N. DB::Exception: ... (NAME) (version V)\n"
};
// An error of the embedded engine as the HTTP interface words it: one "Code: N. DB::Exception:"
// (the engine sometimes nests its message in a second one), the version once, and nothing of
// `infiles`, the files that carried an INSERT's data in place of the request body.
EngineError engine_error(std::string_view message, std::span<const std::string> infiles,
                         std::string_view version);

}  // namespace clickhouse_standin
