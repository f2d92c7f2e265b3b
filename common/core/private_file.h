// Reading a file that only this user may see: secret files and pinned certificates.
//
// read_private_file(path, label, limit) refuses the file unless its parent directory is a real
// directory (not a symbolic link), owned by the effective user, with no group or other access,
// already in canonical form; and the file itself is a regular file (not a symbolic link) owned by
// the effective user, with no group or other access, at most `limit` bytes, whose path resolves to
// itself. The file is opened without following a symbolic link and the checks are repeated on the
// opened descriptor, so a file swapped in after the path checks is refused too. Messages name the
// label ("local authentication file grants group or other access").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace nolt {

Result<std::string> read_private_file(const std::string& path, std::string_view label,
                                      size_t limit);

}  // namespace nolt
