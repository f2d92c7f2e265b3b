/*
 * Keeps media objects as files under a root directory, spread over two levels of subdirectories
 * taken from the key. Both ways of writing, put with a whole buffer and begin_upload with pieces,
 * end in LocalStore::store and differ in the callback that supplies the temporary file. That file
 * is flushed, renamed to the object's name, and its directory synced before success is reported.
 * Reads open the object, resolve the range against its size and hand the descriptor to a stream.
 * File data is read and written through run_blocking.
 */
#include "nolt-server/src/cdn_store/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>

#include "common/async/blocking.h"
#include "common/core/log.h"
#include "common/core/os_error.h"
#include "common/core/unique_fd.h"

namespace nolt_server::cdn_store {

using nolt::Result;

namespace {

constexpr const char* kLocalStoreTarget = "nolt_server::cdn_store";
constexpr size_t kChunkBytes = 64 * 1024;
// Large writes go in pieces, so an abandoned put stops between them.
constexpr size_t kWritePieceBytes = 4 * 1024 * 1024;
// Compared with whole elapsed seconds: a file 3600.9 s old stays, one 3601 s old goes.
constexpr int64_t kStaleTempSeconds = 3601;

// Together with the process id this keeps temporary names apart between concurrent puts of one
// key. Only uniqueness matters, so relaxed ordering is enough.
std::atomic<uint64_t> temp_sequence{0};

std::string errno_text(int err) {
  return nolt::os_error(err).message();
}

std::unexpected<nolt::Error> failed(std::string_view what, int err) {
  return std::unexpected(
      nolt::Error(fmt::format("{}: {}", what, errno_text(err)), nolt::ErrorKind::io));
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Owns a temporary file until released; removes it when the put ends any other way, the
// coroutine being destroyed included.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void release() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

// Writes the whole buffer, or fails with the first write error.
Result<void> write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // May write less than asked; the pointer and the size then move on and the rest is tried
    // again.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("Failed to store file", errno);
    }
    // Without this check a write that makes no progress would loop forever.
    if (n == 0) return nolt::fail("Failed to store file: failed to write whole buffer");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Chunks of at most 64 KiB, read ahead a batch at a time: one blocking call and one preadv for
// up to kBatchChunks chunks. A chunk the file cannot fill ends the stream with its error after
// the full chunks before it.
class LocalObjectStream final : public ObjectStream {
 public:
  // At 64 KiB a chunk, one batch holds at most 1 MiB in memory.
  static constexpr size_t kBatchChunks = 16;

  LocalObjectStream(nolt::UniqueFd fd, uint64_t offset, uint64_t length)
      : fd_(std::make_shared<nolt::UniqueFd>(std::move(fd))), offset_(offset), remaining_(length) {}

  std::optional<FileSpan> file_span() const override {
    // Once next() has run, offset_ already counts chunks that are read but still queued, so a span
    // built from it would skip them.
    if (started_) return std::nullopt;
    return FileSpan{fd_->get(), offset_, remaining_};
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    started_ = true;
    // Reads only when the queue is drained and no error is waiting, so an error found during
    // read-ahead comes after the chunks read before it.
    if (ready_.empty() && !error_ && remaining_ > 0) {
      // Copies the position and shares the descriptor, so the blocking read touches no member of
      // the stream, which may be destroyed meanwhile.
      auto read = [fd = fd_, offset = offset_, remaining = remaining_] {
        return read_batch(fd->get(), offset, remaining);
      };
      Batch batch = co_await nolt::async::run_blocking(std::move(read));
      for (auto& chunk : batch.chunks) {
        offset_ += chunk.size();
        remaining_ -= chunk.size();
        ready_.push_back(std::move(chunk));
      }
      error_ = std::move(batch.error);
    }
    if (!ready_.empty()) {
      std::string chunk = std::move(ready_.front());
      ready_.pop_front();
      co_return chunk;
    }
    if (error_) {
      // The error is handed out once; with nothing remaining, later calls report the end of the
      // stream.
      remaining_ = 0;
      co_return std::unexpected(*std::exchange(error_, std::nullopt));
    }
    co_return std::nullopt;
  }

 private:
  struct Batch {
    std::vector<std::string> chunks;
    std::optional<nolt::Error> error;
  };

