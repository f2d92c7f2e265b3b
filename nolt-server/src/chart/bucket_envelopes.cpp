#include "nolt-server/src/chart/bucket_envelopes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "nolt-server/src/chart/numeric.h"

namespace nolt_server::chart {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The clamped bucket of x, or none when it cannot be placed (or there are no buckets).
std::optional<std::uint64_t> place(const BucketPlacer& placer, const BucketSpec& spec, double x) {
  if (spec.count == 0) return std::nullopt;
  const auto r = placer.index(x);
  if (!r) return std::nullopt;
  return clamp_bucket(spec, *r);
}

void widen(BucketEnvelopes& env, std::uint64_t b, double x) {
  env.env_min[b] = std::min(env.env_min[b], x);
  env.env_max[b] = std::max(env.env_max[b], x);
}

void step_axis_envelopes(XArrays xs, BucketEnvelopes& env) {
  const BucketSpec& spec = env.spec;
  const BucketPlacer placer(spec);
  const std::int64_t k = spec.levels;
  if (spec.kind == BucketKind::linear) {
    if (spec.width >= 4) std::fill(env.wide.begin(), env.wide.end(), 1);
  } else {
    for (std::uint64_t i = 0; i < spec.count; ++i) {
      const std::int64_t abs = saturating_add(spec.offset, static_cast<std::int64_t>(i));
      const std::int64_t octave = abs >> k;  // floor division by 2^k
      env.wide[i] = octave - k >= 2 ? 1 : 0;
    }
  }
  // Small steps stay columns of their own: below K no bucket is wide.
  double threshold = spec.origin;
  if (spec.kind == BucketKind::log) {
    threshold = std::ldexp(1.0, static_cast<int>(k) + 2) - (spec.zero_shift ? 1 : 0);
  }
  std::vector<std::span<const double>> set_aside;
  set_aside.reserve(xs.size());
  for (const auto& x : xs) {
    const auto split = static_cast<std::size_t>(
        std::partition_point(x.begin(), x.end(), [&](double v) { return v < threshold; }) -
        x.begin());
    set_aside.push_back(x.first(split));
    // The envelope of the current bucket stays in registers while its points follow each other:
    // widening in memory would wait on the previous point's store every time.
    std::optional<std::uint64_t> current;
    double lo = inf;
    double hi = -inf;
    const auto store = [&] {
      if (!current) return;
      env.env_min[*current] = lo;
      env.env_max[*current] = hi;
    };
    for (const double v : x.subspan(split)) {
      const auto b = place(placer, spec, v);
      if (!b) continue;
      if (b != current) {
        store();
        current = b;
        lo = env.env_min[*b];
        hi = env.env_max[*b];
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    store();
  }
  env.exact_x = merge_distinct_ascending(set_aside);
}

void other_axis_envelopes(XArrays xs, BucketEnvelopes& env) {
  const BucketSpec& spec = env.spec;
  const BucketPlacer placer(spec);
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t current = none;
  std::uint32_t distinct = 0;
  std::vector<double> pending;
  const auto flush = [&] {
    env.exact_x.insert(env.exact_x.end(), pending.begin(), pending.end());
    pending.clear();
  };
  for_each_distinct_ascending(xs, [&](double x) {
    const auto b = place(placer, spec, x);
    if (b) widen(env, *b, x);
    if (b && *b == current) {
      // A fourth distinct value turns the bucket into a band; its values are no columns.
      if (++distinct > 3) {
        env.wide[*b] = 1;
        pending.clear();
      } else {
        pending.push_back(x);
      }
      return true;
    }
    flush();
    if (b) {
      current = *b;
      distinct = 1;
      pending.push_back(x);
    } else {
      env.exact_x.push_back(x);
      current = none;
    }
    return true;
  });
  flush();
}

}  // namespace

BucketEnvelopes bucket_envelopes(XArrays all_xs, const BucketSpec& spec, bool steps_axis) {
  // The envelopes depend on the x values alone, not on how often an array holds them: rows that
  // share their x array (rows read in place share windows of one step sequence) are walked once.
  std::vector<std::span<const double>> distinct;
  distinct.reserve(all_xs.size());
  for (const auto& x : all_xs) {
    if (!distinct.empty() && distinct.back().data() == x.data() &&
        distinct.back().size() == x.size()) {
      continue;
    }
    distinct.push_back(x);
  }
  const XArrays xs = distinct;
  BucketEnvelopes env;
  env.spec = spec;
  env.wide.assign(spec.count, 0);
  env.env_min.assign(spec.count, inf);
  env.env_max.assign(spec.count, -inf);
  if (steps_axis) {
    step_axis_envelopes(xs, env);
  } else {
    other_axis_envelopes(xs, env);
  }
  return env;
}

}  // namespace nolt_server::chart
