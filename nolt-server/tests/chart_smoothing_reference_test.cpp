// The smoothers against direct evaluations of their definitions: the Savitzky-Golay closed form
// against a fit over every window, the spaced smoothers against O(n^2) sums over irregular x
// with repeated values; and the bits of every NaN they hand out.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "nolt-server/src/chart/chart_plan.h"
#include "nolt-server/src/chart/local_fit.h"
#include "nolt-server/src/chart/numeric.h"
#include "nolt-server/src/chart/smoothing.h"
#include "nolt-server/src/chart/spacing_plan.h"

namespace nolt_server::chart {
namespace {

// Goes through a ChartPlan so that m, s, sigma and the other derived sizes come from
// smoothing_params. The references below read the same prm as the smoothers, so these tests check
// the smoothing and not the derivation of its parameters.
SmoothingParams params_for(std::uint32_t window, std::uint32_t poly, double alpha = 0.3) {
  ChartPlan plan;
  plan.window = window;
  plan.poly_order = poly;
  plan.alpha = alpha;
  return smoothing_params(plan);
}

// Skips infinities and NaN, since one infinite sample would make every tolerance built from the
// result infinite. With no finite value it returns 0, and a tolerance scaled from it then demands
// equality.
double max_abs(const std::vector<double>& y) {
  double top = 0;
  for (double v : y) {
    if (std::isfinite(v)) top = std::max(top, std::fabs(v));
  }
  return top;
}

// A NaN in want marks a missing point, whatever its own payload, and got must then hold exactly
// the canonical bits. The size ASSERT leaves only this helper, so a caller carries on after a
// length mismatch.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), canonical_nan_bits) << "at " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
    }
  }
}

// With with_nan set, about one value in 23 becomes a NaN and one in 31 becomes minus infinity. The
// infinity is written last, so it wins where both draws hit. The extra rng draws happen only with
// with_nan, so the flag also changes the sequence that follows.
std::vector<double> random_values(std::mt19937_64& rng, std::size_t n, bool with_nan) {
  std::uniform_real_distribution<double> value(-50, 50);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = value(rng);
    // A NaN whose quiet bit is clear and whose payload is not zero, so a smoother that passes its
    // input through would show up in the bit comparison.
    if (with_nan && rng() % 23 == 0) y[i] = std::bit_cast<double>(0x7FF4000000000001ULL);
    if (with_nan && rng() % 31 == 0) y[i] = -INFINITY;
  }
  return y;
}

// Each valued point is refitted from scratch over its own window and compared with the Uniform
// path of smooth_series. The seed is fixed, so a failing combination comes back with the same data
// as long as the loops before it are unchanged.
TEST(SavitzkyGolayUniform, ClosedFormMatchesDirectFits) {
  std::mt19937_64 rng(20261216);
  for (std::uint32_t window : {0u, 4u, 5u, 20u, 65u, 66u, 67u, 300u}) {
    for (std::uint32_t poly : {0u, 1u, 2u, 7u}) {
      const SmoothingParams prm = params_for(window, poly);
      // Held as size_t, so m must be at least 1: the length 2 * m - 1 below would wrap for 0.
      const std::size_t m = prm.m;
      const std::size_t b = prm.block;
      // A full window is 2m + 1 points. The first two lengths are too short for one, the third
      // holds exactly one, and the last three end just before, just after and well past multiples
      // of the block size counted from 2m.
      for (std::size_t n :
           {2 * m - 1, 2 * m, 2 * m + 1, 2 * m + b - 1, 2 * m + b + 1, 2 * m + 3 * b}) {
        for (bool with_nan : {false, true}) {
          SCOPED_TRACE(testing::Message()
                       << "W=" << window << " p=" << poly << " n=" << n << " nan=" << with_nan);
          const auto y = random_values(rng, n, with_nan);
          std::vector<double> x(n);
          for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i);
          std::vector<double> yc(n);
          // The reference sees infinities as missing, while smooth_series gets the raw y and has
          // to reach the same result by itself.
          for (std::size_t i = 0; i < n; ++i) yc[i] = std::isfinite(y[i]) ? y[i] : NAN;
          std::vector<double> want(n, NAN);
          for (std::size_t i = 0; i < n; ++i) {
            // A point without a value stays NaN in want, even where its neighbours would allow a
            // fit.
            if (!std::isfinite(y[i])) continue;
            // The range is half open and clipped to the series. With m = 2 and n = 5, point 1 fits
            // indices 0 to 3 and point 4 fits 2 to 4. The test i >= m keeps the unsigned
            // subtraction from wrapping.
            want[i] =
                biweight_local_fit(yc, i >= m ? i - m : 0, std::min(n, i + m + 1), i, prm.p, prm.s);
          }
          const auto got =
              smooth_series(nolt::SavitzkyGolay, prm, {SpacingMode::Uniform, 1.0}, x, y);
          ASSERT_TRUE(got.has_value());
          // Values lie within 50 of zero, so the tolerance is at most 5e-8.
          expect_close(*got, want, 1e-9 * max_abs(y));
        }
      }
    }
  }
}

