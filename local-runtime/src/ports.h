// The two pinned browser ports (dashboard, CDN): picked once from the installation UUID in
// 20000..32767, replaced only by a validated pair.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "common/core/error.h"
#include "local-runtime/src/uuid.h"

namespace nolt_local {

inline constexpr uint16_t kFirstPinnedPort = 20000;
inline constexpr uint32_t kPinnedPortCount = 12768;

// True when a loopback listener could be bound and listened on at the port (closed at once).
using PortProbe = std::function<bool(uint16_t port)>;
bool loopback_port_free(uint16_t port);

// The index of the first candidate port for the UUID: its 128-bit big-endian value mod 12768.
uint32_t first_port_index(const Uuid& uuid);

nolt::Result<std::pair<uint16_t, uint16_t>> pick_browser_ports(
    const Uuid& uuid, const PortProbe& probe = loopback_port_free);
nolt::Result<void> validate_browser_ports(uint16_t dashboard, uint16_t cdn);

}  // namespace nolt_local
