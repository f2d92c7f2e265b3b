// The `ports` command: replaces the two pinned browser ports while no stack runs (holding
// runtime.lock, after reconciling a stale launch, with both ports bound once as proof), then
// prints the recorded pair.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/error.h"
#include "local-runtime/src/paths.h"

namespace nolt_local::commands {

nolt::Result<void> replace_pinned_ports(const ManagedRoots& roots, uint16_t dashboard,
                                        uint16_t cdn);
// "dashboard: http://127.0.0.1:{}" and "CDN: http://127.0.0.1:{}" from the manifest.
nolt::Result<std::string> render_pinned_ports(const ManagedRoots& roots);

}  // namespace nolt_local::commands