// Ascending x with repeats and irregular gaps.
std::vector<double> irregular_x(std::mt19937_64& rng, std::size_t n) {
  // Two of the eight steps are zero, so about a quarter of the points repeat the x before them,
  // and 40 opens a wide gap. Draws 2, 0 and 7 give x = 1001, 1001, 1041. The modulus below must
  // match the length of this array.
  const double steps[] = {0, 0, 1, 1, 2, 3, 7, 40};
  std::vector<double> x(n);
  double at = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    at += steps[rng() % 8];
    x[i] = at;
  }
  return x;
}

// Folds infinities and odd NaNs into one sort of missing value, so the definitions below need only
// an isnan check.
std::vector<double> finite_or_nan(const std::vector<double>& y) {
  std::vector<double> yc(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) yc[i] = std::isfinite(y[i]) ? y[i] : NAN;
  return yc;
}

// Point j seen from i: weight alpha (1 - alpha)^D and coordinate ln(1 - alpha) D, with D the sum
// of the non-negative scaled steps from j to i.
std::vector<double> ema_by_definition(const SmoothingParams& prm, double unit,
                                      const std::vector<double>& x, const std::vector<double>& y) {
  const auto yc = finite_or_nan(y);
  std::vector<double> out(y.size(), NAN);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    LocalMoments mom;
    double dist = 0;
    std::size_t later = i;  // the next valued point after j
    // The test comes before the decrement, so j runs from i down to 0 without the unsigned index
    // wrapping. Going backwards lets dist grow step by step.
    for (std::size_t j = i + 1; j-- > 0;) {
      if (std::isnan(yc[j])) continue;
      // Steps are summed between valued neighbours only. For x = 10, 12, 15 and unit 1, the
      // distances seen from the last point are 5, 3 and 0. Each step is clamped on its own, so a
      // step back in x adds nothing and cannot cancel another one.
      if (j != i) dist += std::max((x[later] - x[j]) / unit, 0.0);
      later = j;
      // The exponential is (1 - alpha)^D: with alpha = 0.5 and D = 3 the weight is 0.5 * 0.125 =
      // 0.0625.
      mom.add(prm.log_keep * dist, prm.alpha * std::exp(prm.log_keep * dist), yc[j]);
    }
    // Set after the loop so that sum and count describe the point alone, whatever add left in
    // them. The Savitzky-Golay reference keeps them as add built them.
    mom.sum = yc[i];
    mom.count = 1;
    out[i] = solve_local_fit(mom, prm.p);
  }
  return out;
}

// Point j seen from i: weight P_j and coordinate (P_j - P_i) / P_i.
std::vector<double> triangular_by_definition(const SmoothingParams& prm, double unit,
                                             const std::vector<double>& x,
                                             const std::vector<double>& y) {
  // Works in two passes, because a point's weight is its position in the whole series and must be
  // known before any fit is made.
  const auto yc = finite_or_nan(y);
  std::vector<double> pos(y.size(), NAN);
  double p = 0;
  double prev = 0;
  bool first = true;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    // The first valued point sits at 1, not 0, so with ascending x the division by pos[i] below
    // never meets zero. For x = 10, 12, 15 and unit 1 the positions are 1, 3 and 6, and seen from
    // the last point the coordinates are -5/6, -1/2 and 0.
    p = first ? 1 : p + (x[i] - prev) / unit;
    pos[i] = p;
    prev = x[i];
    first = false;
  }
  std::vector<double> out(y.size(), NAN);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    LocalMoments mom;
    for (std::size_t j = 0; j <= i; ++j) {
      if (!std::isnan(yc[j])) mom.add((pos[j] - pos[i]) / pos[i], pos[j], yc[j]);
    }
    mom.sum = yc[i];
    mom.count = 1;
    out[i] = solve_local_fit(mom, prm.p);
  }
  return out;
}