  static Batch read_batch(int fd, uint64_t offset, uint64_t remaining) {
    Batch b;
    // Rounds up: 100 KiB remaining gives 2 chunks, of 64 and 36 KiB.
    size_t count = static_cast<size_t>(
        std::min<uint64_t>(kBatchChunks, (remaining + kChunkBytes - 1) / kChunkBytes));
    b.chunks.resize(count);
    for (size_t i = 0; i < count; ++i) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining - i * kChunkBytes, kChunkBytes));
      b.chunks[i].resize_and_overwrite(n, [](char*, size_t n) { return n; });
    }
    size_t chunk = 0, within = 0;
    iovec iov[kBatchChunks];
    // preadv may stop short, so the vector is rebuilt from the first unfilled chunk each time. If
    // a first call returns 100 KiB, chunk 0 is full, chunk becomes 1 and within 36 KiB; the next
    // call continues there, at a file offset 100 KiB further on.
    while (chunk < count) {
      int parts = 0;
      for (size_t i = chunk; i < count; ++i, ++parts) {
        size_t skip = i == chunk ? within : 0;
        iov[parts] = {b.chunks[i].data() + skip, b.chunks[i].size() - skip};
      }
      ssize_t got = ::preadv(fd, iov, parts, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before the promised length, for example because it was truncated
      // after its size was taken.
      if (got <= 0) {
        b.error = got < 0 ? nolt::os_error(errno) : nolt::Error("early eof");
        break;
      }
      offset += static_cast<uint64_t>(got);
      for (size_t left = static_cast<size_t>(got); left > 0;) {
        size_t take = std::min(left, b.chunks[chunk].size() - within);
        within += take;
        left -= take;
        if (within == b.chunks[chunk].size()) ++chunk, within = 0;
      }
    }
    b.chunks.resize(chunk);  // only the full ones
    return b;
  }

  std::shared_ptr<nolt::UniqueFd> fd_;  // shared with a blocking read still running
  uint64_t offset_;
  uint64_t remaining_;
  std::deque<std::string> ready_;
  std::optional<nolt::Error> error_;
  bool started_ = false;
};

}  // namespace

// Key "abcdef.png" under root "/m" gives "/m/ab/cd/abcdef.png". The part before the first dot, or
// the whole key without one, needs at least two bytes, since substr throws when its start lies
// past the end.
std::string local_object_path(std::string_view root, std::string_view key) {
  std::string_view name = key.substr(0, key.find('.'));
  std::filesystem::path p(root);
  p /= std::string(name.substr(0, 2));
  p /= std::string(name.substr(2, 2));
  p /= std::string(key);
  return p.string();
}

