// Weighted least-squares fit of a polynomial of order 0, 1 or 2 around one point, from its
// moment record, with the fall-backs a degenerate window takes: weighted mean, plain mean, NaN.
// A NaN pivot is no degenerate window: the NaN propagates into the result.
//
// The inline kernels are meant for the chart sources, which compile with -ffp-contract=off; the
// default x86-64 target has no fused multiply-add, so no other includer can contract them either.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {

// Sums over the contributing points, with local coordinate t, weight w and value v.
struct LocalMoments {
  double s[5] = {0, 0, 0, 0, 0};  // Σ w t^k
  double t[3] = {0, 0, 0};        // Σ w t^k v
  double sum = 0;                 // Σ v
  double count = 0;               // contributing points

  void add(double coord, double weight, double value) {
    const double wt = weight * coord;
    const double wt2 = wt * coord;
    s[0] += weight;
    s[1] += wt;
    s[2] += wt2;
    s[3] += wt2 * coord;
    s[4] += wt2 * coord * coord;
    t[0] += weight * value;
    t[1] += wt * value;
    t[2] += wt2 * value;
    sum += value;
    count += 1;
  }
};

namespace detail {

constexpr double fit_tiny = 1e-12;

// |v| < 1e-12 for the unscaled value; false for NaN.
inline bool negligible(double v, int weight_exp) {
  return (weight_exp == 0 ? std::fabs(v) : std::ldexp(std::fabs(v), weight_exp)) < fit_tiny;
}

inline double fit_fallback(const double* s, const double* t, double sum, double count,
                           int weight_exp) {
  if ((weight_exp == 0 ? s[0] : std::ldexp(s[0], weight_exp)) > fit_tiny) return t[0] / s[0];
  if (count > 0) return sum / count;
  return canonical_nan;
}

// Gaussian elimination of the (P + 1)-row system with its pivot rules, unrolled per order.
template <unsigned P>
[[gnu::always_inline]] inline double solve_fixed(const double* s, const double* t, double sum,
                                                 double count, int weight_exp) {
  double rows[P + 1][P + 2];
  for (unsigned i = 0; i <= P; ++i) {
    for (unsigned c = 0; c <= P; ++c) rows[i][c] = s[i + c];
    rows[i][P + 1] = t[i];
  }
  unsigned pivot = 0;
  for (unsigned r = 1; r <= P; ++r) {
    if (std::fabs(rows[r][0]) >= std::fabs(rows[pivot][0])) pivot = r;
  }
  if (negligible(rows[pivot][0], weight_exp)) return fit_fallback(s, t, sum, count, weight_exp);
  if constexpr (P == 0) {
    return rows[0][1] / rows[0][0];
  } else {
    if (pivot != 0) {
      for (unsigned c = 0; c < P + 2; ++c) std::swap(rows[0][c], rows[pivot][c]);
    }
    // Column 0 of the lower rows is never read again: it is left as it was.
    for (unsigned r = 1; r <= P; ++r) {
      const double f = rows[r][0] / rows[0][0];
      for (unsigned c = 1; c < P + 2; ++c) rows[r][c] -= f * rows[0][c];
    }
    if constexpr (P == 1) {
      if (negligible(rows[1][1], weight_exp)) return fit_fallback(s, t, sum, count, weight_exp);
      const double x1 = rows[1][2] / rows[1][1];
      return (rows[0][2] - rows[0][1] * x1) / rows[0][0];
    } else {
      if (!(std::fabs(rows[1][1]) > std::fabs(rows[2][1]))) {
        for (unsigned c = 0; c < 4; ++c) std::swap(rows[1][c], rows[2][c]);
      }
      if (negligible(rows[1][1], weight_exp)) return fit_fallback(s, t, sum, count, weight_exp);
      const double f = rows[2][1] / rows[1][1];
      for (unsigned c = 2; c < 4; ++c) rows[2][c] -= f * rows[1][c];
      if (negligible(rows[2][2], weight_exp)) return fit_fallback(s, t, sum, count, weight_exp);
      const double x2 = rows[2][3] / rows[2][2];
      const double x1 = (rows[1][3] - rows[1][2] * x2) / rows[1][1];
      return (rows[0][3] - rows[0][1] * x1 - rows[0][2] * x2) / rows[0][0];
    }
  }
}

}  // namespace detail

// The fitted value at t = 0 for order P, canonical when NaN.
template <unsigned P>
[[gnu::always_inline]] inline double solve_local_fit_fixed(const double* s, const double* t,
                                                           double sum, double count,
                                                           int weight_exp = 0) {
  return canonical(detail::solve_fixed<P>(s, t, sum, count, weight_exp));
}

// The fitted value at t = 0. `weight_exp` says the weights (so s and t) are carried scaled by
// 2^-weight_exp; the thresholds then apply to the unscaled values. With 0 nothing is scaled.
double solve_local_fit(const double (&s)[5], const double (&t)[3], unsigned p, double sum,
                       double count, int weight_exp = 0);
inline double solve_local_fit(const LocalMoments& m, unsigned p) {
  return solve_local_fit(m.s, m.t, p, m.sum, m.count);
}

// Fits y[j], lo <= j < min(hi, n), skipping NaN, around index `centre` with the biweight
// (1 - t^2)^2, t = (j - centre) / scale.
double biweight_local_fit(std::span<const double> y, std::size_t lo, std::size_t hi,
                          std::size_t centre, unsigned p, double scale);

}  // namespace nolt_server::chart
