/*
 * Builds, encodes, decodes, stores and checks the record of one installation. Writing goes from
 * the struct through the encoders to JSON text and then to disk; reading goes back through the
 * RecordTraits tables, which map JSON keys to struct members. load_runtime_manifest is the full
 * way in: it reads the file, compares its UUID with the separately stored one, then validates
 * versions, artifacts and ports. The decoders and read_runtime_manifest_file do only part of this,
 * so their results are not yet checked against the catalog.
 */
#include "local-runtime/src/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/os_error.h"
#include "common/core/path.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/identity.h"
#include "local-runtime/src/ports.h"
#include "local-runtime/src/private_files.h"
#include "local-runtime/src/semver.h"

namespace nolt_local::json {
// Each table is a function-local static, built on first use and shared afterwards. Its keys must
// stay the same as those in the matching encoder, or a written manifest no longer reads back into
// the same members. C++ also requires each specialization to be declared before the first use that
// would instantiate it, so nested records come before the records that hold them.
template <>
struct RecordTraits<InstalledArtifact> {
  static const RecordDef<InstalledArtifact>& def() {
    static const RecordDef<InstalledArtifact> d{
        "InstalledArtifact",
        {field("version", &InstalledArtifact::version),
         field("archive_sha256", &InstalledArtifact::archive_sha256),
         field("installed_sha256", &InstalledArtifact::installed_sha256)}};
    return d;
  }
};
template <>
struct RecordTraits<ProcessIdentity> {
  static const RecordDef<ProcessIdentity>& def() {
    static const RecordDef<ProcessIdentity> d{
        "ProcessIdentity",
        {field("pid", &ProcessIdentity::pid), field("owner_uid", &ProcessIdentity::owner_uid),
         field("executable", &ProcessIdentity::executable),
         field("start_identity", &ProcessIdentity::start_identity)}};
    return d;
  }
};
template <>
struct RecordTraits<LaunchIntent> {
  static const RecordDef<LaunchIntent>& def() {
    static const RecordDef<LaunchIntent> d{
        "LaunchIntent",
        {field("supervisor", &LaunchIntent::supervisor),
         field("started_at_unix_ms", &LaunchIntent::started_at_unix_ms),
         field("child_process_groups", &LaunchIntent::child_process_groups)}};
    return d;
  }
};
template <>
struct RecordTraits<RunningStack> {
  static const RecordDef<RunningStack>& def() {
    static const RecordDef<RunningStack> d{
        "RunningStack",
        {field("generation_uuid", &RunningStack::generation_uuid),
         field("supervisor", &RunningStack::supervisor),
         field("postgresql", &RunningStack::postgresql),
         field("clickhouse", &RunningStack::clickhouse), field("server", &RunningStack::server),
         field("native_socket", &RunningStack::native_socket),
         field("upload_socket", &RunningStack::upload_socket),
         field("control_socket", &RunningStack::control_socket),
         field("dashboard_addr", &RunningStack::dashboard_addr),
         field("cdn_addr", &RunningStack::cdn_addr),
         field("supervisor_secret", &RunningStack::supervisor_secret)}};
    return d;
  }
};
// A member added to RuntimeManifest needs an entry here and a line in encode_runtime_manifest;
// leaving out either one loses it on a write and read.
template <>
struct RecordTraits<RuntimeManifest> {
  static const RecordDef<RuntimeManifest>& def() {
    using M = RuntimeManifest;
    static const RecordDef<M> d{
        "RuntimeManifest",
        {field("format_version", &M::format_version),
         field("launcher_version", &M::launcher_version), field("protocol_min", &M::protocol_min),
         field("protocol_max", &M::protocol_max),
         field("data_schema_generation", &M::data_schema_generation),
         field("installation_uuid", &M::installation_uuid), field("postgresql", &M::postgresql),
         field("clickhouse", &M::clickhouse), field("dashboard_port", &M::dashboard_port),
         field("cdn_port", &M::cdn_port), field("launching", &M::launching),
         field("running", &M::running), field("degraded_reason", &M::degraded_reason)}};
    return d;
  }
};
}  // namespace nolt_local::json