// Flushes a directory's own entries: syncing a file does not by itself make its name, or a rename
// of it, durable.
asio::awaitable<Result<void>> sync_dir(std::string path) {
  auto sync = [path = std::move(path)]() -> Result<void> {
    nolt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!fd) return std::unexpected(nolt::os_error(errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(nolt::os_error(errno));
    return {};
  };
  co_return co_await nolt::async::run_blocking(std::move(sync));
}

LocalStore::LocalStore(std::string root, std::shared_ptr<const nolt::async::Clock> clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

// Clears temporaries left behind by puts that never got to remove them, as after a crash. Best
// effort: a missing shard or a file that cannot be examined is passed over, and no failure reaches
// the caller.
asio::awaitable<void> LocalStore::sweep_stale_temp_files(std::string shard) const {
  auto sweep = [shard = std::move(shard), clock = clock_] {
    DIR* dir = ::opendir(shard.c_str());
    if (!dir) return;
    int dfd = ::dirfd(dir);
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) break;  // the end, or an error that ends the sweep
      std::string_view name(entry->d_name);
      // Replacing bytes that are not UTF-8 cannot change whether a name ends in ".tmp".
      if (name.size() < 4 || !name.ends_with(".tmp")) continue;
      struct stat st;
      // Judges a symbolic link by its own age, not its target's.
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
      int64_t elapsed_ns = clock->epoch_ms() * 1'000'000 - mtime_ns;
      // A modification time ahead of the clock says nothing about age, so the file is left alone.
      if (elapsed_ns < 0) continue;
      if (elapsed_ns / 1'000'000'000 >= kStaleTempSeconds) ::unlinkat(dfd, entry->d_name, 0);
    }
    ::closedir(dir);
  };
  co_await nolt::async::run_blocking(std::move(sweep));
}

asio::awaitable<Result<void>> LocalStore::put(std::string key,
                                              std::shared_ptr<const std::string> bytes) const {
  uint64_t size = bytes->size();
  auto fill =
      [bytes = std::move(bytes)](
          const std::string& temp) -> asio::awaitable<Result<std::shared_ptr<nolt::UniqueFd>>> {
    NOLT_CO_LET(
        opened, nolt::async::run_blocking([&temp]() -> Result<nolt::UniqueFd> {
          // O_TRUNC empties a leftover of the same name, which can exist once a process id is
          // reused.
          nolt::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
          if (!fd) return failed("Failed to store file", errno);
          return fd;
        }));
    auto fd = std::make_shared<nolt::UniqueFd>(std::move(opened));
    // 10 MiB goes out as 4, 4 and 2 MiB. An empty buffer skips the loop and is stored as an empty
    // file.
    for (size_t at = 0; at < bytes->size(); at += kWritePieceBytes) {
      size_t n = std::min(kWritePieceBytes, bytes->size() - at);
      // Holds its own references to the descriptor and the buffer, so a write still running after
      // the coroutine is destroyed keeps both alive.
      auto write = [fd, bytes, at, n] { return write_all(fd->get(), bytes->data() + at, n); };
      NOLT_CO_CHECK(nolt::async::run_blocking(std::move(write)));
    }
    co_return fd;
  };
  co_return co_await store(std::move(key), size, std::move(fill));
}

// The publishing path shared by put and StreamedUpload. `fill` must leave the complete contents
// under the temporary name and return the descriptor to flush; it is not called when the object
// already exists. `size` is only logged.
asio::awaitable<Result<void>> LocalStore::store(std::string key, uint64_t size,
                                                FillTemp fill) const {
  std::string object = local_object_path(root_, key);
  std::string shard = parent_of(object);
  std::string fanout = parent_of(shard);

  co_await sweep_stale_temp_files(shard);

  struct stat st;
  // Existence of the name is enough: the stored contents are not compared with the new ones. Any
  // stat failure, not just a missing file, leads to the write path.
  if (::stat(object.c_str(), &st) == 0) {
    NOLT_LOG(debug, kLocalStoreTarget, "CDN resource already exists (dedup)", {"key", key});
  } else {
    NOLT_CO_CHECK(nolt::async::run_blocking([&shard]() -> Result<void> {
      std::error_code ec;
      std::filesystem::create_directories(shard, ec);
      if (ec) return failed("Failed to create dir", ec.value());
      return {};
    }));
    // The shard's entry lives in the fanout directory and the fanout's entry in the root, so both
    // are synced. This happens even if the directories were there already, since whoever made them
    // may not have synced them.
    for (const std::string& dir : {fanout, root_}) {
      auto synced = co_await sync_dir(dir);
      if (!synced) {
        co_return std::unexpected(
            nolt::Error(fmt::format("Failed to sync CDN fanout: {}", synced.error().message()),
                        nolt::ErrorKind::io));
      }
    }

    // Placed in the object's own directory, so the rename stays within one file system and swaps
    // the name in atomically. The ".tmp" ending is what the sweep looks for.
    TempFileGuard temp(fmt::format("{}/{}.{}.{}.tmp", shard, key, ::getpid(),
                                   temp_sequence.fetch_add(1, std::memory_order_relaxed)));
    NOLT_CO_LET(filled, fill(temp.path()));
    auto publish = [fd = std::move(filled), &temp, &object]() -> Result<void> {
      // Must come before the rename; otherwise a crash could leave the final name on incomplete
      // data.
      if (::fsync(fd->get()) != 0) return failed("Failed to store file", errno);
      fd->reset();
      if (::rename(temp.path().c_str(), object.c_str()) != 0) {
        return failed("Failed to store file", errno);
      }
      return {};
    };
    NOLT_CO_CHECK(nolt::async::run_blocking(std::move(publish)));
    // The temporary name is gone after the rename, so the guard has nothing left to remove.
    temp.release();
    NOLT_LOG(info, kLocalStoreTarget, "CDN resource stored", {"key", key}, {"size", size});
  }

  // Also done when the object was already there: another put may have renamed it without having
  // synced the directory yet, and success here promises a durable entry.
  auto synced = co_await sync_dir(shard);
  if (!synced) {
    co_return std::unexpected(
        nolt::Error(fmt::format("Failed to sync CDN shard: {}", synced.error().message()),
                    nolt::ErrorKind::io));
  }
  co_return Result<void>{};
}

// The bytes go to an unnamed file in the root as they arrive; each piece's write-back starts at
// once, so the flush at the end has little left to wait for. The file gets the temporary's name
// only when the key is known.
class StreamedUpload final : public ObjectUpload {
 public:
  // Keeps a plain reference, so the store must outlive the upload.
  StreamedUpload(const LocalStore& store, nolt::UniqueFd fd)
      : store_(store), fd_(std::make_shared<nolt::UniqueFd>(std::move(fd))) {}

  asio::awaitable<Result<void>> append(std::string_view piece) override {
    // `piece` is only a view and must stay valid until the append finishes. The result of
    // sync_file_range is ignored because it only gives write-back a head start; the fsync before
    // the rename is what reports flush errors.
    auto write = [fd = fd_, piece, at = size_]() -> Result<void> {
      auto written = write_all(fd->get(), piece.data(), piece.size());
      if (!written) return written;
      ::sync_file_range(fd->get(), static_cast<off_t>(at), static_cast<off_t>(piece.size()),
                        SYNC_FILE_RANGE_WRITE);
      return {};
    };
    auto written = co_await nolt::async::run_blocking(std::move(write));
    // Grows only on success. After a failed append the file may hold part of a piece that is not
    // counted, so the caller has to give the upload up.
    if (written) size_ += piece.size();
    co_return written;
  }

  // If the key is already stored the callback never runs, and the unnamed file disappears when its
  // last descriptor closes.
  asio::awaitable<Result<void>> store(std::string key) override {
    auto fill =
        [fd = fd_](
            const std::string& temp) -> asio::awaitable<Result<std::shared_ptr<nolt::UniqueFd>>> {
      NOLT_CO_CHECK(nolt::async::run_blocking([&fd, &temp]() -> Result<void> {
        std::string self = fmt::format("/proc/self/fd/{}", fd->get());
        // Gives the unnamed file its first directory entry. Following the /proc link reaches the
        // open file itself, without the privilege that linking by bare descriptor can require.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          return failed("Failed to store file", errno);
        }
        return {};
      }));
      co_return fd;
    };
    co_return co_await store_.store(std::move(key), size_, std::move(fill));
  }

 private:
  const LocalStore& store_;
  std::shared_ptr<nolt::UniqueFd> fd_;  // shared with a blocking write still running
  uint64_t size_ = 0;
};

