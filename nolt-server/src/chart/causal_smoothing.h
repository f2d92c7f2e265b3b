// Ema and Triangular: single causal passes that carry the moments of the local fit from one
// point to the next, only those the order needs. They read the raw values and write every
// position, NaN where the value is not finite. A smoother takes a row in consecutive blocks, so
// a caller can feed it from wherever the points lie, a block at a time, without copying the row
// first.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "nolt-server/src/chart/local_fit.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothing.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart::detail {

// Only those the order needs: the smaller the state, the surer it stays in registers.
template <unsigned P>
struct Moments {
  double s[2 * P + 1] = {};
  double t[P + 1] = {};
};

// The decay and the binomial factors of one shift L, those the order needs; kept while the step
// repeats.
template <unsigned P>
struct Shift {
  double d = 1;
  double l1 = 0, l2 = 0, l3 = 0, l4 = 0;  // L^k
  double two_l1 = 0, three_l1 = 0, four_l1 = 0, three_l2 = 0, six_l2 = 0, four_l3 = 0;
};

template <>
struct Shift<0> {
  double d = 1;
};

template <unsigned P>
Shift<P> make_shift(double shift, double decay) {
  Shift<P> sh;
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
void shift_and_decay(Moments<P>& m, const Shift<P>& sh) {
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
void remap(Moments<P>& m, double ld, double lb) {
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

// What the fit of one point reads: the moments its order needs, its value and scale.
template <unsigned P>
struct FitEntry {
  double s[2 * P + 1];
  double t[P + 1];
  double value;
  int weight_exp;
  std::size_t index;
};

template <unsigned P>
[[gnu::always_inline]] inline FitEntry<P> fit_entry(const Moments<P>& m, double value,
                                                    int weight_exp, std::size_t index) {
  FitEntry<P> e;
  for (unsigned k = 0; k <= 2 * P; ++k) e.s[k] = m.s[k];
  for (unsigned k = 0; k <= P; ++k) e.t[k] = m.t[k];
  e.value = value;
  e.weight_exp = weight_exp;
  e.index = index;
  return e;
}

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

// How many fits above order 0 are queued before they are solved.
inline constexpr std::size_t fit_batch = 32;

// The point updates of a causal smoother over one source: point(k) takes point k of the source,
// indexed first + k in out; source(k, x) returns its value and sets its x. The fits of
// consecutive points do not depend on each other, only the moments do: above order 0 they are
// queued and solved a batch at a time (flush), so the processor overlaps their divisions instead
// of waiting on each one before the next moment update. Every point gets the same operations
// whatever the blocks. advance(x, v, index) updates the state for a finite point and returns its
// fit's entry; solve(entry) gives its value.
template <unsigned P, typename Source, typename Advance, typename Solve>
struct PointUpdates {
  PointUpdates(std::size_t first, std::span<double> out, const Source& source, Advance advance,
               Solve solve)
      : first(first), out(out), src(source), advance(advance), solve(solve) {}

  std::size_t first;
  std::span<double> out;
  // A copy: read through a reference, the source's fields were reloaded on every point.
  Source src;
  Advance advance;
  Solve solve;
  std::size_t finite = 0;  // finite values taken
  std::size_t queued = 0;
  FitEntry<P> fits[P == 0 ? 1 : fit_batch];  // left unset: only queued entries are read

  [[gnu::always_inline]] void point(std::size_t k) {
    double x;
    const double v = src(k, x);
    if (!std::isfinite(v)) {
      out[first + k] = nolt_server::chart::canonical_nan;
      return;
    }
    ++finite;
    if constexpr (P == 0) {
      // One division a point and a short chain: queued, it only cost the queue's loads and
      // stores.
      const FitEntry<P> e = advance(x, v, first + k);
      out[e.index] = solve(e);
    } else {
      fits[queued++] = advance(x, v, first + k);
    }
  }

  [[gnu::always_inline]] void flush() {
    if constexpr (P != 0) {
      for (std::size_t q = 0; q < queued; ++q) out[fits[q].index] = solve(fits[q]);
      queued = 0;
    }
  }
};

// Runs the point updates of each of `rows` over its points [begin, end), the rows' points
// interleaved. Several rows at once keep the processor busy on one while another waits for
// memory: a single row's reads fall well short of what the memory streams.
template <typename... Rows>
[[gnu::always_inline]] inline void run_point_updates(std::size_t begin, std::size_t end,
                                                     Rows&... rows) {
  for (std::size_t b = begin; b < end; b += fit_batch) {
    const std::size_t e = std::min(end, b + fit_batch);
    for (std::size_t k = b; k < e; ++k) (rows.point(k), ...);
    (rows.flush(), ...);
  }
}

// Runs body(updates) with the PointUpdates of a smoother's points first on, read from source,
// and keeps the source's state. Returns the finite values they took.
template <unsigned P, typename Source, typename Advance, typename Solve, typename Body>
[[gnu::always_inline]] inline std::size_t run_updates(std::size_t first, std::span<double> out,
                                                      Source& source, const Advance& advance,
                                                      const Solve& solve, Body& body) {
  PointUpdates<P, Source, Advance, Solve> updates(first, out, source, advance, solve);
  body(updates);
  source = updates.src;
  return updates.finite;
}

// Pushes the points 0 .. count - 1 of source into a causal smoother, the row's points first on.
// Returns the number of finite values pushed.
template <typename Smoother, typename Source>
[[gnu::always_inline]] inline std::size_t push(Smoother& smoother, std::size_t count,
                                               std::size_t first, Source& source) {
  return smoother.with_updates(first, source, [&](auto& u) { run_point_updates(0, count, u); });
}

// The fit of an entry with its fall-backs.
template <unsigned P>
[[gnu::always_inline]] inline double solve_fit(const FitEntry<P>& e) {
  return solve_local_fit_fixed<P>(e.s, e.t, e.value, 1, e.weight_exp);
}

// Two spans of x and values, as a smoother's source.
struct SpanSource {
  std::span<const double> x;
  std::span<const double> y;
  double operator()(std::size_t k, double& xk) const {
    xk = x[k];
    return y[k];
  }
};

// The Ema of one row: its points go in order, in blocks of any size (push, or with_updates for
// rows run side by side); point k of a block's source is the row's point first + k.
template <unsigned P, bool Spaced>
class EmaSmoother {
 public:
  EmaSmoother(const nolt_server::chart::SmoothingParams& prm, double unit, std::span<double> out)
      : alpha_(prm.alpha), log_keep_(prm.log_keep), unit_(unit), out_(out) {}

  // Calls body(updates) with the PointUpdates of the row's points first on, read from source,
  // then keeps the state they leave. Returns the number of finite values they took.
  template <typename Source, typename Body>
  [[gnu::always_inline]] std::size_t with_updates(std::size_t first, Source& source, Body&& body) {
    // The state is copied into scalars: held in the object, or in one aggregate, it stayed in
    // memory and every point waited on the last one's stores.
    Moments<P> m = m_;
    Shift<P> shift = shift_;
    bool have_prev = have_prev_;
    double prev = prev_;
    double last_step = last_step_;
    const double alpha = alpha_;
    const double log_keep = log_keep_;
    const double unit = unit_;
    // A source with unit steps vouches that each of its points' x is the last one's plus 1,
    // exactly, and its first one's too when it continues the last source's points: after a
    // step of 1 such a point needs no subtraction and keeps the decay.
    constexpr bool unit_steps = [] {
      if constexpr (requires { Source::unit_steps; }) return !Spaced && Source::unit_steps;
      return false;
    }();
    std::size_t next = unit_steps ? next_unit_ : no_index;
    bool unit_decay = unit_decay_;  // the kept decay is that of a step of 1, and not 0
    const auto advance = [&](double xi, double v, std::size_t index) {
      if (index == next && unit_decay) [[likely]] {
        shift_and_decay<P>(m, shift);
        prev += 1;  // xi, as the source vouches: the point's x is left unread
      } else {
        if (have_prev) {
          const double step = scaled_step<Spaced>(xi - prev, unit);
          // An equal or backward step neither decays nor shifts.
          if (step > 0) {
            if (step != last_step) [[unlikely]] {
              last_step = step;
              const double l = step * log_keep;
              shift = make_shift<P>(l, std::exp(l));
              unit_decay = step == 1 && shift.d != 0;
            }
            if (shift.d == 0) [[unlikely]] {
              m = Moments<P>{};
            } else {
              shift_and_decay<P>(m, shift);
            }
          }
        }
        prev = xi;
        have_prev = true;
      }
      m.s[0] += alpha;
      m.t[0] += alpha * v;
      next = unit_steps ? index + 1 : no_index;
      return fit_entry<P>(m, v, 0, index);
    };
    const auto solve = [](const FitEntry<P>& e) {
      if constexpr (P == 0) {
        // The weight sum is at least alpha (1e-6 or more) at every point: each point decays it
        // by a factor in [0, 1], then adds alpha. So the fit never falls back for a negligible
        // weight, and is the weighted mean itself (NaN for a NaN alpha either way). The mean of
        // finite values is finite: only a NaN alpha leaves a NaN here, and
        // canonicalize_causal_output makes it the canonical one.
        return e.t[0] / e.s[0];
      } else {
        return solve_fit<P>(e);
      }
    };
    const std::size_t finite = run_updates<P>(first, out_, source, advance, solve, body);
    next_unit_ = next;
    unit_decay_ = unit_decay;
    m_ = m;
    shift_ = shift;
    have_prev_ = have_prev;
    prev_ = prev;
    last_step_ = last_step;
    return finite;
  }

 private:
  double alpha_;
  double log_keep_;
  double unit_;
  std::span<double> out_;
  Moments<P> m_;
  Shift<P> shift_;
  bool have_prev_ = false;
  double prev_ = 0;
  // Steps repeat (every step 1 on a dense step axis): the decay of the last step is kept.
  double last_step_ = -1;
  static constexpr std::size_t no_index = static_cast<std::size_t>(-1);
  std::size_t next_unit_ = no_index;  // the index whose point continues a step of 1
  bool unit_decay_ = false;
};

// The Triangular smoother of one row, as EmaSmoother.
template <unsigned P, bool Spaced>
class TriangularSmoother {
 public:
  TriangularSmoother(const nolt_server::chart::SmoothingParams&, double unit, std::span<double> out)
      : unit_(unit), out_(out) {}

  // As EmaSmoother's.
  template <typename Source, typename Body>
  [[gnu::always_inline]] std::size_t with_updates(std::size_t first, Source& source, Body&& body) {
    // In scalars, as EmaSmoother's.
    Moments<P> m = m_;
    int exp = exp_;
    double pos = pos_;
    bool have_prev = have_prev_;
    double prev = prev_;
    const double unit = unit_;
    const auto advance = [&](double xi, double v, std::size_t index) {
      double next = 1;
      if (have_prev) {
        const double dx = xi - prev;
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
      pos = next;
      prev = xi;
      have_prev = true;
      return fit_entry<P>(m, v, exp, index);
    };
    const auto solve = [](const FitEntry<P>& e) { return solve_fit<P>(e); };
    const std::size_t finite = run_updates<P>(first, out_, source, advance, solve, body);
    m_ = m;
    exp_ = exp;
    pos_ = pos;
    have_prev_ = have_prev;
    prev_ = prev;
    return finite;
  }

 private:
  double unit_;
  std::span<double> out_;
  Moments<P> m_;
  int exp_ = 0;
  double pos_ = 0;  // scaled position of the previous point
  bool have_prev_ = false;
  double prev_ = 0;
};

// To be called on a row's output once every point is pushed: Ema of order 0 leaves the NaNs of a
// NaN alpha as the arithmetic made them, so that a finite alpha costs no check a point.
inline void canonicalize_causal_output(nolt::SmoothingKind kind,
                                       const nolt_server::chart::SmoothingParams& params,
                                       std::span<double> out) {
  if (kind == nolt::Ema && params.p == 0 && std::isnan(params.alpha))
    nolt_server::chart::canonicalize_nans(out);
}

// Calls f.template operator()<Smoother>() with the type of the causal smoother (Ema or
// Triangular) of order p.
template <bool Spaced, typename F>
void with_causal_smoother_type(nolt::SmoothingKind kind, unsigned p, F&& f) {
  const auto by_order = [&]<template <unsigned, bool> class Smoother>() {
    switch (p) {
      case 0:
        return f.template operator()<Smoother<0, Spaced>>();
      case 1:
        return f.template operator()<Smoother<1, Spaced>>();
      default:
        return f.template operator()<Smoother<2, Spaced>>();
    }
  };
  if (kind == nolt::Ema) {
    by_order.template operator()<EmaSmoother>();
  } else {
    by_order.template operator()<TriangularSmoother>();
  }
}

// Calls f(smoother) with the causal smoother of the order params.p, which writes into out.
template <bool Spaced, typename F>
void with_causal_smoother(nolt::SmoothingKind kind,
                          const nolt_server::chart::SmoothingParams& params, double unit,
                          std::span<double> out, F&& f) {
  with_causal_smoother_type<Spaced>(kind, params.p, [&]<typename Smoother>() {
    Smoother s(params, unit, out);
    f(s);
  });
}

}  // namespace nolt_server::chart::detail