namespace nolt_local {

using json::Json;
using nolt::Result;

// Describes a fresh installation that is not running: launching, running and degraded_reason stay
// empty and are written as null. The catalog's sha256 is stored as archive_sha256, which is the
// pairing check_artifact_matches_catalog later expects.
RuntimeManifest new_runtime_manifest(std::string launcher_version, const ResolvedArtifact& pg,
                                     const ResolvedArtifact& ch, const Uuid& installation_uuid,
                                     uint16_t dashboard_port, uint16_t cdn_port) {
  auto installed = [](const ResolvedArtifact& a) {
    return InstalledArtifact{a.version, a.sha256, a.installed_sha256};
  };
  RuntimeManifest m;
  // Must equal the format that read_runtime_manifest_file accepts, or a new manifest could not be
  // read back.
  m.format_version = 1;
  m.launcher_version = std::move(launcher_version);
  // The supported range starts as the single protocol 2, written as 2..=2.
  m.protocol_min = kRuntimeProtocol;
  m.protocol_max = kRuntimeProtocol;
  // validate_runtime_manifest accepts only this generation, so the two values have to change
  // together.
  m.data_schema_generation = 1;
  m.installation_uuid = installation_uuid;
  m.postgresql = installed(pg);
  m.clickhouse = installed(ch);
  m.dashboard_port = dashboard_port;
  m.cdn_port = cdn_port;
  return m;
}

Json encode_installed_artifact(const InstalledArtifact& a) {
  Json j = Json::object();
  j["version"] = a.version;
  j["archive_sha256"] = a.archive_sha256;
  j["installed_sha256"] = json::optional_json(a.installed_sha256);
  return j;
}

// Fails when the executable path cannot be encoded, and that failure carries up through the launch
// intent or running stack to the whole manifest.
Result<Json> encode_process_identity(const ProcessIdentity& p) {
  Json j = Json::object();
  j["pid"] = p.pid;
  j["owner_uid"] = p.owner_uid;
  j["executable"] = NOLT_TRY(json::path_json(p.executable));
  j["start_identity"] = p.start_identity;
  return j;
}

Result<Json> encode_launch_intent(const LaunchIntent& l) {
  Json j = Json::object();
  j["supervisor"] = NOLT_TRY(encode_process_identity(l.supervisor));
  j["started_at_unix_ms"] = l.started_at_unix_ms;
  j["child_process_groups"] = l.child_process_groups;
  return j;
}

Result<Json> encode_running_stack(const RunningStack& r) {
  Json j = Json::object();
  // UUIDs and socket addresses are stored as text, while process ids and timestamps stay numbers.
  j["generation_uuid"] = to_string(r.generation_uuid);
  j["supervisor"] = NOLT_TRY(encode_process_identity(r.supervisor));
  j["postgresql"] = NOLT_TRY(encode_process_identity(r.postgresql));
  j["clickhouse"] = NOLT_TRY(encode_process_identity(r.clickhouse));
  j["server"] = NOLT_TRY(encode_process_identity(r.server));
  j["native_socket"] = NOLT_TRY(json::path_json(r.native_socket));
  j["upload_socket"] = NOLT_TRY(json::path_json(r.upload_socket));
  j["control_socket"] = NOLT_TRY(json::path_json(r.control_socket));
  j["dashboard_addr"] = to_string(r.dashboard_addr);
  j["cdn_addr"] = to_string(r.cdn_addr);
  j["supervisor_secret"] = NOLT_TRY(json::path_json(r.supervisor_secret));
  return j;
}

Result<Json> encode_runtime_manifest(const RuntimeManifest& m) {
  Json j = Json::object();
  j["format_version"] = m.format_version;
  j["launcher_version"] = m.launcher_version;
  j["protocol_min"] = m.protocol_min;
  j["protocol_max"] = m.protocol_max;
  j["data_schema_generation"] = m.data_schema_generation;
  j["installation_uuid"] = to_string(m.installation_uuid);
  j["postgresql"] = encode_installed_artifact(m.postgresql);
  j["clickhouse"] = encode_installed_artifact(m.clickhouse);
  j["dashboard_port"] = m.dashboard_port;
  j["cdn_port"] = m.cdn_port;
  // The key is present even without a launch, so a reader sees an explicit null rather than a
  // missing member.
  j["launching"] = m.launching ? NOLT_TRY(encode_launch_intent(*m.launching)) : Json(nullptr);
  j["running"] = m.running ? NOLT_TRY(encode_running_stack(*m.running)) : Json(nullptr);
  j["degraded_reason"] = json::optional_json(m.degraded_reason);
  return j;
}

// Gives the same bytes that write_runtime_manifest puts on disk; a change to the layout or final
// newline has to be made in both.
Result<std::string> runtime_manifest_text(const RuntimeManifest& m) {
  Json j = NOLT_TRY(encode_runtime_manifest(m));
  return json::pretty(j) + "\n";
}

// Parses only: the format version, UUID and catalog checks belong to the callers further down.
Result<RuntimeManifest> decode_runtime_manifest(std::string_view text) {
  return json::read_record<RuntimeManifest>(text);
}

Result<InstalledArtifact> decode_installed_artifact(std::string_view text) {
  return json::read_record<InstalledArtifact>(text);
}
Result<ProcessIdentity> decode_process_identity(std::string_view text) {
  return json::read_record<ProcessIdentity>(text);
}
Result<LaunchIntent> decode_launch_intent(std::string_view text) {
  return json::read_record<LaunchIntent>(text);
}
Result<RunningStack> decode_running_stack(std::string_view text) {
  return json::read_record<RunningStack>(text);
}

// Replaces the manifest in one step. A failure before the rename leaves the old file in place and
// may leave the temporary one behind, which the next call removes. A failure in the last directory
// sync is reported although the new file already has its final name.
Result<void> write_runtime_manifest(const RuntimeManifest& m, const std::string& path) {
  auto parent = nolt::path::parent(path);
  if (!parent) return nolt::fail("manifest has no parent");
  NOLT_TRY(refuse_symlink(path));
  // The temporary file sits beside its target because rename cannot cross filesystems. Its name is
  // fixed, so writers of the same directory must take turns.
  const std::string temporary = join_path(*parent, ".runtime.json.tmp");
  // A leftover from an interrupted write would make the O_EXCL open below fail.
  NOLT_TRY(remove_private_file(temporary));
  nolt::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(nolt::last_os_error().context("create temporary manifest"));
  auto text = encode_runtime_manifest(m);
  if (!text) return std::unexpected(std::move(text).error().context("serialize runtime manifest"));
  if (auto w = write_all(fd.get(), json::pretty(*text)); !w) {
    return std::unexpected(std::move(w).error().context("serialize runtime manifest"));
  }
  NOLT_TRY(write_all(fd.get(), "\n"));
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(nolt::last_os_error().context("sync temporary runtime manifest"));
  }
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(nolt::last_os_error().context("publish runtime manifest"));
  }
  // The rename is a change to the directory, so the directory needs its own sync to survive a
  // crash.
  return sync_directory(*parent);
}

