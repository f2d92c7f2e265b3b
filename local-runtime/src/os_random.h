// Bytes from the operating system's random source: getrandom(2), retried when a signal
// interrupts it, and /dev/urandom where the kernel lacks the call.
#pragma once

#include <cstdint>
#include <span>

#include "common/core/error.h"

namespace nolt_local {

nolt::Result<void> fill_random(std::span<uint8_t> out);

}  // namespace nolt_local
