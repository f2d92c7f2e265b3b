// Ema and Triangular: single causal passes that carry the moments of the local fit from one
// point to the next, only those the order needs. They read the raw values and write every
// position, NaN where the value is not finite. A smoother takes a row a point at a time, so a
// caller can feed it from wherever the points lie without copying them first.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "chart/local_fit.h"
#include "chart/numeric.h"
#include "chart/smoothing.h"
#include "proto/nolt.pb.h"

namespace nolt::chart::detail {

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

  void put_nan(std::size_t index) { out_[index] = canonical_nan; }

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

// Positions and moments grow with the x distance in units; with a tiny unit they would pass
// the f64 range. They are carried scaled by 2^-exp, rescaled exactly (a power of two) before
// any of them could overflow; with exp 0 the arithmetic is the plain one.
inline constexpr double position_cap = 0x1p512;
inline constexpr int position_target_exp = 400;

// The Ema of one row, a point at a time: push every point of the row in order, then finish.
template <unsigned P, bool Spaced>
class EmaSmoother {
 public:
  EmaSmoother(const SmoothingParams& prm, double unit, std::span<double> out)
      : prm_(prm), unit_(unit), fits_(out) {}

  void push(double x, double v, std::size_t i) {
    if (!std::isfinite(v)) {
      fits_.put_nan(i);
      return;
    }
    if (have_prev_) {
      const double step = scaled_step<Spaced>(x - prev_, unit_);
      // An equal or backward step neither decays nor shifts.
      if (step > 0) {
        if (step != last_step_) {
          last_step_ = step;
          const double l = step * prm_.log_keep;
          shift_ = make_shift<P>(l, std::exp(l));
        }
        if (shift_.d == 0) {
          m_ = Moments{};
        } else {
          shift_and_decay<P>(m_, shift_);
        }
      }
    }
    m_.s[0] += prm_.alpha;
    m_.t[0] += prm_.alpha * v;
    fits_.push(m_, v, 0, i);
    prev_ = x;
    have_prev_ = true;
  }
  void finish() { fits_.flush(); }

 private:
  const SmoothingParams& prm_;
  double unit_;
  Moments m_;
  FitQueue<P> fits_;
  bool have_prev_ = false;
  double prev_ = 0;
  // Steps repeat (every step 1 on a dense step axis): the decay of the last step is kept.
  double last_step_ = -1;
  Shift shift_;
};

// The Triangular smoother of one row, a point at a time, as EmaSmoother.
template <unsigned P, bool Spaced>
class TriangularSmoother {
 public:
  TriangularSmoother(const SmoothingParams&, double unit, std::span<double> out)
      : unit_(unit), fits_(out) {}

  void push(double x, double v, std::size_t i) {
    if (!std::isfinite(v)) {
      fits_.put_nan(i);
      return;
    }
    double next = 1;
    if (have_prev_) {
      const double dx = x - prev_;
      double step = scaled_step<Spaced>(exp_ == 0 ? dx : std::ldexp(dx, -exp_), unit_);
      if (!(std::fabs(step) < position_cap && pos_ < position_cap)) [[unlikely]] {
        const bool step_big = !(std::fabs(step) < position_cap) && std::isfinite(dx);
        int top = std::ilogb(pos_);
        if (step_big) top = std::max(top, std::ilogb(dx) - std::ilogb(unit_) + 1 - exp_);
        const int grow = top - position_target_exp;
        if (grow > 0) {
          exp_ += grow;
          pos_ = std::ldexp(pos_, -grow);
          for (double& w : m_.s) w = std::ldexp(w, -grow);
          for (double& w : m_.t) w = std::ldexp(w, -grow);
          step = scaled_step<Spaced>(std::ldexp(dx, -exp_), unit_);
        }
      }
      next = pos_ + step;
      if constexpr (P >= 1) remap<P>(m_, pos_ / next, -step / next);
    }
    m_.s[0] += next;
    m_.t[0] += next * v;
    fits_.push(m_, v, exp_, i);
    pos_ = next;
    prev_ = x;
    have_prev_ = true;
  }
  void finish() { fits_.flush(); }

 private:
  double unit_;
  Moments m_;
  FitQueue<P> fits_;
  int exp_ = 0;
  double pos_ = 0;  // scaled position of the previous point
  bool have_prev_ = false;
  double prev_ = 0;
};

// Calls f(smoother) with the causal smoother (Ema or Triangular) of the order params.p, which
// writes into out.
template <bool Spaced, typename F>
void with_causal_smoother(nolt::SmoothingKind kind, const SmoothingParams& params, double unit,
                          std::span<double> out, F&& f) {
  const auto run = [&]<template <unsigned, bool> class Smoother>() {
    switch (params.p) {
      case 0: {
        Smoother<0, Spaced> s(params, unit, out);
        f(s);
        return s.finish();
      }
      case 1: {
        Smoother<1, Spaced> s(params, unit, out);
        f(s);
        return s.finish();
      }
      default: {
        Smoother<2, Spaced> s(params, unit, out);
        f(s);
        return s.finish();
      }
    }
  };
  if (kind == nolt::Ema) {
    run.template operator()<EmaSmoother>();
  } else {
    run.template operator()<TriangularSmoother>();
  }
}

}  // namespace nolt::chart::detail
