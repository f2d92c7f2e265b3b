// The two pinned browser listeners on 127.0.0.1 (address reuse, backlog 128).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/core/error.h"
#include "common/core/unique_fd.h"

namespace nolt_local::supervisor {

// `name` is "dashboard" or "CDN"; the error tells the user how to pick other ports.
nolt::Result<nolt::UniqueFd> bind_pinned_listener(std::string_view name, uint16_t port);

}  // namespace nolt_local::supervisor
