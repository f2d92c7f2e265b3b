// What every command of `nolt` checks first: retired settings, and for the commands that may
// install, whether installing is allowed.
#pragma once

#include <span>

#include "common/core/env.h"
#include "common/core/error.h"

namespace nolt_local::commands {

// The local runtime's own retired settings, checked before the server's.
std::span<const nolt::env::LegacyVariable> local_legacy_variables();

// The first retired variable present with any value (the local runtime's own two, then the
// server's), then the two reaper-interval settings.
nolt::Result<void> reject_legacy_env();

// NOLT_LOCAL_NO_INSTALL: absent, empty, 0/false/no/off allow; 1/true/yes/on forbid.
nolt::Result<bool> install_allowed_from_env();

}  // namespace nolt_local::commands
