#include "chart/row_views.h"

#include "chart/causal_smoothing.h"

namespace nolt::chart {
namespace {

// The shown point of [0, n) the interpolation towards the first changed one starts from: the
// last shown value before the first changed point that is shown or finite when two values are
// shown before it, else the first point before it that is shown or finite; n when none is.
// The points from `held` on are the changed ones.
std::size_t interpolation_anchor(std::span<const double> values, std::span<const double> raw,
                                 std::size_t held) {
  const std::size_t n = values.size();
  const auto shown_or_raw = [&](std::size_t i) {
    return std::isfinite(values[i]) || std::isfinite(raw[i]);
  };
  std::size_t o = held;
  while (o < n && !shown_or_raw(o)) ++o;
  if (o >= n) return n;
  std::size_t last_shown = o;
  for (std::size_t i = o; i-- > 0;) {
    if (!std::isfinite(values[i])) continue;
    if (last_shown != o) return last_shown;  // a second shown value before it
    last_shown = i;
  }
  for (std::size_t i = 0; i < o; ++i) {
    if (shown_or_raw(i)) return i;
  }
  return n;
}

}  // namespace

bool SmoothedCachedRowView::fill() const {
  const std::size_t n = x_values.size();
  if (anchor != nullptr) *anchor = n;
  if (n == 0) return true;
  CachedSmoothing& sm = *smoothing;
  const std::size_t count = lead + n;
  if (sm.raw.size() < count) {
    sm.raw.resize(count);
    sm.values.resize(count);
  }
  double* const raw = sm.raw.data();
  bool intact = true;
  bool any_finite = false;
  detail::with_causal_smoother<false>(sm.kind, sm.params, 1.0, sm.values, [&](auto& smoother) {
    for (std::size_t k = 0; k < lead; ++k) {
      prefetch_point_ahead(points + k);
      const double y = static_cast<double>(points[k].value);
      raw[k] = y;
      smoother.push(static_cast<double>(points[k].step), y, k);
    }
    // The checks are folded in locals, without branching: the captured flags live in memory.
    const auto* shown = points + lead;
    const bool untagged = tag.empty();
    const std::int64_t mark = watermark;
    const std::size_t held_count = held;
    bool ok = true;
    bool finite = false;
    std::int64_t step = first_step;
    for (std::size_t i = 0; i < n; ++i, ++step) {
      prefetch_point_ahead(shown + i);
      const auto& p = shown[i];
      const double y = static_cast<double>(p.value);
      const bool same_tag = untagged ? p.tag.empty() : std::string_view(p.tag) == tag;
      ok &= (p.step == step) & ((p.inserted_ms <= mark) == (i < held_count)) & same_tag;
      finite |= std::isfinite(y);
      raw[lead + i] = y;
      smoother.push(static_cast<double>(p.step), y, lead + i);
    }
    intact = ok;
    any_finite = finite;
  });
  if (!intact) return false;
  // A row none of whose shown values is finite is not smoothed: it shows its raw values.
  if (!any_finite) {
    for (std::size_t k = lead; k < count; ++k) sm.values[k] = canonical(raw[k]);
  }
  if (anchor != nullptr) *anchor = interpolation_anchor(values(), raw_values(), held);
  return true;
}

}  // namespace nolt::chart
