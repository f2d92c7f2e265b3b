#include "lib.h"

#include "common/core/env.h"
#include "common/core/log.h"
#include "common/core/metrics.h"

namespace nolt_server {

nolt::Error run_server() {
  if (auto legacy = nolt::env::reject_legacy_env(); !legacy) return std::move(legacy).error();
  nolt::log::install_from_env();
  nolt::metrics::registry().gauge("vadr2_build_info").set(1);
  return nolt::Error("the server start order is not built beyond logging yet");
}

}  // namespace nolt_server
