// The expectation that two computed charts are the same bit for bit: columns, x ranges, and per
// series its identity, every value array and the markers.
#pragma once

#include "nolt-server/src/chart/chart_delta.h"

namespace nolt::chart::test {

void expect_same_chart(const nolt::chart_delta::ComputedChart& a,
                       const nolt::chart_delta::ComputedChart& b);

}  // namespace nolt::chart::test
