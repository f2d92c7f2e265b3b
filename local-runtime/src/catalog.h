// The pinned artifact catalog: one JSON document compiled into the program (never read from
// disk or the environment), decoded anew on every load and validated for the build's platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/error.h"

namespace nolt_local {

enum class ArtifactFormat { executable, tar_gz_clickhouse, tar_gz_tree };
std::string_view to_string(ArtifactFormat format);

// "linux-x86_64" or "macos-arm64".
using ArtifactPlatform = std::string_view;
ArtifactPlatform current_platform();

struct ResolvedArtifact {
  std::string version;
  std::string filename;
  std::string url;
  std::string sha256;
  std::optional<std::string> installed_sha256;
  std::string_view product;  // "postgresql" or "clickhouse"
  uint64_t size = 0;
  ArtifactFormat format = ArtifactFormat::executable;
};

struct ArtifactPair {
  ResolvedArtifact postgresql;
  ResolvedArtifact clickhouse;
};

// The embedded document (catalog/catalog.json, made into a source at build time in a library of
// its own so that a test build can link another).
std::string_view embedded_artifact_catalog();

// Decodes and validates a catalog document; errors of decoding come as "parse artifact catalog"
// around the reader's message.
nolt::Result<ArtifactPair> decode_catalog(std::string_view text, ArtifactPlatform platform);
nolt::Result<ArtifactPair> load_artifact_catalog(ArtifactPlatform platform);

// A catalog whose digests are still the all-zero placeholders was never frozen from the
// published files: nothing could be verified against it, so installing refuses it before it
// writes anything.
inline constexpr std::string_view kCatalogNotFrozen =
    "the artifact catalog of this build is not frozen (its SHA-256 digests are placeholders); "
    "run scripts/freeze-catalog, commit local-runtime/catalog/catalog.json and rebuild nolt";
nolt::Result<void> require_frozen_catalog(const ArtifactPair& catalog);

}  // namespace nolt_local
