// An operating-system failure as an Error: the system's text for errno and its number, kind io.
#pragma once

#include <cerrno>

#include "common/core/error.h"

namespace nolt {

// "Address already in use (os error 98)".
Error os_error(int errnum);
// The same for the current errno.
inline Error last_os_error() { return os_error(errno); }

}  // namespace nolt
