// Which tag groups of a series become chart rows, and their labels: shared by the preparation
// of rows and by the chart read in place from the cached points, which must agree on both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/core/status.h"
#include "nolt-server/src/chart/chart_plan.h"
#include "proto/nolt.pb.h"

namespace nolt_server::chart {

inline constexpr std::size_t max_tags_per_chart = 64;

// Keeps the groups whose tag is one of ref.tags, in group order. Group: anything with a `tag`.
template <typename Group>
void retain_listed_groups(std::vector<Group>& groups, const nolt::SeriesRef& ref) {
  const std::unordered_set<std::string_view> listed(ref.tags().begin(), ref.tags().end());
  std::erase_if(groups, [&](const Group& g) { return !listed.contains(std::string_view(g.tag)); });
}

// A series is tagged when its last group is: then its untagged group is not shown, only the
// listed tags are (when some are listed), and at most 64 remain. The error names the series.
template <typename Group>
std::optional<nolt::Status> choose_shown_groups(std::vector<Group>& groups,
                                                const nolt::SeriesRef& ref) {
  if (groups.empty() || std::string_view(groups.back().tag).empty()) return std::nullopt;
  if (std::string_view(groups.front().tag).empty()) groups.erase(groups.begin());
  if (ref.tags_size() > 0) retain_listed_groups(groups, ref);
  if (groups.size() > max_tags_per_chart) {
    return nolt::Status::format(nolt::StatusCode::invalid_argument,
                                "Tagged metric '{}' has {} tags, max 64 per chart",
                                ref.metric_name(), groups.size());
  }
  return std::nullopt;
}

// The label of a row of series `ref` with tag `tag`, from the request and the plan's flags.
std::string row_label(const nolt::ChartRequest& request, const ChartPlan& plan,
                      const nolt::SeriesRef& ref, std::string_view tag);

}  // namespace nolt_server::chart
