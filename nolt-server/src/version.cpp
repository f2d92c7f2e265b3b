#include "version.h"

namespace nolt_server {

std::string_view build_version() { return NOLT_VERSION_STRING; }

}  // namespace nolt_server
