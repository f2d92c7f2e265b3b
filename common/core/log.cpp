#include "common/core/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include "common/core/enum_names.h"
#include "common/core/escape.h"
#include "common/core/log_span.h"

namespace nolt::log {
namespace {

struct Subscriber {
  std::mutex mu;
  Options options;
  std::atomic<int> max_level{static_cast<int>(Level::info)};
  // The filter's level when it names no target, else -1: then `enabled` needs no lock.
  std::atomic<int> uniform_level{static_cast<int>(Level::info)};
  std::atomic<int> captures{0};
  std::vector<std::vector<Event>*> capture_sinks;  // guarded by mu
};

Subscriber& subscriber() {
  static Subscriber* s = new Subscriber();  // never destroyed: logging works during exit
  return *s;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out += '"';
  escapers::log_value.append(out, v);
  out += '"';
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

std::string_view level_colour(Level level) {
  static constexpr std::string_view kColours[] = {"",         "\x1b[31m", "\x1b[33m",
                                                  "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  static_assert(std::size(kColours) == static_cast<std::size_t>(Level::trace) + 1);
  return enum_name(level, kColours, "");
}

}  // namespace

std::string_view to_string(Level level) {
  static constexpr std::string_view kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(Level::trace) + 1);
  return enum_name(level, kNames, "?");
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "off") return Level::off;
  if (lower == "error") return Level::error;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

namespace {

std::optional<std::string> find_field(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SpanRecord::field(std::string_view name) const {
  return find_field(fields, name);
}

std::optional<std::string> Event::field(std::string_view name) const {
  return find_field(fields, name);
}

const SpanRecord* Event::span(std::string_view name) const {
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        d.target = std::string(trim(part.substr(0, eq)));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (d.target.empty() || !level) return std::nullopt;
        for (char c : d.target) {
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
            return std::nullopt;
        }
        d.level = *level;
      }
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  }
  Level allowed = best ? best->level : Level::off;
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(allowed);
}

Level Filter::max_level() const {
  Level max = Level::off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

std::optional<Level> Filter::uniform_level() const {
  for (const auto& d : directives_) {
    if (!d.target.empty()) return std::nullopt;
  }
  return directives_.empty() ? Level::off : directives_.back().level;
}

void install(Options options) {
  auto& s = subscriber();
  std::lock_guard lock(s.mu);
  s.max_level.store(static_cast<int>(options.filter.max_level()));
  auto uniform = options.filter.uniform_level();
  s.uniform_level.store(uniform ? static_cast<int>(*uniform) : -1);
  s.options = std::move(options);
}

void install_from_env() {
  Options options;
  if (const char* f = std::getenv("NOLT_LOG")) {
    if (auto parsed = Filter::parse(f)) options.filter = *parsed;
  }
  const char* no_colour = std::getenv("NO_COLOR");
  options.colour = !(no_colour && *no_colour);
  install(std::move(options));
}

bool enabled(Level level, std::string_view target) {
  auto& s = subscriber();
  if (s.captures.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  if (int uniform = s.uniform_level.load(std::memory_order_relaxed); uniform >= 0) {
    return level != Level::off && static_cast<int>(level) <= uniform;
  }
  std::lock_guard lock(s.mu);
  return s.options.filter.enabled(level, target);
}

std::string format_line(const Event& e, bool colour, std::string_view timestamp) {
  std::string line;
  line.reserve(96 + e.message.size());
  if (colour) line += "\x1b[2m";
  line += timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += level_colour(e.level);
  line += fmt::format("{:>5}", to_string(e.level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += e.target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  for (const auto& span : e.spans) {
    line += span.name;
    if (!span.fields.empty()) {
      line += '{';
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i > 0) line += ' ';
        line += span.fields[i].first;
        line += '=';
        append_value(line, span.fields[i].second);
      }
      line += '}';
    }
    line += ':';
  }
  if (!e.spans.empty()) line += ' ';
  line += e.message;
  for (const auto& [name, value] : e.fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += name;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_value(line, value);
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Event e{level, std::string(target), std::string(message), {}, detail::current_span_records()};
  e.fields.reserve(fields.size());
  for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);

  auto& s = subscriber();
  std::lock_guard lock(s.mu);
  for (auto* sink : s.capture_sinks) sink->push_back(e);
  if (!s.options.filter.enabled(level, target)) return;
  std::string line = format_line(e, s.options.colour, utc_now());
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct ScopedCapture::State {
  std::vector<Event> events;
};

ScopedCapture::ScopedCapture() : state_(new State) {
  auto& s = subscriber();
  std::lock_guard lock(s.mu);
  s.capture_sinks.push_back(&state_->events);
  s.captures.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
  auto& s = subscriber();
  {
    std::lock_guard lock(s.mu);
    std::erase(s.capture_sinks, &state_->events);
    s.captures.fetch_sub(1);
  }
  delete state_;
}

std::vector<Event> ScopedCapture::events() const {
  std::lock_guard lock(subscriber().mu);
  return state_->events;
}

}  // namespace nolt::log
