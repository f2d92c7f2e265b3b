// Reconciles runtime.json records left by a supervisor that died: clears a launch intent or a
// running stack whose processes are provably gone, refuses while any of them is present. The
// caller holds runtime.lock, so no live supervisor owns these records.
#pragma once

#include "common/core/error.h"
#include "local-runtime/src/manifest.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/process_identity.h"

namespace nolt_local::supervisor {

// Writes runtime.json only when a record was cleared or the launcher version changed.
nolt::Result<void> recover_stale_launch(const ManagedRoots& roots, RuntimeManifest& manifest,
                                        const ProcessTable& table = system_process_table());

}  // namespace nolt_local::supervisor
