#include "chart/local_fit.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "chart/numeric.h"

namespace nolt::chart {
namespace {

constexpr double tiny = 1e-12;

// |v| < 1e-12 for the unscaled value; false for NaN.
bool negligible(double v, int weight_exp) {
  return (weight_exp == 0 ? std::fabs(v) : std::ldexp(std::fabs(v), weight_exp)) < tiny;
}

double solve(const double (&s)[5], const double (&t)[3], unsigned p, double sum, double count,
             int weight_exp) {
  p = std::min(p, 2u);
  double rows[3][4];
  for (unsigned i = 0; i <= p; ++i) {
    for (unsigned c = 0; c <= p; ++c) rows[i][c] = s[i + c];
    rows[i][p + 1] = t[i];
  }
  const unsigned width = p + 2;
  const auto fallback = [&] {
    if ((weight_exp == 0 ? s[0] : std::ldexp(s[0], weight_exp)) > tiny) return t[0] / s[0];
    if (count > 0) return sum / count;
    return canonical_nan;
  };

  unsigned pivot = 0;
  for (unsigned r = 1; r <= p; ++r) {
    if (std::fabs(rows[r][0]) >= std::fabs(rows[pivot][0])) pivot = r;
  }
  if (negligible(rows[pivot][0], weight_exp)) return fallback();
  if (pivot != 0) std::swap(rows[0], rows[pivot]);
  for (unsigned r = 1; r <= p; ++r) {
    const double f = rows[r][0] / rows[0][0];
    for (unsigned c = 0; c < width; ++c) rows[r][c] -= f * rows[0][c];
  }
  if (p == 0) return rows[0][1] / rows[0][0];

  if (p == 2 && !(std::fabs(rows[1][1]) > std::fabs(rows[2][1]))) std::swap(rows[1], rows[2]);
  if (negligible(rows[1][1], weight_exp)) return fallback();
  if (p == 1) {
    const double x1 = rows[1][2] / rows[1][1];
    return (rows[0][2] - rows[0][1] * x1) / rows[0][0];
  }
  const double f = rows[2][1] / rows[1][1];
  for (unsigned c = 0; c < width; ++c) rows[2][c] -= f * rows[1][c];
  if (negligible(rows[2][2], weight_exp)) return fallback();
  const double x2 = rows[2][3] / rows[2][2];
  const double x1 = (rows[1][3] - rows[1][2] * x2) / rows[1][1];
  return (rows[0][3] - rows[0][1] * x1 - rows[0][2] * x2) / rows[0][0];
}

}  // namespace

double solve_local_fit(const double (&s)[5], const double (&t)[3], unsigned p, double sum,
                       double count, int weight_exp) {
  return canonical(solve(s, t, p, sum, count, weight_exp));
}

double biweight_local_fit(std::span<const double> y, std::size_t lo, std::size_t hi,
                          std::size_t centre, unsigned p, double scale) {
  LocalMoments m;
  const std::size_t end = std::min(hi, y.size());
  for (std::size_t j = lo; j < end; ++j) {
    if (std::isnan(y[j])) continue;
    const double t = (static_cast<double>(j) - static_cast<double>(centre)) / scale;
    const double u = 1 - t * t;
    m.add(t, u * u, y[j]);
  }
  return solve_local_fit(m, p);
}

}  // namespace nolt::chart
