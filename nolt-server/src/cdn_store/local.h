// The local-disk media backend: object K with name N (the text before K's first ".") lives at
// root/N[0..2]/N[2..4]/K, written under a temporary name in that shard directory and published
// by rename, with fsyncs of the file, the fan-out directory, the root and the shard directory.
// Objects are never rewritten; temporaries older than an hour are swept by the next put into
// their shard. An upload streams its bytes into an unnamed file in the root while they arrive
// and names it as the temporary only once its key is known, so an abandoned or crashed upload
// leaves no file at all. Every blocking file call runs on the runtime's blocking pool, except the
// existence check and the guard's removal of an abandoned temporary, which run on the calling task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/clock.h"
#include "common/core/unique_fd.h"
#include "nolt-server/src/cdn_store/object.h"
#include "nolt-server/src/cdn_store/upload.h"

namespace nolt_server::cdn_store {

// Only keys that passed the key check reach here (a name of at least 4 hex digits).
std::string local_object_path(std::string_view root, std::string_view key);

asio::awaitable<nolt::Result<void>> sync_dir(std::string path);

class LocalStore {
 public:
  // The clock's wall time ages the temporaries that a put sweeps.
  LocalStore(std::string root,
             std::shared_ptr<const nolt::async::Clock> clock = nolt::async::system_clock());

  const std::string& root() const { return root_; }

  // Stored now or already there: the caller is not told which.
  asio::awaitable<nolt::Result<void>> put(std::string key,
                                          std::shared_ptr<const std::string> bytes) const;
  asio::awaitable<nolt::Result<CdnRead>> get(std::string key, std::optional<ByteRange> range) const;
  // Nothing when the root cannot hold an unnamed file (missing, or a file system without them):
  // the caller then holds the bytes itself and calls put. The store outlives the upload.
  asio::awaitable<std::unique_ptr<ObjectUpload>> begin_upload() const;

 private:
  friend class StreamedUpload;

  // Fills the temporary at the given path and hands back its open file.
  using FillTemp = std::function<asio::awaitable<nolt::Result<std::shared_ptr<nolt::UniqueFd>>>(
      const std::string& temp)>;
  // The put's steps around the filling of the temporary: sweep, existence, directories and
  // their flushes, then flush, rename and the shard's flush.
  asio::awaitable<nolt::Result<void>> store(std::string key, uint64_t size, FillTemp fill) const;
  asio::awaitable<void> sweep_stale_temp_files(std::string shard) const;

  std::string root_;
  std::shared_ptr<const nolt::async::Clock> clock_;
};

}  // namespace nolt_server::cdn_store
