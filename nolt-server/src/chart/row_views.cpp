#include "nolt-server/src/chart/row_views.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "nolt-server/src/chart/causal_smoothing.h"
#include "nolt-server/src/chart/delta_columns.h"

namespace nolt_server::chart {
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

// A row's shown points as a smoother's source: each is checked and its raw value copied out as
// the smoother reads it, so the smoothing overlaps the wait on memory. The checks are folded
// without branching into the source's own flag, which stays in a register. x is the step the
// point must have: should it have another, the row is not intact and nothing smoothed is kept.
// Exact: every step is exact in a double, so consecutive ones are 1 apart.
template <bool Untagged, bool Exact>
struct ShownSource {
  static constexpr bool unit_steps = Exact;
  const Point* points;
  double* raw;
  std::int64_t step;  // that of point 0
  std::int64_t watermark;
  std::size_t held;  // points [0, held) are held, the rest newer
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
    const bool held_as_planned = (p.inserted_ms <= watermark) == (k < held);
    ok &= (p.step == expected) & held_as_planned & same_tag;
    raw[k] = y;
    x = static_cast<double>(expected);
    return y;
  }
};

// Every shown step of the row is exact in a double, so its held and new parts continue each
// other.
bool has_exact_steps(const SmoothedCachedRowView& view) {
  constexpr std::int64_t exact = std::int64_t{1} << 53;
  return view.first_step > -exact &&
         view.first_step < exact - static_cast<std::int64_t>(view.x_values.size());
}

// One row's fill: its buffers sized and its sources, then what the smoothing left.
class RowFill {
 public:
  RowFill(const SmoothedCachedRowView& view, SmoothedRow& out)
      : view_(view), out_(out), n_(view.x_values.size()) {
    if (view.anchor != nullptr) *view.anchor = n_;
    const std::size_t count = view.lead + n_;
    if (out.raw.size() < count) {
      out.raw.resize(count);
      out.values.resize(count);
    }
  }

  std::size_t size() const { return n_; }
  bool untagged() const { return view_.tag.empty(); }
  bool exact_steps() const { return has_exact_steps(view_); }
  std::span<double> values() { return out_.values; }

  LeadSource lead_source() { return {view_.points, out_.raw.data()}; }
  std::size_t lead() const { return view_.lead; }
  template <bool Untagged, bool Exact>
  ShownSource<Untagged, Exact> shown_source() {
    return {.points = view_.points + view_.lead,
            .raw = out_.raw.data() + view_.lead,
            .step = view_.first_step,
            .watermark = view_.watermark,
            .held = std::min(view_.held, n_),
            .tag = view_.tag};
  }

  // What the smoother left, with the finite values it took of the shown points and whether
  // every point was as planned. False when one was not.
  bool finish(const CachedSmoothing& sm, std::size_t finite, bool intact) {
    if (!intact) return false;
    const std::size_t lead = view_.lead;
    const std::size_t count = lead + n_;
    detail::canonicalize_causal_output(sm.kind, sm.params,
                                       std::span<double>(out_.values).first(count));
    out_.all_finite = finite == n_;
    // A row none of whose shown values is finite is not smoothed: it shows its raw values.
    if (finite == 0) {
      for (std::size_t k = lead; k < count; ++k) out_.values[k] = canonical(out_.raw[k]);
    }
    if (view_.anchor != nullptr) {
      *view_.anchor = row_anchor(std::span<const double>(out_.values).subspan(lead, n_),
                                 std::span<const double>(out_.raw).subspan(lead, n_), view_.held);
    }
    return true;
  }

 private:
  const SmoothedCachedRowView& view_;
  SmoothedRow& out_;
  std::size_t n_;
};

// Calls f.template operator()<Untagged, Exact>() as the row reads its points.
template <typename F>
void with_row_reading(bool untagged, bool exact, F&& f) {
  if (untagged) {
    exact ? f.template operator()<true, true>() : f.template operator()<true, false>();
  } else {
    exact ? f.template operator()<false, true>() : f.template operator()<false, false>();
  }
}

// Runs body(updates...) with the point updates of each smoother over its source, nested so
// that every smoother keeps its state in scalars throughout. finite[i]: the finite values
// smoother i took.
template <std::size_t I = 0, typename Smoother, typename Source, std::size_t G, typename Body,
          typename... Updates>
