/*
 * Tracks each thread's current logging span in a pointer and links new spans to it as parents.
 * open_span does not enter the span it builds; SpanScope or exchange_current_span does. The
 * pointer owns nothing, so whoever enters a span must keep it alive until leaving it.
 */
#include "common/core/log_span.h"

#include <algorithm>
#include <utility>

namespace nolt::log {
namespace {

thread_local const Span* t_current = nullptr;

}  // namespace

Span::Span(Private, Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields, std::shared_ptr<const Span> parent)
    : level_(level), target_(target), record_{std::string(name), {}}, parent_(std::move(parent)) {
  record_.fields.reserve(fields.size());
  for (const auto& f : fields) record_.fields.emplace_back(std::string(f.name), f.value);
}

SpanRef open_span(Level level, std::string_view target, std::string_view name,
                  std::initializer_list<Field> fields) {
  // Shares ownership of the parent, so a child that outlives the parent's scope can still report
  // its name and fields.
  SpanRef parent = t_current ? t_current->shared_from_this() : nullptr;
  return std::make_shared<const Span>(Span::Private{}, level, target, name, fields,
                                      std::move(parent));
}

const Span* current_span() {
  return t_current;
}

SpanScope::SpanScope(const Span* span) : previous_(t_current), entered_(span != nullptr) {
  if (entered_) t_current = span;
}

SpanScope::~SpanScope() {
  if (entered_) t_current = previous_;
}

namespace detail {

const Span* exchange_current_span(const Span* span) {
  return std::exchange(t_current, span);
}

std::vector<SpanRecord> current_span_records() {
  std::vector<SpanRecord> out;
  // Collected from the inside out, hence the reversal afterwards.
  for (const Span* s = t_current; s; s = s->parent()) out.push_back(s->record());
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace detail

}  // namespace nolt::log
