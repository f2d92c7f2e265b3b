// The server's build version, as the build stamps it.
#pragma once

#include <string_view>

namespace nolt_server {

std::string_view build_version();

}  // namespace nolt_server
