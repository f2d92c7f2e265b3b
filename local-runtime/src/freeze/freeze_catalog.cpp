/*
 * Computes new digests for a catalog by downloading its artifacts, and puts them into the catalog
 * text. Planning comes first and touches no network: it pairs each decoded artifact with the place
 * of its digests in the text. The targets are then fetched one after another through the same two
 * work file names, and their digests collected in plan order. Only after the last fetch is the
 * text edited, at offsets that refer to the original text. Writing the result to disk is a
 * separate step for the caller.
 */
#include "local-runtime/src/freeze/freeze_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "common/core/path.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/freeze/transfer_meter.h"
#include "local-runtime/src/install/exact_fetch.h"
#include "local-runtime/src/install/extract.h"
#include "local-runtime/src/install/sha256_file.h"
#include "local-runtime/src/paths.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::freeze {
namespace {

using nolt::Result;
namespace asio = nolt::asio;

constexpr size_t kDigestLength = 64;

// Accepts a digest's place only if it can be overwritten without moving the text behind it.
// `member` and `platform` serve the message alone.
Result<void> check_spot(const std::optional<DigestSpot>& spot, std::string_view member,
                        const std::string& platform, const ResolvedArtifact& artifact) {
  if (!spot) {
    return nolt::fail("{} {} has no `{}` to freeze; give the target one (64 zeros)",
                      artifact.product, platform, member);
  }
  if (spot->length != kDigestLength) {
    return nolt::fail("{} {} has its `{}` written with escapes; write the 64 digits plainly",
                      artifact.product, platform, member);
  }
  return {};
}

// A tree archive has no single executable to hash, so its targets need no `installed_sha256`.
bool installs_executable(ArtifactFormat format) {
  return format != ArtifactFormat::tar_gz_tree;
}

// Whatever one target left in the work directory goes when it is done with, on every path.
struct WorkFiles {
  explicit WorkFiles(const std::string& dir)
      : archive(join_path(dir, "archive")), executable(join_path(dir, "clickhouse")) {}
  // A copy would unlink the same two paths a second time, perhaps when the next target is using
  // them.
  WorkFiles(const WorkFiles&) = delete;
  std::string archive, executable;
  ~WorkFiles() {
    ::unlink(archive.c_str());
    ::unlink(executable.c_str());
  }
};

// Downloads one target and hashes it. The archive's digest comes from the same pass that writes it
// to disk; the executable's, where it differs, from a second read after extraction.
asio::awaitable<Result<Digests>> take_digests(const FreezeTarget& target,
                                              const FreezeOptions& options) {
  const ResolvedArtifact& artifact = target.artifact;
  std::ostream& progress = options.progress ? *options.progress : std::cerr;
  WorkFiles files(options.work_dir);
  progress << fmt::format("fetching {} {} for {}: {}\n", artifact.product, artifact.version,
                          target.platform, artifact.url);
  progress.flush();
  NOLT_CO_LET(response, get_exact(artifact.url, artifact.size, options.https));
  // O_EXCL needs the name to be free, which holds between targets because the previous WorkFiles
  // removed it on leaving this function.
  nolt::UniqueFd fd(::open(files.archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) co_return os_failure("create download file");
  TransferMeter meter(progress, artifact.filename, artifact.size);
  NOLT_CO_LET(sha256, write_exact_body(*response, artifact.size, fd.get(),
                                       [&meter](uint64_t bytes) { meter.update(bytes); }));
  meter.finish();
  // The write descriptor is closed before the archive is opened again by its path for extraction.
  fd.reset();
  Digests digests{.sha256 = std::move(sha256)};
  switch (artifact.format) {
    case ArtifactFormat::tar_gz_tree:
      break;
    case ArtifactFormat::executable:
      digests.installed_sha256 = digests.sha256;  // installed as a copy of the file
      break;
    case ArtifactFormat::tar_gz_clickhouse:
      NOLT_CO_TRY(install::extract_clickhouse_binary(files.archive, files.executable));
      digests.installed_sha256 = NOLT_CO_TRY(install::sha256_file(files.executable));
      break;
  }
  co_return digests;
}

}  // namespace

Result<std::vector<FreezeTarget>> plan_freeze(std::string_view text,
                                              const std::map<std::string, std::string>& base_urls) {
  // The build's own platform first: a catalog it would refuse is refused with its message.
  NOLT_TRY(decode_catalog(text, current_platform()));
  auto found_spots = find_digest_spots(text);
  if (!found_spots) return std::unexpected(std::move(found_spots).error());
  const CatalogSpots& spots = *found_spots;
  std::vector<std::string> platforms{std::string(current_platform())};
  // The map is keyed by product and then platform, so a platform used by both products turns up
  // twice and is added once.
  for (const auto& [key, _] : spots) {
    if (std::find(platforms.begin(), platforms.end(), key.second) == platforms.end()) {
      platforms.push_back(key.second);
    }
  }
  // Sorting starts at the second element to keep the build's own platform in front: with own
  // platform b and keys c, a, b the order is b, a, c.
  std::sort(platforms.begin() + 1, platforms.end());
  std::vector<FreezeTarget> plan;
  for (const std::string& platform : platforms) {
    // One decode resolves one platform to its two artifacts, so three platforms mean three decodes
    // and six plan entries, PostgreSQL before ClickHouse in each pair.
    ArtifactPair pair = NOLT_TRY(decode_catalog(text, platform));
    for (ResolvedArtifact* artifact : {&pair.postgresql, &pair.clickhouse}) {
      if (auto base = base_urls.find(std::string(artifact->product)); base != base_urls.end()) {
        artifact->url = base->second + "/" + artifact->filename;
      }
      auto found = spots.find({std::string(artifact->product), platform});
      if (found == spots.end()) {
        return nolt::fail("{} {} is not found in the catalog text", artifact->product, platform);
      }
      const TargetSpots& spot = found->second;
      NOLT_TRY(check_spot(spot.sha256, "sha256", platform, *artifact));
      if (installs_executable(artifact->format)) {
        NOLT_TRY(check_spot(spot.installed_sha256, "installed_sha256", platform, *artifact));
      }
      plan.push_back({platform, std::move(*artifact), spot});
    }
  }
  return plan;
}

asio::awaitable<Result<FrozenCatalog>> freeze_catalog(std::string text, FreezeOptions options) {
  FrozenCatalog frozen;
  frozen.targets = NOLT_CO_TRY(plan_freeze(text, options.base_urls));
  for (const FreezeTarget& target : frozen.targets) {
    // The first failure returns before the text is edited, and drops the digests gathered so far.
    auto digests = co_await take_digests(target, options);
    if (!digests) {
      co_return std::unexpected(std::move(digests).error().context(
          fmt::format("{} {}", target.artifact.product, target.platform)));
    }
    frozen.digests.push_back(std::move(*digests));
  }
  // The offsets stay valid through all replacements because 64 characters are exchanged for 64. A
  // digest of another length would shift every later spot.
  for (size_t i = 0; i < frozen.targets.size(); ++i) {
    const TargetSpots& spots = frozen.targets[i].spots;
    const Digests& digests = frozen.digests[i];
    text.replace(spots.sha256->offset, kDigestLength, digests.sha256);
    // Set only for formats that install an executable, the same ones whose spot was checked during
    // planning, so the optional spot below holds a value.
    if (digests.installed_sha256) {
      text.replace(spots.installed_sha256->offset, kDigestLength, *digests.installed_sha256);
    }
  }
  frozen.text = std::move(text);
  co_return frozen;
}

Result<void> replace_catalog_file(const std::string& path, std::string_view text) {
  auto dir = nolt::path::parent(path);
  if (!dir) return nolt::fail("{} has no parent directory", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(fmt::format("stat {}", path));
  // The temporary file lies in the same directory because rename cannot cross file systems. Its
  // fixed name lets the next run find and remove what an interrupted one left.
  const std::string temp = path + ".freezing";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return os_failure(fmt::format("remove {}", temp));
  }
  {
    nolt::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!fd) return os_failure(fmt::format("create {}", temp));
    if (auto w = write_all(fd.get(), text); !w) {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(w).error().context(fmt::format("write {}", temp)));
    }
    // The contents must reach the disk before the rename, or a crash could leave the catalog's
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) {
      // The error is captured before unlink, which may change errno.
      auto failure = os_failure(fmt::format("sync {}", temp));
      ::unlink(temp.c_str());
      return failure;
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto failure = os_failure(fmt::format("replace {}", path));
    ::unlink(temp.c_str());
    return failure;
  }
  // The rename itself is a change to the directory and survives a crash only once that is synced.
  // A failure here is reported although the new file is already in place.
  return sync_directory(*dir);
}

}  // namespace nolt_local::freeze
