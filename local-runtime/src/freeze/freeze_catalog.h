// Freezing the artifact catalog from the published files. Every target of the document (both
// products, every platform key) is fetched from its base URL and held to its pinned size; its
// digests are taken from the bytes that came: `sha256` of the archive and, where the format
// installs an executable, `installed_sha256` of that executable as the installation makes it
// (the one usr/bin/clickhouse member of a "tar-gz-clickhouse" archive, the file itself for
// "executable"). The new text is made only when every target succeeded, and equals the old one
// but for those digests, in lower-case hexadecimal.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/asio.h"
#include "common/core/error.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/freeze/digest_spots.h"
#include "local-runtime/src/install/https_get.h"

namespace nolt_local::freeze {

struct FreezeTarget {
  std::string platform;
  ResolvedArtifact artifact;
  TargetSpots spots;
};

// The document's targets, each validated by the catalog's own rules and messages (the build's
// platform first, then the other keys in order); `base_urls` replaces a product's base URL.
// A digest that cannot be rewritten in place is refused here, before anything is fetched.
nolt::Result<std::vector<FreezeTarget>> plan_freeze(
    std::string_view text, const std::map<std::string, std::string>& base_urls);

struct FreezeOptions {
  std::map<std::string, std::string> base_urls;  // by product name
  install::HttpsOptions https;
  std::string work_dir;              // private; holds one download at a time, emptied after each
  std::ostream* progress = nullptr;  // null: standard error
};

struct Digests {
  std::string sha256;
  std::optional<std::string> installed_sha256;
};
struct FrozenCatalog {
  std::string text;
  std::vector<FreezeTarget> targets;
  std::vector<Digests> digests;  // one per target
};

nolt::asio::awaitable<nolt::Result<FrozenCatalog>> freeze_catalog(std::string text,
                                                                  FreezeOptions options);

// Replaces the file by `text`: written new beside it with the file's mode, synced, renamed over
// it, the directory synced. The file is either as it was or wholly the new text.
nolt::Result<void> replace_catalog_file(const std::string& path, std::string_view text);

}  // namespace nolt_local::freeze
