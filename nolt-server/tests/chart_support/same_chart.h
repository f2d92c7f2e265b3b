// The expectation that two computed charts are the same bit for bit: columns, x ranges, and per
// series its identity, every value array and the markers.
#pragma once

#include "nolt-server/src/chart/chart_delta.h"

namespace nolt_server::chart::test {

void expect_same_chart(const nolt_server::chart::ComputedChart& a,
                       const nolt_server::chart::ComputedChart& b);

}  // namespace nolt_server::chart::test
