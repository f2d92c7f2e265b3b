/*
 * Draws a whole chart case from one generator: first the request's settings, then the tags and
 * points of the series in turn. A point lands in its tag's old or new list; the old list is copied
 * to both outputs, the new one to the full set alone. The order of the draws is part of the
 * result, so adding or moving one changes the choices after it for the same seed.
 */
#include "nolt-server/tests/chart_support/random_chart.h"

#include <bit>
#include <limits>
#include <string>

namespace nolt_server::chart::test {

using nolt_server::clickhouse::VersionedRawPoint;

float random_value(std::mt19937_64& rng) {
  switch (rng() % 26) {
    case 24:
      return -0.0f;  // bands keep the first of two equal zeros: -0 and +0 differ in bits
    case 25:
      return 0.0f;
    case 0:
      return std::numeric_limits<float>::quiet_NaN();
    case 1:
      return std::numeric_limits<float>::infinity();
    case 2:
      return -std::numeric_limits<float>::infinity();
    case 3:
      return std::bit_cast<float>(0xFFC00001U);  // a negative NaN with a payload
    default:
      // Runs from -100 to about 185.6 (1999 / 7 - 100) in steps of a seventh, so most of these
      // values have to be rounded.
      return static_cast<float>(static_cast<double>(rng() % 2000) / 7.0 - 100.0);
  }
}

RandomChart random_chart(std::mt19937_64& rng) {
  RandomChart c;
  const int kind = static_cast<int>(rng() % 6);
  auto* smoothing = c.request.mutable_smoothing();
  // None stands twice, so a third of the charts are unsmoothed.
  const nolt::SmoothingKind algorithms[] = {nolt::None,          nolt::Ema,        nolt::Gaussian,
                                            nolt::SavitzkyGolay, nolt::Triangular, nolt::None};
  smoothing->set_algorithm(algorithms[kind]);
  smoothing->set_window_size(static_cast<std::uint32_t>(rng() % 9));
  smoothing->set_alpha(static_cast<double>(rng() % 100) / 100.0);
  smoothing->set_poly_order(static_cast<std::uint32_t>(rng() % 3));
  // A series gets at most 3 * (29 + 7) = 108 points and a chart 324, so 1000 exceeds the points
  // there are.
  const std::uint32_t targets[] = {0, 3, 10, 40, 1000};
  c.request.set_target_resolution(targets[rng() % 5]);
  c.request.set_use_timestamp_axis(rng() % 3 == 0);
  c.request.set_relative_time(rng() % 2 == 0);
  c.request.set_log_buckets(rng() % 3 == 0);
  // The lower bound is at most 9 and the upper at least 20, so the range is never inverted.
  if (rng() % 4 == 0) c.request.set_step_min(static_cast<std::int64_t>(rng() % 10));
  if (rng() % 4 == 0) c.request.set_step_max(static_cast<std::int64_t>(20 + rng() % 40));

  const std::size_t nseries = 1 + rng() % 3;
  for (std::size_t s = 0; s < nseries; ++s) {
    auto* ref = c.request.add_y_series();
    ref->set_run_id(rng() % 2 == 0 ? "r0" : "r1");
    ref->set_metric_name("m" + std::to_string(s));
    const bool tagged = rng() % 3 == 0;
    std::vector<std::string> tags = {""};
    if (tagged) tags = {"", "a", "b"};
    Points old_points, all_points;
    for (const auto& tag : tags) {
      // Half the tagged series lack the untagged row.
      if (tagged && tag.empty() && rng() % 2 == 0) continue;
      const bool contiguous = rng() % 2 == 0;
      std::int64_t step = static_cast<std::int64_t>(rng() % 5);
      // Both counts can be 0, so a series may be empty; it is still pushed, which keeps the point
      // lists aligned with y_series.
      const std::size_t nold = rng() % 30;
      const std::size_t nnew = rng() % 8;
      Points tag_old, tag_new;
      for (std::size_t i = 0; i < nold + nnew; ++i) {
        const bool fresh = i >= nold;
        VersionedRawPoint p;
        p.tag = tag;
        p.step = step;
        // Step 3 gives 30 to 39 and step 4 gives 40 to 49, so time rises with the step within a
        // tag.
        p.timestamp_ms = step * 10 + static_cast<std::int64_t>(rng() % 10);
        p.value = random_value(rng);
        p.is_value = 1;
        // New points get 101 to 150 and old ones 0 to 100, the watermark itself included.
        p.inserted_ms = fresh ? kRandomChartWatermark + 1 + static_cast<std::int64_t>(rng() % 50)
                              : static_cast<std::int64_t>(rng() % (kRandomChartWatermark + 1));
        (fresh ? tag_new : tag_old).push_back(p);
        step += contiguous ? 1 : 1 + static_cast<std::int64_t>(rng() % 3);
      }
      old_points.insert(old_points.end(), tag_old.begin(), tag_old.end());
      all_points.insert(all_points.end(), tag_old.begin(), tag_old.end());
      all_points.insert(all_points.end(), tag_new.begin(), tag_new.end());
    }
    c.old_points.push_back(std::move(old_points));
    c.all_points.push_back(std::move(all_points));
  }
  return c;
}

}  // namespace nolt_server::chart::test