// A weighted mean over both sides of the point, with sigma turned into x units by the plan's unit.
// Points that share an x all get weight 1 from each other.
std::vector<double> gaussian_by_definition(const SmoothingParams& prm, double unit,
                                           const std::vector<double>& x,
                                           const std::vector<double>& y) {
  const auto yc = finite_or_nan(y);
  const double sx = prm.sigma * unit;
  std::vector<double> out(y.size(), NAN);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    double num = 0;
    double den = 0;
    for (std::size_t j = 0; j < y.size(); ++j) {
      const double d = x[j] - x[i];
      // The cut at four sigmas is part of the definition, and a point exactly on it still counts.
      if (std::isnan(yc[j]) || std::fabs(d) > 4 * sx) continue;
      const double w = std::exp(-(d * d) / (2 * sx * sx));
      num += w * yc[j];
      den += w;
    }
    // The point itself has d = 0 and adds weight 1, so den is at least 1 for any positive sx.
    if (den > 0) out[i] = num / den;
  }
  return out;
}

std::vector<double> savitzky_golay_by_definition(const SmoothingParams& prm, double unit,
                                                 const std::vector<double>& x,
                                                 const std::vector<double>& y) {
  const auto yc = finite_or_nan(y);
  const double sx = prm.s * unit;
  std::vector<double> out(y.size(), NAN);
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(yc[i])) continue;
    LocalMoments mom;
    for (std::size_t j = 0; j < y.size(); ++j) {
      const double t = (x[j] - x[i]) / sx;
      if (std::isnan(yc[j]) || std::fabs(x[j] - x[i]) > sx) continue;
      mom.add(t, (1 - t * t) * (1 - t * t), yc[j]);
    }
    out[i] = solve_local_fit(mom, prm.p);
  }
  return out;
}

// One generator feeds all 27 combinations, so each gets fresh data, and removing one changes the
// data of those after it.
TEST(SpacedSmoothers, MatchTheirDefinitionsOnIrregularX) {
  std::mt19937_64 rng(7);
  for (std::uint32_t poly : {0u, 1u, 2u}) {
    for (std::uint32_t window : {4u, 9u, 40u}) {
      for (double alpha : {0.05, 0.5, 0.97}) {
        SCOPED_TRACE(testing::Message() << "p=" << poly << " W=" << window << " a=" << alpha);
        const SmoothingParams prm = params_for(window, poly, alpha);
        const auto x = irregular_x(rng, 300);
        const auto y = random_values(rng, x.size(), true);
        const SpacingPlan plan = plan_spacing(nolt::Ema, true, x);
        // Without this check a plan that fell back to another mode would leave the spaced code
        // untested. The same plan serves all four smoothers, and its unit goes to the references
        // too.
        ASSERT_EQ(plan.mode, SpacingMode::Spaced);
        const double tol = 1e-10 * max_abs(y);
        const auto ema = smooth_series(nolt::Ema, prm, plan, x, y);
        expect_close(*ema, ema_by_definition(prm, plan.unit, x, y), tol);
        const auto tri = smooth_series(nolt::Triangular, prm, plan, x, y);
        expect_close(*tri, triangular_by_definition(prm, plan.unit, x, y), tol);
        const auto gauss = smooth_series(nolt::Gaussian, prm, plan, x, y);
        expect_close(*gauss, gaussian_by_definition(prm, plan.unit, x, y), tol);
        const auto sg = smooth_series(nolt::SavitzkyGolay, prm, plan, x, y);
        expect_close(*sg, savitzky_golay_by_definition(prm, plan.unit, x, y), tol);
      }
    }
  }
}

// Checks only the bits of NaN results and puts no condition on the other values. The alphas
// include NaNs, infinities and both ends of 0 to 1.
TEST(SmoothingNans, EveryNanOutIsCanonical) {
  std::mt19937_64 rng(11);
  // The three patterns differ in sign, quiet bit and payload.
  const double odd_nans[] = {std::bit_cast<double>(0x7FF4000000000001ULL),
                             std::bit_cast<double>(0xFFF8000000000000ULL),
                             std::bit_cast<double>(0xFFF0000000000abcULL)};
  const double inf = std::numeric_limits<double>::infinity();
  for (double alpha : {odd_nans[0], odd_nans[1], 0.5, 0.0, 1.0, inf, -inf}) {
    for (auto kind :
         {nolt::None, nolt::Ema, nolt::Gaussian, nolt::SavitzkyGolay, nolt::Triangular}) {
      for (std::uint32_t poly : {0u, 1u, 2u}) {
        std::vector<double> x = irregular_x(rng, 200);
        std::vector<double> y = random_values(rng, x.size(), false);
        // Rows 0, 7 and 14 take patterns 0, 1 and 2, and so on in turn. Rows 3 to 5 are not
        // multiples of 7, so the extreme values written next do not overwrite a NaN.
        for (std::size_t i = 0; i < y.size(); i += 7) y[i] = odd_nans[i % 3];
        y[3] = 3.4e38;
        y[4] = -3.4e38;
        y[5] = -0.0;
        for (bool timestamps : {false, true}) {
          const SpacingPlan plan = plan_spacing(kind, timestamps, x);
          const auto out = smooth_series(kind, params_for(20, poly, alpha), plan, x, y);
          ASSERT_TRUE(out.has_value());
          for (double v : *out) {
            if (std::isnan(v)) {
              EXPECT_EQ(std::bit_cast<std::uint64_t>(v), canonical_nan_bits);
            }
          }
        }
      }
    }
  }
}

