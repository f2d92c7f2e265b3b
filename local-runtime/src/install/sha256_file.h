// A file's SHA-256 as 64 lower-case hexadecimal digits, read once in 1 MiB blocks.
#pragma once

#include <string>

#include "common/core/error.h"
#include "common/core/sha256.h"

namespace nolt_local::install {

// The open file's error is the system's text, with no context added.
nolt::Result<std::string> sha256_file(const std::string& path);

using nolt::Sha256;

}  // namespace nolt_local::install
