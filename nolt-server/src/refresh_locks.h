// Refresh locks: one asynchronous lock per cache key, so that only one task refreshes a key at a
// time while others wait for its result. One registry per key kind.
#pragma once

#include <memory>

namespace nolt_server {

class RefreshLocks {};

inline std::shared_ptr<RefreshLocks> new_refresh_locks() { return std::make_shared<RefreshLocks>(); }

}  // namespace nolt_server
