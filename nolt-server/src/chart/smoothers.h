// The per-kind smoothers behind smooth_series. The centred ones read yc (non-finite values
// already NaN) and write the positions they can compute into `out`, which starts filled with NaN.
#pragma once

#include <cstddef>
#include <span>

#include "nolt-server/src/chart/smoothing.h"

namespace nolt_server::chart::detail {

// The run of indices within `reach` of x[i] on either side, for i = 0, 1, ... in order; both
// ends only move forward.
class ForwardWindow {
 public:
  ForwardWindow(std::span<const double> x, double reach) : x_(x), reach_(reach) {}
  // Moves to centre i; then [left(), right()] is the window.
  void centre(std::size_t i) {
    while (left_ < i && x_[i] - x_[left_] > reach_) ++left_;
    if (right_ < i) right_ = i;
    while (right_ + 1 < x_.size() && x_[right_ + 1] - x_[i] <= reach_) ++right_;
  }
  std::size_t left() const { return left_; }
  std::size_t right() const { return right_; }

 private:
  std::span<const double> x_;
  double reach_;
  std::size_t left_ = 0;
  std::size_t right_ = 0;
};

// The causal smoothers read the raw values y and write every position of out.
void smooth_ema(const nolt_server::chart::SmoothingParams& params,
                const nolt_server::chart::SpacingPlan& spacing, std::span<const double> x,
                std::span<const double> y, std::span<double> out);
void smooth_triangular(const nolt_server::chart::SmoothingParams& params,
                       const nolt_server::chart::SpacingPlan& spacing, std::span<const double> x,
                       std::span<const double> y, std::span<double> out);
void smooth_gaussian_uniform(const nolt_server::chart::SmoothingParams& params,
                             std::span<const double> yc, std::span<double> out);
void smooth_gaussian_spaced(const nolt_server::chart::SmoothingParams& params, double unit,
                            std::span<const double> x, std::span<const double> yc,
                            std::span<double> out);
void smooth_savitzky_golay_uniform(const nolt_server::chart::SmoothingParams& params,
                                   std::span<const double> yc, std::span<double> out);
void smooth_savitzky_golay_spaced(const nolt_server::chart::SmoothingParams& params, double unit,
                                  std::span<const double> x, std::span<const double> yc,
                                  std::span<double> out);

}  // namespace nolt_server::chart::detail