[[gnu::always_inline]] inline void with_all_updates(std::array<Smoother, G>& smoothers,
                                                    std::array<Source, G>& sources,
                                                    const std::array<std::size_t, G>& first,
                                                    std::array<std::size_t, G>& finite, Body& body,
                                                    Updates&... updates) {
  if constexpr (I == G) {
    body(updates...);
  } else {
    finite[I] = smoothers[I].with_updates(first[I], sources[I], [&](auto& u) {
      with_all_updates<I + 1>(smoothers, sources, first, finite, body, updates..., u);
    });
  }
}

// The G rows from views on smoothed side by side into sm.filled, their shown points
// interleaved; all must read their points alike (tagged or not, exact steps or not). Leaves in
// sm.intact whether each is intact.
template <std::size_t G>
void fill_rows(CachedSmoothing& sm, const SmoothedCachedRowView* views) {
  std::array<RowFill, G> rows = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<RowFill, G>{RowFill(views[I], sm.filled[I])...};
  }
  (std::make_index_sequence<G>{});
  std::array<std::size_t, G> sizes, leads, finite{};
  std::array<bool, G> intact;
  intact.fill(true);
  for (std::size_t i = 0; i < G; ++i) {
    sizes[i] = rows[i].size();
    leads[i] = rows[i].lead();
  }
  const auto run = [&]<bool Untagged, bool Exact>() {
    detail::with_causal_smoother_type<false>(sm.kind, sm.params.p, [&]<typename Smoother>() {
      auto smoothers = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Smoother, G>{Smoother(sm.params, 1.0, rows[I].values())...};
      }
      (std::make_index_sequence<G>{});
      std::array<ShownSource<Untagged, Exact>, G> sources;
      for (std::size_t i = 0; i < G; ++i) {
        LeadSource lead = rows[i].lead_source();
        detail::push(smoothers[i], leads[i], 0, lead);
        sources[i] = rows[i].template shown_source<Untagged, Exact>();
      }
      auto body = [&](auto&... updates) {
        const std::size_t common = *std::min_element(sizes.begin(), sizes.end());
        detail::run_point_updates(0, common, updates...);
        std::size_t i = 0;
        (detail::run_point_updates(common, sizes[i++], updates), ...);
      };
      with_all_updates(smoothers, sources, leads, finite, body);
      for (std::size_t i = 0; i < G; ++i) intact[i] = sources[i].ok;
    });
  };
  if constexpr (G == 1) {
    if (rows[0].size() == 0) {
      sm.intact[0] = true;  // an empty row reads nothing
      return;
    }
    with_row_reading(rows[0].untagged(), rows[0].exact_steps(), run);
  } else {
    // Rows are grouped only with exact steps: a step past 2^53 is too rare to be worth the code.
    if (rows[0].untagged()) {
      run.template operator()<true, true>();
    } else {
      run.template operator()<false, true>();
    }
  }
  for (std::size_t i = 0; i < G; ++i) sm.intact[i] = rows[i].finish(sm, finite[i], intact[i]);
}

// How many rows from `view` on, at most fill_group, can be filled side by side: those that
// follow it, have points to show and read them as it does.
std::size_t group_size(const CachedSmoothing& sm, const SmoothedCachedRowView& view) {
  const SmoothedCachedRowView* const first = sm.rows.data();
  const SmoothedCachedRowView* const end = first + sm.rows.size();
  if (!std::less<>{}(&view, end) || std::less<>{}(&view, first) || view.x_values.empty() ||
      !has_exact_steps(view)) {
    return 1;
  }
  std::size_t n = 1;
  for (const auto* next = &view + 1; next != end && n < fill_group; ++next, ++n) {
    if (next->x_values.empty() || next->tag.empty() != view.tag.empty() ||
        !has_exact_steps(*next)) {
      break;
    }
  }
  return n;
}

}  // namespace

bool SmoothedCachedRowView::fill() const {
  CachedSmoothing& sm = *smoothing;
  // A row filled along with an earlier one.
  if (sm.group != nullptr && std::less<>{}(sm.group, this) &&
      std::less<>{}(this, sm.group + sm.group_size)) {
    sm.current = static_cast<std::size_t>(this - sm.group);
    return sm.intact[sm.current];
  }
  const std::size_t n = group_size(sm, *this);
  static_assert(fill_group == 2);
  if (n == 2) {
    fill_rows<2>(sm, this);
  } else {
    fill_rows<1>(sm, this);
  }
  sm.group = this;
  sm.group_size = n;
  sm.current = 0;
  return sm.intact[0];
}

}  // namespace nolt_server::chart
