// Ema and Triangular: single causal passes that carry the moments of the local fit from one
// point to the next, only those the order needs. They read the raw values and write every
// position, NaN where the value is not finite.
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

// The decay and the binomial factors of one shift L, those the order needs; kept while the step
// repeats.
struct Shift {
  double d = 1;
  double l1 = 0, l2 = 0, l3 = 0, l4 = 0;  // L^k
  double two_l1 = 0, three_l1 = 0, four_l1 = 0, three_l2 = 0, six_l2 = 0, four_l3 = 0;
};

template <unsigned P>
Shift make_shift(double shift, double decay) {
  Shift sh;
  sh.d = decay;
  if constexpr (P >= 1) {
    sh.l1 = shift;
    sh.l2 = shift * shift;
    sh.two_l1 = 2 * shift;
  }
  if constexpr (P >= 2) {
    sh.l3 = sh.l2 * shift;
    sh.l4 = sh.l2 * sh.l2;
    sh.three_l1 = 3 * shift;
    sh.four_l1 = 4 * shift;
    sh.three_l2 = 3 * sh.l2;
    sh.six_l2 = 6 * sh.l2;
    sh.four_l3 = 4 * sh.l3;
  }
  return sh;
}

// Moves every moment to the coordinate t + L, then decays it by d.
template <unsigned P>
void shift_and_decay(Moments& m, const Shift& sh) {
  double* s = m.s;
  double* t = m.t;
  const double d = sh.d;
  if constexpr (P >= 2) {
    s[4] =
        d * ((s[4] + sh.four_l1 * s[3]) + (sh.six_l2 * s[2] + (sh.four_l3 * s[1] + sh.l4 * s[0])));
    s[3] = d * ((s[3] + sh.three_l1 * s[2]) + (sh.three_l2 * s[1] + sh.l3 * s[0]));
    t[2] = d * ((t[2] + sh.two_l1 * t[1]) + sh.l2 * t[0]);
  }
  if constexpr (P >= 1) {
    s[2] = d * ((s[2] + sh.two_l1 * s[1]) + sh.l2 * s[0]);
    s[1] = d * (s[1] + sh.l1 * s[0]);
    t[1] = d * (t[1] + sh.l1 * t[0]);
  }
  s[0] *= d;
  t[0] *= d;
}

// Moves every moment to the coordinate ld * t + lb.
template <unsigned P>
void remap(Moments& m, double ld, double lb) {
  if constexpr (P >= 1) {
    double* s = m.s;
    double* t = m.t;
    const double ld2 = ld * ld;
    const double lb2 = lb * lb;
    const double ldb = ld * lb;
    if constexpr (P >= 2) {
      const double ld3 = ld2 * ld;
      const double lb3 = lb2 * lb;
      s[4] = (ld2 * ld2 * s[4] + 4 * ld3 * lb * s[3]) +
             (6 * ld2 * lb2 * s[2] + (4 * ld * lb3 * s[1] + lb2 * lb2 * s[0]));
      s[3] = (ld3 * s[3] + 3 * ld2 * lb * s[2]) + (3 * ld * lb2 * s[1] + lb3 * s[0]);
      t[2] = (ld2 * t[2] + 2 * ldb * t[1]) + lb2 * t[0];
    }
    s[2] = (ld2 * s[2] + 2 * ldb * s[1]) + lb2 * s[0];
    s[1] = ld * s[1] + lb * s[0];
    t[1] = ld * t[1] + lb * t[0];
  }
}

// The fits of consecutive points do not depend on each other, only the moments do: the fits
// are queued and solved in batches, so the processor overlaps their divisions instead of
// waiting on each one before the next moment update. Every fit gets the same operations.
template <unsigned P>
class FitQueue {
 public:
  explicit FitQueue(std::span<double> out) : out_(out) {}
  ~FitQueue() { flush(); }
  FitQueue(const FitQueue&) = delete;
  FitQueue& operator=(const FitQueue&) = delete;

  void push(const Moments& m, double value, int weight_exp, std::size_t index) {
    if constexpr (P == 0) {
      out_[index] = solve_local_fit_fixed<0>(m.s, m.t, value, 1, weight_exp);
    } else {
      entries_[size_] = {m, value, weight_exp, index};
      if (++size_ == batch) flush();
    }
  }

  void flush() {
    for (std::size_t k = 0; k < size_; ++k) {
      const Entry& e = entries_[k];
      out_[e.index] = solve_local_fit_fixed<P>(e.m.s, e.m.t, e.value, 1, e.weight_exp);
    }
    size_ = 0;
  }

 private:
  static constexpr std::size_t batch = 16;
  struct Entry {
    Moments m;
    double value = 0;
    int weight_exp = 0;
    std::size_t index = 0;
  };
  std::span<double> out_;
  Entry entries_[P == 0 ? 1 : batch];
  std::size_t size_ = 0;
};

