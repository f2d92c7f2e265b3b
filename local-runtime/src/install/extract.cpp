/*
 * Unpacks gzip tar archives in one forward pass and makes the result durable. Both extractors open
 * the reader with open_gzip_tar, step through headers with next_entry and pull file content with
 * copy_data while the reader stands on that entry. extract_tree_archive checks each member path as
 * a list of components before it touches the disk, while extract_clickhouse_binary only picks out
 * one member by its last three components. sync_directory_tree is a separate step that
 * extract_tree_archive does not run itself.
 */
#include "local-runtime/src/install/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local::install {
namespace {

// Lets a unique_ptr close the directory stream on the early error returns of sync_directory_tree.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

using nolt::Result;

constexpr size_t kReadBlock = 256 * 1024;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Reads errno, so it must be called straight after the failing system call.
std::unexpected<nolt::Error> os_failure() {
  return std::unexpected(nolt::last_os_error());
}

// The text belongs to the reader, so it is formatted into the error while the reader is still
// alive. It goes in as an argument, so braces in it are not taken as format fields.
std::unexpected<nolt::Error> reader_failure(archive* a) {
  const char* text = archive_error_string(a);
  return nolt::fail("{}", text ? text : "archive read failed");
}

// The gzip decoder and tar reader over an open archive file.
Result<ArchivePtr> open_gzip_tar(int fd) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (!a) return nolt::fail("cannot allocate an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  // libarchive does not close a descriptor opened this way. The caller keeps ownership and must
  // hold it open longer than the reader, which is why both extractors declare `fd` before `a`.
  if (archive_read_open_fd(a.get(), fd, kReadBlock) != ARCHIVE_OK) return reader_failure(a.get());
  return a;
}

// The next header; false at the end.
Result<bool> next_entry(archive* a, archive_entry** entry) {
  int r = archive_read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return false;
  // A warning still yields a usable header, so only harder results stop the walk.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader_failure(a);
  return true;
}

// The entry's tar type as the extraction sees it; hard links are their own kind.
enum class EntryType { file, directory, symlink, other };
EntryType entry_type(archive_entry* e) {
  // This test comes first because a hard link can also carry the regular file type, and would then
  // be extracted as a file without its content.
  if (archive_entry_hardlink(e) != nullptr) return EntryType::other;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::file;
    case AE_IFDIR:
      return EntryType::directory;
    case AE_IFLNK:
      return EntryType::symlink;
    default:
      return EntryType::other;
  }
}

// A missing name becomes an empty string, which has no components: the tree extractor refuses it
// and the binary extractor passes over it.
std::string entry_path(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  return p ? p : "";
}

Result<void> copy_data(archive* a, int fd) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader_failure(a);
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      // Blocks carry their own offset, so pwrite puts each in place and leaves gaps in sparse
      // files as holes. A short write moves on: if 4 of 10 bytes at offset 100 are written, 6
      // remain for offset 104.
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure();
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
}

// mkdir -p with the default mode; existing directories are fine.
Result<void> create_dirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(nolt::os_error(ENOTDIR));
  }
  size_t slash = path.rfind('/');
  // Parents are made first: for /d/a/b with only /d present, the inner call makes /d/a and this
  // one then makes b.
  if (slash != std::string::npos && slash > 0) NOLT_TRY(create_dirs(path.substr(0, slash)));
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return os_failure();
  return {};
}

// Gives nothing for a path without a slash or directly under "/"; the callers turn that into an
// error.
std::optional<std::string> parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

// `from` skips leading components that the caller has already checked; it must not exceed the
// number of parts.
bool all_normal(const std::vector<PathComponent>& parts, size_t from) {
  return std::all_of(parts.begin() + static_cast<long>(from), parts.end(),
                     [](const PathComponent& c) { return c.kind == ComponentKind::normal; });
}

Result<void> extract_file(archive* a, archive_entry* e, const std::string& target) {
  auto parent = parent_dir(target);
  if (!parent) return nolt::fail("archive file has no parent");
  NOLT_TRY(create_dirs(*parent));
  // The mask drops set-id and sticky bits and write access for group and others: 04755 becomes
  // 0755 and 0666 becomes 0644. The umask can take away more.
  mode_t mode = archive_entry_perm(e) & 0755;
  // O_EXCL turns a second member with the same path into an error instead of an overwrite.
  nolt::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return os_failure();
  return copy_data(a, fd.get());
}

Result<void> extract_symlink(archive_entry* e, const std::string& full, const std::string& target) {
  const char* link = archive_entry_symlink(e);
  if (link == nullptr || *link == '\0') return nolt::fail("archive symlink has no target");
  std::string_view text(link);
  auto parts = archive_path_components(text);
  // A target such as "libx.so.1" or "sub/libx.so" passes, while "../lib/x", "/lib/x" and "./x" are
  // refused. The link is then created with its original text, not with the parsed components.
  if (text.starts_with('/') || parts.empty() || !all_normal(parts, 0)) {
    return nolt::fail("archive contains an unsafe symlink {}", shown(full));
  }
  auto parent = parent_dir(target);
  if (!parent) return nolt::fail("archive symlink has no parent");
  NOLT_TRY(create_dirs(*parent));
  if (::symlink(link, target.c_str()) != 0) return os_failure();
  return {};
}

}  // namespace

// "/a//b/./c/" gives root, a, b, c; "./a" gives current, a; "a/../b" keeps the parent component so
// that callers can refuse it. The names are views into `path`, whose storage must outlive the
// result.
std::vector<PathComponent> archive_path_components(std::string_view path) {
  std::vector<PathComponent> out;
  size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back({ComponentKind::root, "/"});
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      if (first && out.empty()) out.push_back({ComponentKind::current, part});
    } else if (part == "..") {
      out.push_back({ComponentKind::parent, part});
    } else if (!part.empty()) {
      out.push_back({ComponentKind::normal, part});
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return out;
}

