// File-system rules of every writer of the local runtime: private directories (mode 0700, owned
// by the effective user, reached without a symbolic link), private files, symbolic-link refusal,
// confinement of installed binaries and directory syncs. Checks never repair anything; every
// error names the path (shown lossily when it is not UTF-8).
#pragma once

#include <string>

#include "common/core/error.h"

namespace nolt_local {

nolt::Result<void> refuse_symlink(const std::string& path);
nolt::Result<void> create_private_dir(const std::string& path);
nolt::Result<void> check_private_dir(const std::string& path);
nolt::Result<void> check_private_file(const std::string& path);
// The path must equal its canonical form.
nolt::Result<void> resolve_private_path(const std::string& path);
// True when a file was removed, false when there was none.
nolt::Result<bool> remove_private_file(const std::string& path);
nolt::Result<void> check_confined_file(const std::string& base, const std::string& file);
nolt::Result<void> sync_directory(const std::string& path);

// The path as messages show it.
std::string shown(const std::string& path);
// realpath(3) as a string, or the errno.
std::expected<std::string, int> canonical_path(const std::string& path);

}  // namespace nolt_local
