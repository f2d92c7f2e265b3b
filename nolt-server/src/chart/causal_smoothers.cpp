// The span forms of the causal smoothers.
#include "nolt-server/src/chart/causal_smoothing.h"
#include "nolt-server/src/chart/smoothers.h"

namespace nolt_server::chart::detail {
namespace {

// Runs one causal smoother over a whole series and writes the result to out. Spaced is a template
// argument, so the choice is made before the loop over the points, not inside it.
template <bool Spaced>
void smooth_causal(nolt::SmoothingKind kind, const nolt_server::chart::SmoothingParams& params,
                   double unit, std::span<const double> x, std::span<const double> y,
                   std::span<double> out) {
  SpanSource source{x, y};
  // The callback takes its smoother by auto&, so one lambda serves whichever smoother type is
  // passed in. It pushes all y.size() points, starting at index 0.
  with_causal_smoother<Spaced>(kind, params, unit, out,
                               [&](auto& smoother) { push(smoother, y.size(), 0, source); });
  // Must follow the pushes, because it works on the finished values in out.
  canonicalize_causal_output(kind, params, out);
}

// The spaced form, in the plan's unit, when the plan spaces the series; the unspaced one otherwise.
void smooth_causal_on(nolt::SmoothingKind kind, const nolt_server::chart::SmoothingParams& params,
                      const nolt_server::chart::SpacingPlan& spacing, std::span<const double> x,
                      std::span<const double> y, std::span<double> out) {
  if (spacing.mode == nolt_server::chart::SpacingMode::Spaced) {
    smooth_causal<true>(kind, params, spacing.unit, x, y, out);
  } else {
    // Any mode other than Spaced lands here, with 1.0 passed as the unit in place of spacing.unit.
    smooth_causal<false>(kind, params, 1.0, x, y, out);
  }
}

}  // namespace

void smooth_ema(const nolt_server::chart::SmoothingParams& params,
                const nolt_server::chart::SpacingPlan& spacing, std::span<const double> x,
                std::span<const double> y, std::span<double> out) {
  smooth_causal_on(nolt::Ema, params, spacing, x, y, out);
}

void smooth_triangular(const nolt_server::chart::SmoothingParams& params,
                       const nolt_server::chart::SpacingPlan& spacing, std::span<const double> x,
                       std::span<const double> y, std::span<double> out) {
  smooth_causal_on(nolt::Triangular, params, spacing, x, y, out);
}

}  // namespace nolt_server::chart::detail