// Overflow fixtures: a tiny unit with values at the f32 limit.
TEST(SmoothingNans, TinyUnitFixturesGiveCanonicalNanOrFinite) {
  std::vector<double> x = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 4, 9};
  std::vector<double> y = {3.4e38,  -3.4e38, 4, NAN, 3.4e38, 3.4e38,
                           -3.4e38, 3.4e38,  1, 2,   3.4e38, -3.4e38};
  for (auto kind : {nolt::Ema, nolt::Gaussian, nolt::SavitzkyGolay, nolt::Triangular}) {
    for (std::uint32_t poly : {0u, 1u, 2u}) {
      // Built by hand instead of by plan_spacing, so the unit stays at min_normal whatever the x
      // values would lead to.
      const SpacingPlan plan{SpacingMode::Spaced, min_normal};
      const auto out = smooth_series(kind, params_for(4, poly), plan, x, y);
      ASSERT_TRUE(out.has_value());
      for (std::size_t i = 0; i < out->size(); ++i) {
        const double v = (*out)[i];
        if (std::isnan(y[i])) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(v), canonical_nan_bits);
        } else {
          // Asks for finite, not merely for no NaN, so a sum that overflows to infinity fails as
          // well.
          EXPECT_TRUE(std::isfinite(v)) << "kind " << kind << " p " << poly << " at " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nolt_server::chart

namespace nolt_server::chart {
namespace {

// Unvalidated request fields and odd rows: every combination gets values of the right length,
// and every NaN among them is canonical.
TEST(SmoothingBadInput, EveryCombinationGetsValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Covers no rows, one row, all x equal, the ends of the signed 64-bit range and plain even
  // spacing. The last value of the fourth set rounds to 2^63 as a double, so that set is still
  // strictly ascending.
  const std::vector<std::vector<double>> xsets = {{},
                                                  {5},
                                                  {7, 7, 7, 7, 7},
                                                  {-9223372036854775808.0, -9223372036854774784.0,
                                                   0, 9223372036854774784.0, 9223372036854775807.0},
                                                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (auto kind : {nolt::None, nolt::Ema, nolt::Gaussian, nolt::SavitzkyGolay, nolt::Triangular}) {
    for (std::uint32_t window : {0u, 1u, 3u, 4096u, 4294967295u}) {
      for (std::uint32_t poly : {0u, 1u, 2u, 4294967295u}) {
        for (double alpha :
             {std::bit_cast<double>(0xFFF0000000000001ULL), inf, -inf, -1.0, 2.0, 0.0, 1.0}) {
          // Starts from a request, unlike params_for, so what build_chart_plan does with
          // out-of-range fields is exercised too.
          nolt::ChartRequest req;
          req.mutable_smoothing()->set_algorithm(kind);
          req.mutable_smoothing()->set_window_size(window);
          req.mutable_smoothing()->set_poly_order(poly);
          req.mutable_smoothing()->set_alpha(alpha);
          const SmoothingParams prm = smoothing_params(build_chart_plan(req));
          for (const auto& x : xsets) {
            std::vector<double> y(x.size());
            const double odd[] = {std::bit_cast<double>(0x7FF0000000000001ULL),
                                  inf,
                                  -inf,
                                  3.4e38,
                                  -3.4e38,
                                  -0.0,
                                  1.5};
            // Five-row sets stop at -3.4e38; the ten-row set reaches 1.5 and then starts again
            // with the NaN.
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = odd[i % 7];
            for (bool timestamps : {false, true}) {
              const auto out = smooth_series(kind, prm, plan_spacing(kind, timestamps, x), x, y);
              ASSERT_TRUE(out.has_value());
              // Holds for the empty set as well: it must give an empty vector, not a missing
              // result.
              ASSERT_EQ(out->size(), y.size());
              for (double v : *out) {
                if (std::isnan(v)) {
                  EXPECT_EQ(std::bit_cast<std::uint64_t>(v), canonical_nan_bits);
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace nolt_server::chart
