#include "chart/row_views.h"

#include "chart/causal_smoothing.h"
#include "chart/delta_columns.h"

namespace nolt::chart {
namespace {

// The anchor of a row read in place, as mark_interpolation_anchors finds it on a prepared row:
// the points from `held` on are the changed ones. n when there is none.
std::size_t row_anchor(std::span<const double> values, std::span<const double> raw,
                       std::size_t held) {
  const std::size_t n = values.size();
  const auto shown = [&](std::size_t i) { return std::isfinite(values[i]); };
  const auto shown_or_raw = [&](std::size_t i) { return shown(i) || std::isfinite(raw[i]); };
  std::size_t o = held;
  while (o < n && !shown_or_raw(o)) ++o;
  if (o >= n) return n;
  const std::size_t anchor = interpolation_anchor(o, shown, shown_or_raw);
  return anchor < o ? anchor : n;
}

using Point = nolt_server::clickhouse::VersionedRawPoint;

// The points before a row's shown ones, as a smoother's source: their raw values copied out.
struct LeadSource {
  const Point* points;
  double* raw;
  [[gnu::always_inline]] double operator()(std::size_t k, double& x) const {
    prefetch_point_ahead(points + k);
    const double y = static_cast<double>(points[k].value);
    raw[k] = y;
    x = static_cast<double>(points[k].step);
    return y;
  }
};

// Shown points from `from` on, each held or not as Held says, as a smoother's source: each is
// checked and its raw value copied out as the smoother reads it, so the smoothing overlaps the
// wait on memory. The checks are folded without branching into the source's own flag, which
// stays in a register. x is the step the point must have: should it have another, the row is
// not intact and nothing smoothed is kept.
// Exact: every step is exact in a double, so consecutive ones are 1 apart.
template <bool Untagged, bool Held, bool Exact>
struct ShownSource {
  static constexpr bool unit_steps = Exact;
  const Point* points;
  double* raw;
  std::int64_t step;  // that of point 0
  std::int64_t watermark;
  std::string_view tag;
  bool ok = true;

  [[gnu::always_inline]] double operator()(std::size_t k, double& x) {
    prefetch_point_ahead(points + k);
    const Point& p = points[k];
    const double y = static_cast<double>(p.value);
    bool same_tag;
    if constexpr (Untagged) {
      same_tag = p.tag.empty();
    } else {
      same_tag = std::string_view(p.tag) == tag;
    }
    const std::int64_t expected = step + static_cast<std::int64_t>(k);
    const bool held = Held ? p.inserted_ms <= watermark : p.inserted_ms > watermark;
    ok &= (p.step == expected) & held & same_tag;
    raw[k] = y;
    x = static_cast<double>(expected);
    return y;
  }
};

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
  std::size_t finite = 0;  // shown points with a finite value
  // Every shown step is exact in a double. The held and new parts continue each other.
  constexpr std::int64_t exact = std::int64_t{1} << 53;
  const bool exact_steps = first_step > -exact && first_step < exact - static_cast<std::int64_t>(n);
  // Points [from, to) of the shown ones, held or not. The smoother pushes the finite ones.
  const auto push_shown = [&]<bool Untagged, bool Held>(auto& smoother, std::size_t from,
                                                        std::size_t to) {
    if (from >= to) return;
    const auto push = [&]<bool Exact>() {
      ShownSource<Untagged, Held, Exact> source{points + lead + from, raw + lead + from,
                                                first_step + static_cast<std::int64_t>(from),
                                                watermark, tag};
      finite += smoother.push(to - from, lead + from, source);
      intact &= source.ok;
    };
    if (exact_steps) {
      push.template operator()<true>();
    } else {
      push.template operator()<false>();
    }
  };
  detail::with_causal_smoother<false>(sm.kind, sm.params, 1.0, sm.values, [&](auto& smoother) {
    LeadSource lead_source{points, raw};
    smoother.push(lead, 0, lead_source);
    const std::size_t held_count = std::min(held, n);
    if (tag.empty()) {
      push_shown.template operator()<true, true>(smoother, 0, held_count);
      push_shown.template operator()<true, false>(smoother, held_count, n);
    } else {
      push_shown.template operator()<false, true>(smoother, 0, held_count);
      push_shown.template operator()<false, false>(smoother, held_count, n);
    }
  });
  if (!intact) return false;
  sm.all_finite = finite == n;
  const bool any_finite = finite > 0;
  // A row none of whose shown values is finite is not smoothed: it shows its raw values.
  if (!any_finite) {
    for (std::size_t k = lead; k < count; ++k) sm.values[k] = canonical(raw[k]);
  }
  if (anchor != nullptr) *anchor = row_anchor(values(), raw_values(), held);
  return true;
}

}  // namespace nolt::chart