asio::awaitable<std::unique_ptr<ObjectUpload>> LocalStore::begin_upload() const {
  auto opened = co_await nolt::async::run_blocking([this] {
    // Opened in the root because a hard link cannot cross file systems, and the shards lie below
    // it.
    return nolt::UniqueFd(::open(root_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  });
  // Null when the open fails, as on a file system without O_TMPFILE; the caller must check for it.
  if (!opened) co_return nullptr;
  co_return std::make_unique<StreamedUpload>(*this, std::move(opened));
}

asio::awaitable<Result<CdnRead>> LocalStore::get(std::string key,
                                                 std::optional<ByteRange> range) const {
  struct Opened {
    nolt::UniqueFd fd;
    uint64_t size = 0;
    bool missing = false;
  };
  auto open_file = [path = local_object_path(root_, key)]() -> Result<Opened> {
    Opened o;
    o.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!o.fd) {
      if (errno == ENOENT) {
        o.missing = true;
        return o;
      }
      return failed("Failed to read file", errno);
    }
    struct stat st;
    // The size comes from the open descriptor, so it belongs to the file being read even if the
    // name is replaced meanwhile.
    if (::fstat(o.fd.get(), &st) != 0) return failed("Failed to read file", errno);
    o.size = static_cast<uint64_t>(st.st_size);
    return o;
  };
  NOLT_CO_LET(opened, nolt::async::run_blocking(std::move(open_file)));
  // A missing object is a normal answer, not an error; other open failures were returned as errors
  // above.
  if (opened.missing) co_return NotFound{};
  auto where = NOLT_CO_TRY(resolve_range(range, opened.size));
  // Carries the real size, so the caller can tell the client how long the object is.
  if (std::holds_alternative<OutsideObject>(where)) co_return Unsatisfiable{opened.size};
  Span span = std::get<Span>(where);
  co_return Found{
      std::make_unique<LocalObjectStream>(std::move(opened.fd), span.start, span.length),
      span.start, span.length, opened.size};
}

}  // namespace nolt_server::cdn_store
