/*
 * Turns a chart plan into smoothing constants, then one row of y values into a smoothed row of the
 * same length. smooth_series first turns away the pairs of kind and spacing mode that its
 * smoothers cannot serve. Causal kinds then run straight on the raw values, while the others run
 * on a cleaned copy and are masked again afterwards. The plan's mode also picks the uniform or the
 * spaced variant of a non-causal smoother.
 */
#include "nolt-server/src/chart/smoothing.h"

#include <algorithm>
#include <cmath>

#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothers.h"

namespace nolt_server::chart {

SmoothingParams smoothing_params(const ChartPlan& plan) {
  SmoothingParams prm;
  const std::uint32_t w = std::min(plan.window, max_smoothing_window);
  // Windows below 4 become 3, and m stays at 2 or more. A window of 5 gives m = 2 and s = 2.5; a
  // window of 3 gives m = 2 and s = 2, not 1.5.
  prm.w3 = w >= 4 ? w : 3;
  prm.m = std::max<std::uint32_t>(prm.w3 / 2, 2);
  prm.s = std::max(prm.w3 / 2.0, static_cast<double>(prm.m));
  prm.block = prm.m >= 33 ? 2 * prm.m : 64;
  prm.w1 = std::max<std::uint32_t>(w, 1);
  // Half the window rounded up: 5 gives 3, 4 gives 2 and 1 gives 1, so the radius is never zero.
  prm.radius = prm.w1 - prm.w1 / 2;
  prm.sigma = prm.w1 * 0.125;
  prm.raw_order = plan.poly_order;
  prm.p = std::min<std::uint32_t>(plan.poly_order, 2);
  // std::max/std::min would drop a NaN in one argument order; a NaN alpha stays NaN, without
  // its payload or sign.
  if (std::isnan(plan.alpha)) {
    prm.alpha = canonical_nan;
  } else {
    prm.alpha = std::min(0.999999999, std::max(1e-6, plan.alpha));
  }
  // The clamp keeps 1 - alpha above zero, so the logarithm is finite unless alpha is NaN.
  prm.log_keep = std::log(1 - prm.alpha);
  return prm;
}

nolt::Result<std::vector<double>> smooth_series(nolt::SmoothingKind kind,
                                                const SmoothingParams& params,
                                                const SpacingPlan& spacing,
                                                std::span<const double> x,
                                                std::span<const double> y) {
  // Only the first n positions have both an x and a y; for the known kinds a y beyond them stays
  // NaN in the output.
  const std::size_t n = std::min(x.size(), y.size());
  const bool known = kind == nolt::Ema || kind == nolt::Gaussian || kind == nolt::SavitzkyGolay ||
                     kind == nolt::Triangular;
  const bool causal = kind == nolt::Ema || kind == nolt::Triangular;
  if (causal && spacing.mode == SpacingMode::Uniform) {
    return nolt::fail("causal smoother cannot use a uniform-branch plan");
  }
  if (kind == nolt::Gaussian && spacing.mode == SpacingMode::Plain) {
    return nolt::fail("gaussian smoother requires a spacing plan");
  }
  if (kind == nolt::SavitzkyGolay && spacing.mode == SpacingMode::Plain) {
    return nolt::fail("Savitzky-Golay smoother requires a spacing plan");
  }

  const std::span<const double> xs = x.first(n);
  if (causal) {
    // One pass: the smoother writes every position of its row.
    std::vector<double> out(y.size(), canonical_nan);
    const auto ys = y.first(n);
    const auto os = std::span<double>(out).first(n);
    if (kind == nolt::Ema) {
      detail::smooth_ema(params, spacing, xs, ys, os);
    } else {
      detail::smooth_triangular(params, spacing, xs, ys, os);
    }
    return out;
  }

  std::vector<double> yc(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) yc[i] = std::isfinite(y[i]) ? y[i] : canonical_nan;
  if (!known) return yc;

  std::vector<double> out(y.size(), canonical_nan);
  const std::span<const double> ys = std::span<const double>(yc).first(n);
  const std::span<double> os = std::span<double>(out).first(n);
  const bool spaced = spacing.mode == SpacingMode::Spaced;
  if (kind == nolt::Gaussian) {
    if (spaced) {
      detail::smooth_gaussian_spaced(params, spacing.unit, xs, ys, os);
    } else {
      detail::smooth_gaussian_uniform(params, ys, os);
    }
  } else if (spaced) {
    detail::smooth_savitzky_golay_spaced(params, spacing.unit, xs, ys, os);
  } else {
    detail::smooth_savitzky_golay_uniform(params, ys, os);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The mask reads the original y, so a gap stays NaN whatever the smoother wrote there.
    out[i] = std::isfinite(y[i]) ? canonical(out[i]) : canonical_nan;
  }
  return out;
}

}  // namespace nolt_server::chart
