// The media store: local disk or a cloud bucket, chosen once at start-up, then shared read-only
// by every media request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nolt-server/src/cdn_store/local.h"
#include "nolt-server/src/cdn_store/object.h"
#include "nolt-server/src/cdn_store/upload.h"

namespace nolt_server::cdn_store {

class GcsStore;

// The backend setting's result.
struct LocalBackend {};
struct BucketBackend {
  std::shared_ptr<const GcsStore> store;
};
using CdnBackend = std::variant<LocalBackend, BucketBackend>;

// Hosted start-up only: registers the bucket's error classes (whatever the backend), then reads
// NOLT_CDN_BACKEND raw (unset or "filesystem": disk; "gcs": the bucket of NOLT_CDN_GCS_BUCKET
// with the key file of GOOGLE_APPLICATION_CREDENTIALS). `gcs_base_url` is where the bucket
// service is reached.
nolt::Result<CdnBackend> load_cdn_backend_config(std::string gcs_base_url);

class CdnStore {
 public:
  explicit CdnStore(LocalStore local) : backend_(std::move(local)) {}
  explicit CdnStore(std::shared_ptr<const GcsStore> bucket) : backend_(std::move(bucket)) {}

  asio::awaitable<nolt::Result<void>> put_object(std::string key,
                                                 std::shared_ptr<const std::string> bytes) const;
  // An upload whose bytes end in put_object: streamed to disk as they arrive where the local
  // backend can, otherwise held in memory (`size_hint` bytes reserved). The store outlives it.
  asio::awaitable<std::unique_ptr<ObjectUpload>> begin_upload(size_t size_hint) const;
  asio::awaitable<nolt::Result<CdnRead>> get_object(std::string key,
                                                    std::optional<ByteRange> range) const;
  // The answer of a HEAD request: like get_object of the whole object, but the body is never
  // read, so only the object's size is looked up.
  asio::awaitable<nolt::Result<CdnRead>> head_object(std::string key) const;

 private:
  std::variant<LocalStore, std::shared_ptr<const GcsStore>> backend_;
};

}  // namespace nolt_server::cdn_store