Result<RuntimeManifest> read_runtime_manifest_file(const std::string& path) {
  NOLT_TRY(refuse_symlink(path));
  auto text = read_whole_file(path);
  if (!text)
    return std::unexpected(std::move(text).error().context("open manifest {}", shown(path)));
  auto m = decode_runtime_manifest(*text);
  if (!m) return std::unexpected(std::move(m).error().context("parse manifest {}", shown(path)));
  // Format 1 is the only one understood; a file marked 2 is refused even if all its members could
  // be decoded.
  if (m->format_version != 1) {
    return nolt::fail("unsupported runtime manifest format {}", m->format_version);
  }
  return m;
}

// The UUID is kept both in its own file and in the manifest. A mismatch means that the two do not
// describe the same installation, and a UUID file that cannot be read is an error too.
Result<void> check_installation_uuid_matches(const RuntimeManifest& m, const ManagedRoots& roots) {
  Uuid on_disk = NOLT_TRY(read_installation_uuid(installation_uuid_path(roots)));
  if (on_disk != m.installation_uuid) {
    return nolt::fail("installation UUID does not match runtime manifest");
  }
  return {};
}

Result<void> check_artifact_matches_catalog(std::string_view label,
                                            const InstalledArtifact& installed,
                                            const ResolvedArtifact& resolved) {
  // installed_sha256 is optional on both sides, and an absent value equals only another absent
  // value: a manifest without the hash does not match a catalog that has one.
  if (installed.version != resolved.version || installed.archive_sha256 != resolved.sha256 ||
      installed.installed_sha256 != resolved.installed_sha256) {
    return nolt::fail("active {} runtime does not match the frozen artifact catalog", label);
  }
  return {};
}

