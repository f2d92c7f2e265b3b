// The smoother of one chart row: values in, one smoothed value per point out, by the request's
// kind. Pure arithmetic: the same input always gives the same bits, and every NaN out is the
// canonical quiet NaN. A position whose input is not finite is NaN in the output.
//
// The caller pairs kinds with spacing modes (Ema and Triangular: Plain or Spaced; Gaussian and
// Savitzky-Golay: Uniform or Spaced). Any other pairing is a programming error, returned as an
// error whose message names it; the caller ends that chart with it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/core/error.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/spacing_plan.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

// Constants of one request's smoothing.
struct SmoothingParams {
  std::uint32_t w3 = 3;         // window, at least 3 (kept when at least 4)
  std::uint32_t m = 2;          // half-window of the Savitzky-Golay fit
  double s = 2;                 // biweight scale
  std::uint32_t block = 64;     // Savitzky-Golay re-anchoring block
  std::uint32_t w1 = 1;         // window, at least 1
  std::uint32_t radius = 1;     // Uniform Gaussian radius in points
  double sigma = 0.125;         // Gaussian sigma: points (Uniform) or units (Spaced)
  unsigned p = 0;               // effective polynomial order, at most 2
  std::uint32_t raw_order = 0;  // the request's polynomial order
  double alpha = 0;             // alpha clamped to [1e-6, 0.999999999]; NaN stays NaN
  double log_keep = 0;          // ln(1 - alpha)
};

SmoothingParams smoothing_params(const ChartPlan& plan);

nolt::Result<std::vector<double>> smooth_series(nolt::SmoothingKind kind,
                                                const SmoothingParams& params,
                                                const SpacingPlan& spacing,
                                                std::span<const double> x,
                                                std::span<const double> y);

}  // namespace nolt_server::chart
