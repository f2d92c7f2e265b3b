// The installation identity: one random UUID in data/installation.uuid, created only into an
// empty data root, published by hard link so that it is never overwritten, and never replaced.
#pragma once

#include <string>

#include "common/core/error.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/uuid.h"

namespace nolt_local {

std::string installation_uuid_path(const ManagedRoots& roots);

// The data root's identity, created when the data root is empty. Of two processes racing to
// create it, one publishes and the other adopts the winner's UUID.
nolt::Result<Uuid> ensure_installation_uuid(const ManagedRoots& roots);
nolt::Result<Uuid> read_installation_uuid(const std::string& path);

}  // namespace nolt_local
