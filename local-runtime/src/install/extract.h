// Archive extraction for the installer: gzip tar files read with libarchive (pax and GNU long
// names applied). A tree archive must have one top directory, which is dropped; member paths
// stay below it, symbolic links point downwards only, and only regular files (mode & 0755),
// directories and symbolic links are created, each file created new. The ClickHouse archive
// gives up its one usr/bin/clickhouse member. Errors are libarchive's or the system's text
// unless a message below names the fault.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"

namespace nolt_local::install {

enum class ComponentKind { root, current, parent, normal };
struct PathComponent {
  ComponentKind kind;
  std::string_view name;
};
// Repeated "/" and a "." after the first component make no component.
std::vector<PathComponent> archive_path_components(std::string_view path);
std::string collect_path_components(const std::vector<PathComponent>& parts);

// The destination must not exist; it is created and filled.
nolt::Result<void> extract_tree_archive(const std::string& archive, const std::string& destination);
// The destination is created new with mode 0700 and synced.
nolt::Result<void> extract_clickhouse_binary(const std::string& archive,
                                             const std::string& destination);
// Every regular file and directory below `root`, deepest directories first and `root` last;
// symbolic links and special files are never opened.
nolt::Result<void> sync_directory_tree(const std::string& root);

}  // namespace nolt_local::install