// The test against "/" avoids a doubled slash after a root component: root and a give "/a", a and
// b give "a/b".
std::string collect_path_components(const std::vector<PathComponent>& parts) {
  std::string out;
  for (const auto& c : parts) {
    if (!out.empty() && out != "/") out.push_back('/');
    out.append(c.name);
  }
  return out;
}

Result<void> extract_tree_archive(const std::string& archive_path, const std::string& destination) {
  // mkdir fails if the destination exists, so the extraction always starts in an empty directory.
  // A later error leaves what was already written in place.
  if (::mkdir(destination.c_str(), 0777) != 0) return os_failure();
  nolt::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure();
  ArchivePtr a = NOLT_TRY(open_gzip_tar(fd.get()));
  std::optional<std::string> top;
  archive_entry* e = nullptr;
  while (NOLT_TRY(next_entry(a.get(), &e))) {
    std::string full = entry_path(e);
    auto parts = archive_path_components(full);
    if (parts.empty() || parts[0].kind != ComponentKind::normal) {
      return nolt::fail("archive contains an invalid root path");
    }
    if (top && parts[0].name != *top) {
      return nolt::fail("archive contains multiple root directories");
    }
    // The name is copied because the components point into `full`, which is gone after this
    // iteration.
    if (!top) top = std::string(parts[0].name);
    if (!all_normal(parts, 1)) return nolt::fail("archive contains an unsafe path {}", shown(full));
    std::vector<PathComponent> rest(parts.begin() + 1, parts.end());
    // An entry for the top directory itself, such as "pkg/", creates nothing because the
    // destination stands for it. "pkg/bin/tool" becomes "bin/tool" below the destination.
    if (rest.empty()) continue;
    std::string target = destination + "/" + collect_path_components(rest);
    switch (entry_type(e)) {
      case EntryType::file:
        NOLT_TRY(extract_file(a.get(), e, target));
        break;
      case EntryType::directory:
        NOLT_TRY(create_dirs(target));
        break;
      case EntryType::symlink:
        NOLT_TRY(extract_symlink(e, full, target));
        break;
      case EntryType::other:
        return nolt::fail("archive contains unsupported entry {}", shown(full));
    }
  }
  if (!top) return nolt::fail("archive is empty");
  return {};
}

Result<void> extract_clickhouse_binary(const std::string& archive_path,
                                       const std::string& destination) {
  nolt::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure();
  ArchivePtr a = NOLT_TRY(open_gzip_tar(fd.get()));
  size_t count = 0;
  archive_entry* e = nullptr;
  while (NOLT_TRY(next_entry(a.get(), &e))) {
    std::string path = entry_path(e);
    auto parts = archive_path_components(path);
    size_t n = parts.size();
    // `n >= 3` must be tested before the subtractions, which would wrap on an unsigned count.
    // Leading directories are free, so both "usr/bin/clickhouse" and "pkg/usr/bin/clickhouse"
    // match.
    bool match = entry_type(e) == EntryType::file && n >= 3 && parts[n - 3].name == "usr" &&
                 parts[n - 2].name == "bin" && parts[n - 1].name == "clickhouse";
    if (!match) continue;
    // Further matches are counted but not written, so the error after the loop can give the true
    // number instead of failing on the existing file.
    if (++count > 1) continue;
    nolt::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (!out) return os_failure();
    NOLT_TRY(copy_data(a.get(), out.get()));
    if (::fsync(out.get()) != 0) return os_failure();
  }
  if (count != 1) return nolt::fail("expected one usr/bin/clickhouse member, found {}", count);
  return {};
}

// Works in three passes: list the whole tree, sync the regular files, then sync the directories
// from the deepest up. File data is thus on disk before the directories that name it. lstat is
// used throughout, so symbolic links are not followed.
Result<void> sync_directory_tree(const std::string& root) {
  struct Recorded {
    std::string path;
    size_t depth;
  };
  std::vector<Recorded> recorded;
  std::vector<Recorded> pending{{root, 0}};
  while (!pending.empty()) {
    Recorded dir = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<DIR, CloseDir> d(::opendir(dir.path.c_str()));
    if (!d) return os_failure();
    while (dirent* ent = ::readdir(d.get())) {
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      Recorded r{dir.path + "/" + std::string(name), dir.depth + 1};
      struct stat st {};
      if (::lstat(r.path.c_str(), &st) != 0) return os_failure();
      // `r` is copied into `pending` first, because the next line moves it away.
      if (S_ISDIR(st.st_mode)) pending.push_back(r);
      recorded.push_back(std::move(r));
    }
  }
  for (const auto& r : recorded) {
    struct stat st {};
    if (::lstat(r.path.c_str(), &st) != 0) return os_failure();
    if (!S_ISREG(st.st_mode)) continue;
    nolt::UniqueFd fd(::open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0) return os_failure();
  }
  // Children of `root` have depth 1 and their children depth 2, so a larger depth sorts first;
  // `root` is not in the list and is synced last.
  std::stable_sort(recorded.begin(), recorded.end(),
                   [](const Recorded& a, const Recorded& b) { return a.depth > b.depth; });
  for (const auto& r : recorded) {
    struct stat st {};
    if (::lstat(r.path.c_str(), &st) != 0) return os_failure();
    if (S_ISDIR(st.st_mode)) NOLT_TRY(sync_directory(r.path));
  }
  return sync_directory(root);
}

}  // namespace nolt_local::install
