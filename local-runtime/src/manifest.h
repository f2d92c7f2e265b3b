// The runtime manifest, runtime.json in the state root: the record that the command processes
// and the supervisor share. Written whole under a temporary name and published by rename, so a
// reader sees the old or the new file; read leniently (unknown members skipped) and validated
// against the catalog and this program's version before anyone relies on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.h"
#include "local-runtime/src/catalog.h"
#include "local-runtime/src/json_record.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/socket_addr.h"
#include "local-runtime/src/uuid.h"

namespace nolt_local {

struct InstalledArtifact {
  std::string version;
  std::string archive_sha256;
  std::optional<std::string> installed_sha256;
  friend bool operator==(const InstalledArtifact&, const InstalledArtifact&) = default;
};

struct ProcessIdentity {
  uint32_t pid = 0;
  uint32_t owner_uid = 0;
  std::string executable;
  std::string start_identity;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct LaunchIntent {
  ProcessIdentity supervisor;
  uint64_t started_at_unix_ms = 0;
  std::vector<uint32_t> child_process_groups;
  friend bool operator==(const LaunchIntent&, const LaunchIntent&) = default;
};

struct RunningStack {
  Uuid generation_uuid;
  ProcessIdentity supervisor;
  ProcessIdentity postgresql;
  ProcessIdentity clickhouse;
  ProcessIdentity server;
  std::string native_socket;
  std::string upload_socket;
  std::string control_socket;
  SocketAddr dashboard_addr;
  SocketAddr cdn_addr;
  std::string supervisor_secret;
  friend bool operator==(const RunningStack&, const RunningStack&) = default;
};

struct RuntimeManifest {
  uint32_t format_version = 0;
  std::string launcher_version;
  uint32_t protocol_min = 0;
  uint32_t protocol_max = 0;
  uint32_t data_schema_generation = 0;
  Uuid installation_uuid;
  InstalledArtifact postgresql;
  InstalledArtifact clickhouse;
  uint16_t dashboard_port = 0;
  uint16_t cdn_port = 0;
  std::optional<LaunchIntent> launching;
  std::optional<RunningStack> running;
  std::optional<std::string> degraded_reason;
  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

inline constexpr uint32_t kRuntimeProtocol = 2;

RuntimeManifest new_runtime_manifest(std::string launcher_version, const ResolvedArtifact& pg,
                                     const ResolvedArtifact& ch, const Uuid& installation_uuid,
                                     uint16_t dashboard_port, uint16_t cdn_port);

// Encoders: ordered JSON, absent optional members as null. A path that is not UTF-8 fails.
nolt::Result<json::Json> encode_runtime_manifest(const RuntimeManifest& m);
json::Json encode_installed_artifact(const InstalledArtifact& a);
nolt::Result<json::Json> encode_process_identity(const ProcessIdentity& p);
nolt::Result<json::Json> encode_launch_intent(const LaunchIntent& l);
nolt::Result<json::Json> encode_running_stack(const RunningStack& r);
// The pretty text with its final newline, as the file holds it.
nolt::Result<std::string> runtime_manifest_text(const RuntimeManifest& m);

nolt::Result<RuntimeManifest> decode_runtime_manifest(std::string_view text);
nolt::Result<InstalledArtifact> decode_installed_artifact(std::string_view text);
nolt::Result<ProcessIdentity> decode_process_identity(std::string_view text);
nolt::Result<LaunchIntent> decode_launch_intent(std::string_view text);
nolt::Result<RunningStack> decode_running_stack(std::string_view text);

nolt::Result<void> write_runtime_manifest(const RuntimeManifest& m, const std::string& path);
nolt::Result<RuntimeManifest> read_runtime_manifest_file(const std::string& path);
nolt::Result<RuntimeManifest> load_runtime_manifest(const ManagedRoots& roots,
                                                    const ArtifactPair& catalog,
                                                    std::string_view launcher_version);
nolt::Result<std::optional<RuntimeManifest>> load_runtime_manifest_if_present(
    const ManagedRoots& roots, const ArtifactPair& catalog, std::string_view launcher_version);
nolt::Result<void> check_installation_uuid_matches(const RuntimeManifest& m,
                                                   const ManagedRoots& roots);
nolt::Result<void> validate_runtime_manifest(const RuntimeManifest& m, const ArtifactPair& catalog,
                                             std::string_view launcher_version);
nolt::Result<void> check_artifact_matches_catalog(std::string_view label,
                                                  const InstalledArtifact& installed,
                                                  const ResolvedArtifact& resolved);
// True when the recorded version changed.
bool set_launcher_version(RuntimeManifest& m, std::string_view version);

}  // namespace nolt_local
