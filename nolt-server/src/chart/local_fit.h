// Weighted least-squares fit of a polynomial of order 0, 1 or 2 around one point, from its
// moment record, with the fall-backs a degenerate window takes: weighted mean, plain mean, NaN.
// A NaN pivot is no degenerate window: the NaN propagates into the result.
#pragma once

#include <cstddef>
#include <span>

namespace nolt::chart {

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

}  // namespace nolt::chart
