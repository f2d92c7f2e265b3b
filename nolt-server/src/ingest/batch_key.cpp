/*
 * Hashes a row's identity and step into one 64-bit key. batch_keys gives the same values as
 * batch_key row by row, but hashes the four strings again only where the series changes.
 */
#include "nolt-server/src/ingest/batch_key.h"

#include <string>

#include "common/core/siphash.h"
#include "nolt-server/src/ingest/same_text.h"

namespace nolt_server::ingest {

namespace {

nolt::SipHash13 identity_state(const clickhouse::MetricRow& row) {
  nolt::SipHash13 h(0, 0);
  for (const std::string* part : {&row.project_id, &row.run_id, &row.metric_name, &row.tag}) {
    h.update(*part);
    // 0xFF occurs in no valid UTF-8 text, so it marks where a string ends: "ab", "c" and "a", "bc"
    // feed different bytes.
    h.update_u8(0xff);
  }
  return h;
}

bool same_series(const clickhouse::MetricRow& a, const clickhouse::MetricRow& b) {
  return same_text(a.metric_name, b.metric_name) && same_text(a.tag, b.tag) &&
         same_text(a.run_id, b.run_id) && same_text(a.project_id, b.project_id);
}

// Takes the state by value, so the caller's copy stays at the end of the strings and serves the
// next step.
std::uint64_t with_step(nolt::SipHash13 h, std::int64_t step) {
  h.update_u64(static_cast<std::uint64_t>(step));
  return h.finish();
}

}  // namespace

std::uint64_t batch_key(const clickhouse::MetricRow& row) {
  return with_step(identity_state(row), row.step);
}

std::vector<std::uint64_t> batch_keys(std::span<const clickhouse::MetricRow> rows) {
  std::vector<std::uint64_t> keys;
  keys.reserve(rows.size());
  const clickhouse::MetricRow* series = nullptr;
  nolt::SipHash13 state(0, 0);
  for (const auto& row : rows) {
    if (!series || !same_series(*series, row)) {
      series = &row;
      state = identity_state(row);
    }
    keys.push_back(with_step(state, row.step));
  }
  return keys;
}

}  // namespace nolt_server::ingest
