// Structured logging: one line per event on standard output with a UTC timestamp, the level, the
// target (the module path, e.g. "nolt_server::ingest"), the message and name=value fields.
//
//   NOLT_LOG(warn, "nolt_server::env", "unreadable string environment setting; using default",
//            {"error", e.to_string()}, {"setting", name}, {"default", dflt});
//
// The filter is a list of directives "level" or "target=level", comma-separated; a target matches
// itself and every module below it ("nolt_server" covers "nolt_server::env"); the longest match
// wins. Events logged inside a span (common/core/log_span.h) carry it. Tests can capture events
// with ScopedCapture.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nolt::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view to_string(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  std::string_view name;
  std::string value;
};

// A span an event was logged in (common/core/log_span.h): its name and fields.
struct SpanRecord {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(std::string_view name) const;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<SpanRecord> spans = {};  // outermost first

  // The value of the named field, or nullopt.
  std::optional<std::string> field(std::string_view name) const;
  // The innermost span of that name the event was logged in, or null.
  const SpanRecord* span(std::string_view name) const;
};

class Filter {
 public:
  // Unparsable text gives nullopt; the caller decides the fallback.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info() { return *parse("info"); }
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;
  // When no directive names a target, the one level that decides for every target (the last
  // directive's, as in `enabled`).
  std::optional<Level> uniform_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

struct Options {
  Filter filter = Filter::info();
  bool colour = true;
};

// Installs the process-wide subscriber. Events before this call use the "info" filter, no colour.
void install(Options options);
// Reads the filter from NOLT_LOG (unset or unparsable: "info", silently) and colour from NO_COLOR
// (colour off when it is set to a non-empty value), then installs.
void install_from_env();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Renders an event as the subscriber writes it, without the trailing newline.
std::string format_line(const Event& event, bool colour, std::string_view timestamp);

// While alive, every event (whatever the filter says) is also recorded here.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<Event> events() const;

 private:
  struct State;
  State* state_;
};

}  // namespace nolt::log

#define NOLT_LOG(level, target, message, ...)                                                    \
  do {                                                                                           \
    if (::nolt::log::enabled(::nolt::log::Level::level, target))                                 \
      ::nolt::log::emit(::nolt::log::Level::level, target, message __VA_OPT__(, {__VA_ARGS__})); \
  } while (0)
