// Centred Gaussian kernel means: a weight table over point distances (Uniform), or weights from
// x distances over windows found with forward-only pointers (Spaced).
#include <algorithm>
#include <cmath>
#include <vector>

#include "nolt-server/src/chart/smoothers.h"

namespace nolt_server::chart::detail {

void smooth_gaussian_uniform(const nolt_server::chart::SmoothingParams& params,
                             std::span<const double> yc, std::span<double> out) {
  const std::size_t n = yc.size();
  const std::size_t r = params.radius;
  std::vector<double> g(r + 1);
  const double two_sigma2 = 2 * params.sigma * params.sigma;
  for (std::size_t k = 0; k <= r; ++k) {
    const double kd = static_cast<double>(k);
    g[k] = std::exp(-(kd * kd) / two_sigma2);
  }
  // A missing value adds +0 to both sums, which leaves them bit for bit as skipping it would
  // (the sums start at +0 and never become -0); the loops then need no branch.
  std::vector<double> v(n);
  std::vector<double> present(n);
  for (std::size_t j = 0; j < n; ++j) {
    const bool ok = !std::isnan(yc[j]);
    v[j] = ok ? yc[j] : 0.0;
    present[j] = ok ? 1.0 : 0.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= r ? i - r : 0;
    const std::size_t hi = std::min(n - 1, i + r);
    double num = 0;
    double den = 0;
    for (std::size_t j = lo; j < i; ++j) {
      num += g[i - j] * v[j];
      den += g[i - j] * present[j];
    }
    for (std::size_t j = i; j <= hi; ++j) {
      num += g[j - i] * v[j];
      den += g[j - i] * present[j];
    }
    if (den > 0) out[i] = num / den;
  }
}

void smooth_gaussian_spaced(const nolt_server::chart::SmoothingParams& params, double unit,
                            std::span<const double> x, std::span<const double> yc,
                            std::span<double> out) {
  const std::size_t n = yc.size();
  const double sx = params.sigma * unit;
  const double cut = 4 * sx;
  const double d = 2 * sx * sx;
  ForwardWindow window(x.first(n), cut);
  for (std::size_t i = 0; i < n; ++i) {
    window.centre(i);
    double num = 0;
    double den = 0;
    for (std::size_t j = window.left(); j <= window.right(); ++j) {
      if (std::isnan(yc[j])) continue;
      const double dist = x[j] - x[i];
      // exp(-0 / D) is 1 for every D > 0; D itself underflows to 0 for a tiny unit, and the
      // point's own weight must not become 0 / 0.
      const double w = dist == 0 ? 1.0 : std::exp(-(dist * dist) / d);
      num += w * yc[j];
      den += w;
    }
    if (den > 0) out[i] = num / den;
  }
}

}  // namespace nolt_server::chart::detail
