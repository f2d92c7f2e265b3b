// The batch key of a row: a 64-bit SipHash-1-3 (both keys 0) of its point identity: project_id,
// run_id, metric_name and tag, each followed by one 0xFF byte, then step as eight little-endian
// bytes. Keys are compared only within the process; a collision only makes a flush wait longer.
#pragma once

#include <cstdint>

#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::ingest {

std::uint64_t batch_key(const clickhouse::MetricRow& row);

}  // namespace nolt_server::ingest
