#include "tools/clickhouse-standin/sql/error.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

namespace clickhouse_standin {
namespace {

constexpr std::array<std::pair<int, std::string_view>, 11> kNames = {{
    {code::BAD_ARGUMENTS, "BAD_ARGUMENTS"},
    {code::NOT_IMPLEMENTED, "NOT_IMPLEMENTED"},
    {code::SYNTAX_ERROR, "SYNTAX_ERROR"},
    {code::UNKNOWN_SETTING, "UNKNOWN_SETTING"},
    {code::TIMEOUT_EXCEEDED, "TIMEOUT_EXCEEDED"},
    {code::UNKNOWN_TYPE_OF_QUERY, "UNKNOWN_TYPE_OF_QUERY"},
    {code::READONLY, "READONLY"},
    {code::QUERY_IS_TOO_LARGE, "QUERY_IS_TOO_LARGE"},
    {code::INTO_OUTFILE_NOT_ALLOWED, "INTO_OUTFILE_NOT_ALLOWED"},
    {code::UNKNOWN_QUERY_PARAMETER, "UNKNOWN_QUERY_PARAMETER"},
    {code::AUTHENTICATION_FAILED, "AUTHENTICATION_FAILED"},
}};

// ClickHouse's HTTP interface answers malformed input with 400, unknown names with 404, a
// refused login with 403, an oversized request with 413, what it does not implement with 501
// and everything else with 500.
constexpr int kBadRequest[] = {6,   15,  25,  26,  27,  36,  37,  38,  41,  44,  53,  62, 72,
                               117, 123, 167, 168, 223, 321, 376, 441, 456, 675, 676};
constexpr int kNotFound[] = {46, 47, 50, 56, 60, 63, 73, 81, 115, 152, 153, 336, 511};
constexpr int kForbidden[] = {192, 193, 516};

template <size_t N>
bool among(const int (&codes)[N], int code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

std::string_view error_name(int code) {
  for (const auto& [c, name] : kNames)
    if (c == code) return name;
  return "UNKNOWN_EXCEPTION";
}

unsigned http_status_for(int code) {
  if (among(kBadRequest, code)) return 400;
  if (among(kNotFound, code)) return 404;
  if (among(kForbidden, code)) return 403;
  if (code == code::QUERY_IS_TOO_LARGE) return 413;
  if (code == code::NOT_IMPLEMENTED) return 501;
  return 500;
}

std::string exception_text(int code, std::string_view message, std::string_view version) {
  std::string_view sep = (!message.empty() && message.back() == '.') ? "" : ".";
  return fmt::format("Code: {}. DB::Exception: {}{} ({}) (version {})\n", code, message, sep,
                     error_name(code), version);
}

namespace {

// "Code: 60. DB::Exception: " at the start of `s`: its length and the code.
std::optional<std::pair<size_t, int>> code_prefix(std::string_view s) {
  if (!s.starts_with("Code: ")) return std::nullopt;
  size_t at = 6;
  int code = 0;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), code);
  if (ec != std::errc()) return std::nullopt;
  at = static_cast<size_t>(end - s.data());
  constexpr std::string_view kTail = ". DB::Exception: ";
  if (s.substr(at, kTail.size()) != kTail) return std::nullopt;
  return std::pair{at + kTail.size(), code};
}

// A trailing " (version V)".
void strip_version(std::string& s) {
  size_t v = s.rfind(" (version ");
  if (v != std::string::npos && s.back() == ')' && s.find(' ', v + 10) == std::string::npos)
    s.erase(v);
}

// A trailing ". (NAME)" that an outer message adds after the inner one's end.
void strip_name(std::string& s) {
  size_t open = s.rfind(". (");
  if (open == std::string::npos || s.back() != ')') return;
  std::string_view name = std::string_view(s).substr(open + 3, s.size() - open - 4);
  bool is_name = !name.empty();
  for (char c : name) is_name = is_name && (std::isupper(static_cast<unsigned char>(c)) || c == '_');
  if (is_name) s.erase(open);
}

void erase_all(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at))
    s.erase(at, what.size());
}

}  // namespace

EngineError engine_error(std::string_view message, std::span<const std::string> infiles,
                         std::string_view version) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.remove_suffix(1);
  auto outer = code_prefix(message);
  if (!outer) return {1001, exception_text(1001, message, version)};
  // The engine sometimes nests its message in a second one:
  // "Code: N. DB::Exception: Code: N. DB::Exception: X (version V). (NAME) (version V)".
  // The inner message is kept, without either version.
  std::string text(message);
  strip_version(text);
  auto inner = code_prefix(message.substr(outer->first));
  if (inner && inner->second == outer->second) {
    text.erase(0, outer->first);
    strip_name(text);
    strip_version(text);
  }
  for (const std::string& infile : infiles) {
    if (infile.empty()) continue;
    erase_all(text, fmt::format(": (in file/uri {})", infile));
    erase_all(text, ": While executing File");
    erase_all(text, ": data for INSERT was parsed from file");
    erase_all(text, infile);
  }
  return {outer->second, fmt::format("{} (version {})\n", text, version)};
}

}  // namespace clickhouse_standin
