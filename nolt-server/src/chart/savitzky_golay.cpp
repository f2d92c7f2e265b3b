// Centred biweight local polynomial fits. Uniform rows fit their interior in closed form: a
// window without missing values has fixed coefficients, so its fit is one weighted sum. Wide
// windows take that sum from power prefix lists, re-anchored per block so the powers stay near
// the window's scale; narrow ones (a block far longer than the window, where the powers about the
// block's anchor would swamp the window's moments) take it tap by tap. The edges and every window
// that holds a missing value get a direct fit.
#include <algorithm>
#include <cmath>
#include <vector>

#include "nolt-server/src/chart/local_fit.h"
#include "nolt-server/src/chart/smoothers.h"

namespace nolt_server::chart::detail {
namespace {

struct ClosedForm {
  double c0 = 0;
  double c2 = 0;
};

// Coefficients of the fit over a full window without missing values.
ClosedForm closed_form(const nolt_server::chart::SmoothingParams& prm) {
  double f0 = 1;
  double f2 = 0;
  double f4 = 0;
  for (std::uint32_t k = 1; k <= prm.m; ++k) {
    const double t = k / prm.s;
    const double u = 1 - t * t;
    const double w = u * u;
    const double t2 = t * t;
    f0 += 2 * w;
    f2 += 2 * w * t2;
    f4 += 2 * w * t2 * t2;
  }
  if (prm.raw_order < 2) return {1 / f0, 0};
  const double det = f0 * f4 - f2 * f2;
  return {f4 / det, -f2 / det};
}

}  // namespace

void smooth_savitzky_golay_uniform(const nolt_server::chart::SmoothingParams& prm,
                                   std::span<const double> yc, std::span<double> out) {
  const std::size_t n = yc.size();
  const std::size_t m = prm.m;
  for (std::size_t i = 0; i < std::min(n, m); ++i) {
    out[i] = biweight_local_fit(yc, 0, std::min(n, i + m + 1), i, prm.p, prm.s);
  }
  for (std::size_t i = std::max(m, n >= m ? n - m : 0); i < n; ++i) {
    out[i] = biweight_local_fit(yc, i - m, n, i, prm.p, prm.s);
  }
  if (!(n > 2 * m)) return;

  std::vector<std::size_t> nan_before(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k)
    nan_before[k + 1] = nan_before[k] + (std::isnan(yc[k]) ? 1 : 0);
  const auto clean = [&](std::size_t i) { return nan_before[i + m + 1] == nan_before[i - m]; };

  const ClosedForm cf = closed_form(prm);
  if (prm.block > 2 * prm.m) {
    // At most 65 taps: (c0 + c2 t^2) w per offset.
    std::vector<double> taps(2 * m + 1);
    for (std::size_t k = 0; k <= 2 * m; ++k) {
      const double t = (static_cast<double>(k) - static_cast<double>(m)) / prm.s;
      const double u = 1 - t * t;
      taps[k] = (cf.c0 + cf.c2 * (t * t)) * (u * u);
    }
    for (std::size_t i = m; i < n - m; ++i) {
      if (!clean(i)) {
        out[i] = biweight_local_fit(yc, i - m, i + m + 1, i, prm.p, prm.s);
        continue;
      }
      double acc = 0;
      const double* y = yc.data() + (i - m);
      for (std::size_t k = 0; k <= 2 * m; ++k) acc += taps[k] * y[k];
      out[i] = acc;
    }
    return;
  }
  const double is2 = 1 / (prm.s * prm.s);
  const double is4 = is2 * is2;
  const double is6 = is4 * is2;
  const std::size_t block = prm.block;
  const std::size_t span_len = 2 * m + block + 1;
  // The seven prefix lists interleaved: entry j of list k at pre[8 j + k], so the entries one
  // window reads sit together.
  std::vector<double> pre(8 * span_len, 0.0);

  for (std::size_t b = m; b < n - m; b += block) {
    const std::size_t e = std::min(b + block, n - m);
    const double anchor = static_cast<double>((e - b) / 2 + m);
    bool any_clean = false;
    for (std::size_t i = b; i < e && !any_clean; ++i) any_clean = clean(i);
    if (any_clean) {
      const std::size_t seg_lo = b - m;
      const std::size_t seg_len = e - b + 2 * m;
      for (std::size_t j = 0; j < seg_len; ++j) {
        const double y = yc[seg_lo + j];
        double term = std::isnan(y) ? 0.0 : y;
        const double d = static_cast<double>(j) - anchor;
        for (std::size_t k = 0; k < 7; ++k) {
          pre[8 * (j + 1) + k] = pre[8 * j + k] + term;
          term *= d;
        }
      }
    }
    for (std::size_t i = b; i < e; ++i) {
      if (!clean(i)) {
        out[i] = biweight_local_fit(yc, i - m, i + m + 1, i, prm.p, prm.s);
        continue;
      }
      const std::size_t st = i - b;
      const std::size_t en = st + 2 * m + 1;
      double d[7];
      for (std::size_t k = 0; k < 7; ++k) d[k] = pre[8 * en + k] - pre[8 * st + k];
      // Moments about i from those about the anchor: (j - i) = (j - anchor) - c.
      const double c = static_cast<double>(i - b + m) - anchor;
      // Binomial shifts by -c in Horner form.
      const double e0 = d[0];
      const double e2 = d[2] + c * (-2 * d[1] + c * d[0]);
      const double e4 = d[4] + c * (-4 * d[3] + c * (6 * d[2] + c * (-4 * d[1] + c * d[0])));
      const double e6 =
          d[6] +
          c * (-6 * d[5] +
               c * (15 * d[4] + c * (-20 * d[3] + c * (15 * d[2] + c * (-6 * d[1] + c * d[0])))));
      const double t0 = e0 - 2 * e2 * is2 + e4 * is4;
      const double t2 = e2 * is2 - 2 * e4 * is4 + e6 * is6;
      out[i] = cf.c0 * t0 + cf.c2 * t2;
    }
  }
}

void smooth_savitzky_golay_spaced(const nolt_server::chart::SmoothingParams& prm, double unit,
                                  std::span<const double> x, std::span<const double> yc,
                                  std::span<double> out) {
  const std::size_t n = yc.size();
  const double sx = prm.s * unit;
  ForwardWindow window(x.first(n), sx);
  for (std::size_t i = 0; i < n; ++i) {
    window.centre(i);
    nolt_server::chart::LocalMoments mom;
    for (std::size_t j = window.left(); j <= window.right(); ++j) {
      if (std::isnan(yc[j])) continue;
      const double t = (x[j] - x[i]) / sx;
      const double u = 1 - t * t;
      mom.add(t, u * u, yc[j]);
    }
    out[i] = solve_local_fit(mom, prm.p);
  }
}

}  // namespace nolt_server::chart::detail