// x[i] - prev in units; with unit 1 (Plain) the division is exact and skipped.
template <bool Spaced>
double scaled_step(double dx, double unit) {
  if constexpr (Spaced) {
    return dx / unit;
  } else {
    return dx;
  }
}

template <unsigned P, bool Spaced>
void ema(const SmoothingParams& prm, double unit, std::span<const double> x,
         std::span<const double> y, std::span<double> out) {
  Moments m;
  FitQueue<P> fits(out);
  bool have_prev = false;
  double prev = 0;
  // Steps repeat (every step 1 on a dense step axis): the decay of the last step is kept.
  double last_step = -1;
  Shift shift;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double v = y[i];
    if (!std::isfinite(v)) {
      out[i] = canonical_nan;
      continue;
    }
    if (have_prev) {
      const double step = scaled_step<Spaced>(x[i] - prev, unit);
      // An equal or backward step neither decays nor shifts.
      if (step > 0) {
        if (step != last_step) {
          last_step = step;
          const double l = step * prm.log_keep;
          shift = make_shift<P>(l, std::exp(l));
        }
        if (shift.d == 0) {
          m = Moments{};
        } else {
          shift_and_decay<P>(m, shift);
        }
      }
    }
    m.s[0] += prm.alpha;
    m.t[0] += prm.alpha * v;
    fits.push(m, v, 0, i);
    prev = x[i];
    have_prev = true;
  }
}

// Positions and moments grow with the x distance in units; with a tiny unit they would pass
// the f64 range. They are carried scaled by 2^-exp, rescaled exactly (a power of two) before
// any of them could overflow; with exp 0 the arithmetic is the plain one.
constexpr double position_cap = 0x1p512;
constexpr int position_target_exp = 400;

template <unsigned P, bool Spaced>
void triangular(double unit, std::span<const double> x, std::span<const double> y,
                std::span<double> out) {
  Moments m;
  FitQueue<P> fits(out);
  int exp = 0;
  double pos = 0;  // scaled position of the previous point
  bool have_prev = false;
  double prev = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double v = y[i];
    if (!std::isfinite(v)) {
      out[i] = canonical_nan;
      continue;
    }
    double next = 1;
    if (have_prev) {
      const double dx = x[i] - prev;
      double step = scaled_step<Spaced>(exp == 0 ? dx : std::ldexp(dx, -exp), unit);
      if (!(std::fabs(step) < position_cap && pos < position_cap)) [[unlikely]] {
        const bool step_big = !(std::fabs(step) < position_cap) && std::isfinite(dx);
        int top = std::ilogb(pos);
        if (step_big) top = std::max(top, std::ilogb(dx) - std::ilogb(unit) + 1 - exp);
        const int grow = top - position_target_exp;
        if (grow > 0) {
          exp += grow;
          pos = std::ldexp(pos, -grow);
          for (double& w : m.s) w = std::ldexp(w, -grow);
          for (double& w : m.t) w = std::ldexp(w, -grow);
          step = scaled_step<Spaced>(std::ldexp(dx, -exp), unit);
        }
      }
      next = pos + step;
      if constexpr (P >= 1) remap<P>(m, pos / next, -step / next);
    }
    m.s[0] += next;
    m.t[0] += next * v;
    fits.push(m, v, exp, i);
    pos = next;
    prev = x[i];
    have_prev = true;
  }
}

template <bool Spaced>
void ema_of_order(const SmoothingParams& params, double unit, std::span<const double> x,
                  std::span<const double> y, std::span<double> out) {
  switch (params.p) {
    case 0:
      return ema<0, Spaced>(params, unit, x, y, out);
    case 1:
      return ema<1, Spaced>(params, unit, x, y, out);
    default:
      return ema<2, Spaced>(params, unit, x, y, out);
  }
}

template <bool Spaced>
void triangular_of_order(const SmoothingParams& params, double unit, std::span<const double> x,
                         std::span<const double> y, std::span<double> out) {
  switch (params.p) {
    case 0:
      return triangular<0, Spaced>(unit, x, y, out);
    case 1:
      return triangular<1, Spaced>(unit, x, y, out);
    default:
      return triangular<2, Spaced>(unit, x, y, out);
  }
}

}  // namespace

void smooth_ema(const SmoothingParams& params, const SpacingPlan& spacing,
                std::span<const double> x, std::span<const double> y, std::span<double> out) {
  if (spacing.mode == SpacingMode::Spaced) {
    ema_of_order<true>(params, spacing.unit, x, y, out);
  } else {
    ema_of_order<false>(params, 1.0, x, y, out);
  }
}

void smooth_triangular(const SmoothingParams& params, const SpacingPlan& spacing,
                       std::span<const double> x, std::span<const double> y,
                       std::span<double> out) {
  if (spacing.mode == SpacingMode::Spaced) {
    triangular_of_order<true>(params, spacing.unit, x, y, out);
  } else {
    triangular_of_order<false>(params, 1.0, x, y, out);
  }
}

}  // namespace nolt::chart::detail
