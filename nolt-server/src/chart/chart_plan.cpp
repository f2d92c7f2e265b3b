/*
 * Turns a chart request into a plan: which axis applies, which smoothing is in force, and which
 * range of steps to read. The smoothing kind is settled first, because the spacing flag, the
 * influence radius and the widened read range all follow from it. The read range starts as the
 * requested one and is then widened on the sides from which the smoother draws points.
 */
#include "nolt-server/src/chart/chart_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {
namespace {

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t longest_ema_margin = 1000000;

nolt::SmoothingKind effective_kind(const nolt::ChartRequest& request) {
  if (!request.has_smoothing()) return nolt::None;
  // Switching on the int sends any enum number other than these four to the default, which means
  // no smoothing.
  switch (static_cast<int>(request.smoothing().algorithm())) {
    case nolt::Ema:
    case nolt::Gaussian:
    case nolt::SavitzkyGolay:
    case nolt::Triangular:
      return request.smoothing().algorithm();
    default:
      return nolt::None;
  }
}

}  // namespace

std::int64_t ema_read_margin(double alpha) {
  // Written as a negation so that a NaN alpha takes this branch too.
  if (!(alpha > 0 && alpha < 1)) return 80;
  const double log_keep = std::log(1 - alpha);
  // For alpha <= 2^-54, 1 - alpha rounds to 1: the memory is the longest there is, so it gets
  // the longest margin rather than the -8/0 = -inf the formula would give.
  if (log_keep == 0) return longest_ema_margin;
  // The number of steps after which a point's weight has decayed to e^-8 or less, about 0.0003.
  // For alpha 0.5 that is 8 / 0.693 = 11.5, rounded up to 12; for alpha 1e-6 about 8 million, cut
  // to the longest margin.
  const std::int64_t m = saturating_trunc_i64(std::ceil(-8 / log_keep));
  return std::clamp<std::int64_t>(m, 1, longest_ema_margin);
}

ChartPlan build_chart_plan(const nolt::ChartRequest& request) {
  ChartPlan plan;
  // An x series only counts on the step axis: the timestamp axis drops it.
  const bool x_series = request.has_x_series() && !request.use_timestamp_axis();
  plan.target_resolution = request.target_resolution();
  plan.steps_axis = !x_series && !request.use_timestamp_axis();
  plan.log_buckets = request.log_buckets();
  plan.zero_shift_allowed = request.log_buckets() && !x_series;
  plan.step_min = request.has_step_min() ? request.step_min() : i64_min;
  plan.step_max = request.has_step_max() ? request.step_max() : i64_max;
  plan.algorithm = effective_kind(request);
  if (request.has_smoothing()) {
    plan.alpha = request.smoothing().alpha();
    plan.window = std::min(request.smoothing().window_size(), max_smoothing_window);
    plan.poly_order = request.smoothing().poly_order();
  }
  const bool centred = plan.algorithm == nolt::Gaussian || plan.algorithm == nolt::SavitzkyGolay;
  // A window below 3 still counts as 3, and the causal kinds get 0.
  plan.influence_radius = centred ? std::max<std::uint64_t>(plan.window, 3) : 0;
  plan.use_timestamp_axis = request.use_timestamp_axis();
  plan.relative_time = request.relative_time() && request.use_timestamp_axis();
  plan.smoothing_active = plan.algorithm != nolt::None;
  const bool causal = plan.algorithm == nolt::Ema || plan.algorithm == nolt::Triangular;
  plan.pins_spacing = !x_series && (centred || (causal && request.use_timestamp_axis()));

  plan.read_step_min = plan.step_min;
  plan.read_step_max = plan.step_max;
  switch (plan.algorithm) {
    case nolt::Ema:
      plan.read_step_min = saturating_sub(plan.step_min, ema_read_margin(plan.alpha));
      break;
    case nolt::Gaussian:
    case nolt::SavitzkyGolay: {
      // A window of 5 gives a margin of 20 steps on both sides. An absent bound is already the
      // lowest or highest 64-bit value, hence the saturating arithmetic.
      const auto margin = static_cast<std::int64_t>(4 * plan.influence_radius);
      plan.read_step_min = saturating_sub(plan.step_min, margin);
      plan.read_step_max = saturating_add(plan.step_max, margin);
      break;
    }
    case nolt::Triangular:
      // A triangular weight grows with the distance from the row's first point, so a later
      // starting point would change every result.
      plan.read_step_min = i64_min;
      break;
    default:
      break;
  }

  plan.same_metric = true;
  plan.same_run = true;
  // With no y series the loop body never runs, so y_series(0) is not touched and both flags stay
  // true.
  for (const auto& ref : request.y_series()) {
    plan.same_metric = plan.same_metric && ref.metric_name() == request.y_series(0).metric_name();
    plan.same_run = plan.same_run && ref.run_id() == request.y_series(0).run_id();
  }
  return plan;
}

}  // namespace nolt_server::chart
