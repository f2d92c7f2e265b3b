#include "common/core/os_error.h"

#include <cstring>

namespace nolt {

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errnum), ErrorKind::io, std::to_string(errnum));
}

}  // namespace nolt
