// Logging spans: a named context (level, target, fields) that every event logged while it is
// current carries, outermost span first, both in the captured Event and as a prefix of the line
// ("trash_runs{request=...}:inner: message"). A span is current on a thread while a
// SpanScope holds it; coroutines carry one across their suspensions with in_span
// (common/async/span_executor.h). A span opened while another is current is its child.
//
//   auto span = NOLT_SPAN(info, "nolt_server::query", "trash_runs", {"request", text});
//   SpanScope scope(span.get());  // synchronous code; never across a co_await
//
// NOLT_SPAN evaluates and formats no field, and gives a null SpanRef, when its level is filtered
// out for its target; a null span is no span: entering it leaves the current one current.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "common/core/log.h"

namespace nolt::log {

class Span : public std::enable_shared_from_this<Span> {
  struct Private {};  // only open_span builds spans: a current span is always shared

 public:
  Span(Private, Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields, std::shared_ptr<const Span> parent);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  Level level() const { return level_; }
  const std::string& target() const { return target_; }
  const SpanRecord& record() const { return record_; }
  const Span* parent() const { return parent_.get(); }

 private:
  friend std::shared_ptr<const Span> open_span(Level, std::string_view, std::string_view,
                                               std::initializer_list<Field>);

  Level level_;
  std::string target_;
  SpanRecord record_;
  std::shared_ptr<const Span> parent_;  // the chain outlives every child
};

using SpanRef = std::shared_ptr<const Span>;

// A new span, child of the thread's current one; prefer NOLT_SPAN, which checks the filter.
SpanRef open_span(Level level, std::string_view target, std::string_view name,
                  std::initializer_list<Field> fields = {});

// The thread's current span, or null.
const Span* current_span();

// Makes `span` current until destroyed, then restores the span that was current before; a null
// span changes nothing. Scopes on one thread must end in reverse order of their start.
class SpanScope {
 public:
  explicit SpanScope(const Span* span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const Span* previous_;
  bool entered_;
};

namespace detail {
// Sets the thread's current span and returns the one it replaces; for executors that restore
// it themselves.
const Span* exchange_current_span(const Span* span);
// The current span and its ancestors, outermost first.
std::vector<SpanRecord> current_span_records();
}  // namespace detail

}  // namespace nolt::log

#define NOLT_SPAN(level, target, name, ...)                        \
  (::nolt::log::enabled(::nolt::log::Level::level, target)         \
       ? ::nolt::log::open_span(::nolt::log::Level::level, target, \
                                name __VA_OPT__(, {__VA_ARGS__}))  \
       : ::nolt::log::SpanRef())
