/*
 * Fits a polynomial of degree 0, 1 or 2 around a centre index from weighted moments; any higher
 * degree is solved as 2.
 */
#include "nolt-server/src/chart/local_fit.h"

#include <algorithm>
#include <cmath>

#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {

double solve_local_fit(const double (&s)[5], const double (&t)[3], unsigned p, double sum,
                       double count, int weight_exp) {
  switch (p) {
    case 0:
      return solve_local_fit_fixed<0>(s, t, sum, count, weight_exp);
    case 1:
      return solve_local_fit_fixed<1>(s, t, sum, count, weight_exp);
    default:
      return solve_local_fit_fixed<2>(s, t, sum, count, weight_exp);
  }
}

double biweight_local_fit(std::span<const double> y, std::size_t lo, std::size_t hi,
                          std::size_t centre, unsigned p, double scale) {
  LocalMoments m;
  const std::size_t end = std::min(hi, y.size());
  for (std::size_t j = lo; j < end; ++j) {
    if (std::isnan(y[j])) continue;
    // Distances are in units of scale, which must not be zero: with scale 4, a point 2 away has t
    // = 0.5, u = 0.75 and weight 0.5625.
    const double t = (static_cast<double>(j) - static_cast<double>(centre)) / scale;
    const double u = 1 - t * t;
    m.add(t, u * u, y[j]);
  }
  return solve_local_fit(m, p);
}

}  // namespace nolt_server::chart
