/*
 * Rewrites NaNs in place and collects a capped, duplicate-free merge by way of
 * for_each_distinct_ascending.
 */
#include "nolt-server/src/chart/numeric.h"

#include <algorithm>
#include <utility>

namespace nolt_server::chart {

void canonicalize_nans(std::span<double> values) {
  for (double& v : values) v = canonical(v);
}

std::vector<double> merge_distinct_ascending(std::span<const std::span<const double>> arrays,
                                             std::size_t limit) {
  std::vector<double> out;
  // The visitor pushes before it checks the limit, so a limit of 0 has to return here.
  if (limit == 0) return out;
  for_each_distinct_ascending(arrays, [&](double v) {
    out.push_back(v);
    return out.size() < limit;
  });
  return out;
}

}  // namespace nolt_server::chart
