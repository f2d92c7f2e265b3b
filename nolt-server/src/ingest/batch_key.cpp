#include "nolt-server/src/ingest/batch_key.h"

#include <string>

#include "common/core/siphash.h"

namespace nolt_server::ingest {

std::uint64_t batch_key(const clickhouse::MetricRow& row) {
  nolt::SipHash13 h(0, 0);
  for (const std::string* part : {&row.project_id, &row.run_id, &row.metric_name, &row.tag}) {
    h.update(*part);
    h.update_u8(0xff);
  }
  h.update_u64(static_cast<std::uint64_t>(row.step));
  return h.finish();
}

}  // namespace nolt_server::ingest
