// Ema and Triangular: single causal passes that carry the moments of the local fit from one
// point to the next, only those the order needs.
#include <cmath>

#include "chart/local_fit.h"
#include "chart/numeric.h"
#include "chart/smoothers.h"

namespace nolt::chart::detail {
namespace {

struct Moments {
  double s[5] = {0, 0, 0, 0, 0};
  double t[3] = {0, 0, 0};
};

// Moves every moment to the coordinate t + shift, then decays it by d.
template <unsigned P>
void shift_and_decay(Moments& m, double shift, double d) {
  double* s = m.s;
  double* t = m.t;
  if constexpr (P >= 2) {
    const double l2 = shift * shift;
    const double l3 = l2 * shift;
    const double l4 = l3 * shift;
    s[4] = d * (s[4] + 4 * shift * s[3] + 6 * l2 * s[2] + 4 * l3 * s[1] + l4 * s[0]);
    s[3] = d * (s[3] + 3 * shift * s[2] + 3 * l2 * s[1] + l3 * s[0]);
    t[2] = d * (t[2] + 2 * shift * t[1] + l2 * t[0]);
  }
  if constexpr (P >= 1) {
    s[2] = d * (s[2] + 2 * shift * s[1] + shift * shift * s[0]);
    s[1] = d * (s[1] + shift * s[0]);
    t[1] = d * (t[1] + shift * t[0]);
  }
  s[0] *= d;
  t[0] *= d;
}

// Moves every moment to the coordinate ld * t + lb.
template <unsigned P>
void remap(Moments& m, double ld, double lb) {
  if constexpr (P == 0) return;
  double* s = m.s;
  double* t = m.t;
  const double ld2 = ld * ld;
  const double lb2 = lb * lb;
  if constexpr (P >= 2) {
    const double ld3 = ld2 * ld;
    const double lb3 = lb2 * lb;
    s[4] = ld2 * ld2 * s[4] + 4 * ld3 * lb * s[3] + 6 * ld2 * lb2 * s[2] + 4 * ld * lb3 * s[1] +
           lb2 * lb2 * s[0];
    s[3] = ld3 * s[3] + 3 * ld2 * lb * s[2] + 3 * ld * lb2 * s[1] + lb3 * s[0];
    t[2] = ld2 * t[2] + 2 * ld * lb * t[1] + lb2 * t[0];
  }
  s[2] = ld2 * s[2] + 2 * ld * lb * s[1] + lb2 * s[0];
  s[1] = ld * s[1] + lb * s[0];
  t[1] = ld * t[1] + lb * t[0];
}

template <unsigned P>
double fitted(const Moments& m, double value, int weight_exp) {
  if constexpr (P == 0) {
    // solve_local_fit for order 0, without its call on the hot path.
    if (weight_exp == 0 && !(std::fabs(m.s[0]) < 1e-12)) return canonical(m.t[0] / m.s[0]);
  }
  return solve_local_fit(m.s, m.t, P, value, 1, weight_exp);
}

template <unsigned P>
void ema(const SmoothingParams& prm, double unit, std::span<const double> x,
         std::span<const double> yc, std::span<double> out) {
  Moments m;
  bool have_prev = false;
  double prev = 0;
  for (std::size_t i = 0; i < yc.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    if (have_prev) {
      const double step = (x[i] - prev) / unit;
      // An equal or backward step neither decays nor shifts.
      if (step > 0) {
        const double shift = step * prm.log_keep;
        const double d = std::exp(shift);
        if (d == 0) {
          m = Moments{};
        } else {
          shift_and_decay<P>(m, shift, d);
        }
      }
    }
    m.s[0] += prm.alpha;
    m.t[0] += prm.alpha * yc[i];
    out[i] = fitted<P>(m, yc[i], 0);
    prev = x[i];
    have_prev = true;
  }
}

// Positions and moments grow with the x distance in units; with a tiny unit they would pass
// the f64 range. They are carried scaled by 2^-exp, rescaled exactly (a power of two) before
// any of them could overflow; with exp 0 the arithmetic is the plain one.
constexpr double position_cap = 0x1p512;
constexpr int position_target_exp = 400;

template <unsigned P>
void triangular(double unit, std::span<const double> x, std::span<const double> yc,
                std::span<double> out) {
  Moments m;
  int exp = 0;
  double pos = 0;  // scaled position of the previous point
  bool have_prev = false;
  double prev = 0;
  for (std::size_t i = 0; i < yc.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    double next = 1;
    if (have_prev) {
      const double dx = x[i] - prev;
      double step = (exp == 0 ? dx : std::ldexp(dx, -exp)) / unit;
      const bool step_big = !(std::fabs(step) < position_cap) && std::isfinite(dx);
      if (step_big || !(pos < position_cap)) {
        int top = std::ilogb(pos);
        if (step_big) top = std::max(top, std::ilogb(dx) - std::ilogb(unit) + 1 - exp);
        const int grow = top - position_target_exp;
        if (grow > 0) {
          exp += grow;
          pos = std::ldexp(pos, -grow);
          for (double& v : m.s) v = std::ldexp(v, -grow);
          for (double& v : m.t) v = std::ldexp(v, -grow);
          step = std::ldexp(dx, -exp) / unit;
        }
      }
      next = pos + step;
      remap<P>(m, pos / next, -step / next);
    }
    m.s[0] += next;
    m.t[0] += next * yc[i];
    out[i] = fitted<P>(m, yc[i], exp);
    pos = next;
    prev = x[i];
    have_prev = true;
  }
}

}  // namespace

void smooth_ema(const SmoothingParams& params, double unit, std::span<const double> x,
                std::span<const double> yc, std::span<double> out) {
  switch (params.p) {
    case 0:
      return ema<0>(params, unit, x, yc, out);
    case 1:
      return ema<1>(params, unit, x, yc, out);
    default:
      return ema<2>(params, unit, x, yc, out);
  }
}

void smooth_triangular(const SmoothingParams& params, double unit, std::span<const double> x,
                       std::span<const double> yc, std::span<double> out) {
  switch (params.p) {
    case 0:
      return triangular<0>(unit, x, yc, out);
    case 1:
      return triangular<1>(unit, x, yc, out);
    default:
      return triangular<2>(unit, x, yc, out);
  }
}

}  // namespace nolt::chart::detail
