// The batch key of a row: a 64-bit SipHash-1-3 (both keys 0) of its point identity: project_id,
// run_id, metric_name and tag, each followed by one 0xFF byte, then step as eight little-endian
// bytes. Keys are compared only within the process; a collision only makes a flush wait longer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolt-server/src/clickhouse/rows.h"

namespace nolt_server::ingest {

std::uint64_t batch_key(const clickhouse::MetricRow& row);

// The keys of `rows`, in row order. Rows of one series usually follow each other: the hash state
// after their four strings is kept and only the step is hashed anew.
std::vector<std::uint64_t> batch_keys(std::span<const clickhouse::MetricRow> rows);

}  // namespace nolt_server::ingest