// Checks a decoded manifest against this program and its catalog and stops at the first mismatch.
// It changes nothing, so a newer launcher passes here while the recorded version stays old until
// set_launcher_version and a write.
Result<void> validate_runtime_manifest(const RuntimeManifest& m, const ArtifactPair& catalog,
                                       std::string_view launcher_version) {
  auto active = parse_semver(m.launcher_version);
  if (!active) {
    return std::unexpected(
        std::move(active).error().context("active launcher version is not valid semver"));
  }
  auto current = parse_semver(launcher_version);
  if (!current) {
    return std::unexpected(
        std::move(current).error().context("current launcher version is not valid semver"));
  }
  // Equal or newer launchers pass. With 1.4.0 recorded, 1.4.0 and 1.5.0 are accepted and 1.3.9 is
  // refused.
  if (compare_semver(*current, *active) < 0) {
    return nolt::fail("refusing launcher downgrade from {} to {}", m.launcher_version,
                      launcher_version);
  }
  // The recorded range must contain protocol 2. A range of 1..=2 passes, 3..=4 fails on its
  // minimum and 1..=1 fails on its maximum.
  if (m.protocol_min > kRuntimeProtocol || m.protocol_max < kRuntimeProtocol) {
    return nolt::fail(
        "runtime protocol {}..={} is incompatible with {}..={}; delete this pre-release "
        "installation and reinstall",
        m.protocol_min, m.protocol_max, kRuntimeProtocol, kRuntimeProtocol);
  }
  if (m.data_schema_generation != 1) {
    return nolt::fail("active data schema generation {} does not match {}",
                      m.data_schema_generation, 1);
  }
  NOLT_TRY(check_artifact_matches_catalog("PostgreSQL", m.postgresql, catalog.postgresql));
  NOLT_TRY(check_artifact_matches_catalog("ClickHouse", m.clickhouse, catalog.clickhouse));
  return validate_browser_ports(m.dashboard_port, m.cdn_port);
}

Result<RuntimeManifest> load_runtime_manifest(const ManagedRoots& roots,
                                              const ArtifactPair& catalog,
                                              std::string_view launcher_version) {
  RuntimeManifest m = NOLT_TRY(read_runtime_manifest_file(runtime_manifest_path(roots)));
  NOLT_TRY(check_installation_uuid_matches(m, roots));
  NOLT_TRY(validate_runtime_manifest(m, catalog, launcher_version));
  return m;
}

// Separates "nothing installed" from "installed but unusable": only a missing file gives nullopt,
// and a manifest that fails any check is an error, so callers cannot mistake it for a free place
// to install.
Result<std::optional<RuntimeManifest>> load_runtime_manifest_if_present(
    const ManagedRoots& roots, const ArtifactPair& catalog, std::string_view launcher_version) {
  struct stat st {};
  // lstat looks at the name itself, so a link with a missing target counts as present and goes on
  // to the symlink check instead of passing as absent.
  if (::lstat(runtime_manifest_path(roots).c_str(), &st) != 0) {
    // Other failures, such as a denied search permission, say nothing about whether a manifest
    // exists and are returned as errors.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(nolt::last_os_error().context("inspect runtime manifest"));
  }
  return load_runtime_manifest(roots, catalog, launcher_version);
}

// Changes only the struct in memory; on true the caller has to write the manifest for the new
// version to last.
bool set_launcher_version(RuntimeManifest& m, std::string_view version) {
  if (m.launcher_version == version) return false;
  m.launcher_version = std::string(version);
  return true;
}

}  // namespace nolt_local
