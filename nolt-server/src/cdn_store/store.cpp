/*
 * Picks the media backend from the environment and sends each put, read and upload to whichever
 * backend the store's variant holds. Settings are checked before a bucket client is created, and
 * only the bucket mode needs a bucket name and a key file. An upload either streams to disk or
 * gathers in a memory buffer that ends in put_object, so a buffered upload refers back to the
 * store that began it.
 */
#include "nolt-server/src/cdn_store/store.h"

#include <cstdlib>

#include "common/core/env.h"
#include "nolt-server/src/cdn_store/gcs.h"
#include "nolt-server/src/cdn_store/gcs_errors.h"

namespace nolt_server::cdn_store {

using nolt::Result;

Result<CdnBackend> load_cdn_backend_config(std::string gcs_base_url) {
  // Runs before the first return, so the error classes are registered even when the settings are
  // then refused.
  register_gcs_error_metrics();
  // Read raw: a set but empty value is no backend, where the shared readers would call it unset.
  const char* raw = std::getenv("NOLT_CDN_BACKEND");
  if (!raw || std::string_view(raw) == "filesystem") return LocalBackend{};
  if (std::string_view(raw) != "gcs") {
    return nolt::fail("NOLT_CDN_BACKEND={} is not a backend mode (filesystem | gcs)",
                      nolt::env::quoted(raw, nolt::env::NonUtf8::hex_escape));
  }
  // The bucket is checked before the key file, so with both missing the error names only the
  // bucket.
  auto bucket = nolt::env::env_string_opt_lenient("NOLT_CDN_GCS_BUCKET");
  if (!bucket) return nolt::fail("NOLT_CDN_BACKEND=gcs requires NOLT_CDN_GCS_BUCKET");
  auto key_file = nolt::env::env_string_opt_lenient("GOOGLE_APPLICATION_CREDENTIALS");
  if (!key_file) {
    return nolt::fail(
        "NOLT_CDN_BACKEND=gcs requires GOOGLE_APPLICATION_CREDENTIALS (a non-empty key path)");
  }
  GcsSettings settings;
  settings.base_url = std::move(gcs_base_url);
  auto store =
      NOLT_TRY(GcsStore::create(std::move(*bucket), std::move(*key_file), std::move(settings)));
  return BucketBackend{std::move(store)};
}

asio::awaitable<Result<void>> CdnStore::put_object(std::string key,
                                                   std::shared_ptr<const std::string> bytes) const {
  if (const auto* local = std::get_if<LocalStore>(&backend_)) {
    co_return co_await local->put(std::move(key), std::move(bytes));
  }
  // Alternative 1 is the bucket pointer; the branch above has ruled out the local store, so
  // std::get cannot throw here.
  co_return co_await std::get<1>(backend_)->upload(std::move(key), std::move(bytes));
}

asio::awaitable<Result<CdnRead>> CdnStore::get_object(std::string key,
                                                      std::optional<ByteRange> range) const {
  if (const auto* local = std::get_if<LocalStore>(&backend_)) {
    co_return co_await local->get(std::move(key), std::move(range));
  }
  co_return co_await std::get<1>(backend_)->get(std::move(key), std::move(range));
}

namespace {

// The bytes held in memory until they are stored: one buffer handed to put_object uncopied.
class BufferedUpload final : public ObjectUpload {
 public:
  // The hint only spares regrowth while pieces arrive; a longer body still fits.
  BufferedUpload(const CdnStore& store, size_t size_hint) : store_(store) {
    bytes_.reserve(size_hint);
  }

  asio::awaitable<Result<void>> append(std::string_view piece) override {
    bytes_.append(piece);
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> store(std::string key) override {
    // The move takes the bytes out of this upload, which is why store can be called only once.
    auto bytes = std::make_shared<const std::string>(std::move(bytes_));
    co_return co_await store_.put_object(std::move(key), std::move(bytes));
  }

 private:
  const CdnStore& store_;
  std::string bytes_;
};

// Stands for a body that a HEAD answer never sends.
class UnreadBody final : public ObjectStream {
 public:
  // An error rather than an early end, so a caller that does read this body cannot take it for an
  // empty object.
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    co_return nolt::fail("the body of a HEAD answer is not read");
  }
};

}  // namespace

asio::awaitable<std::unique_ptr<ObjectUpload>> CdnStore::begin_upload(size_t size_hint) const {
  if (const auto* local = std::get_if<LocalStore>(&backend_)) {
    // A null upload means the disk cannot stream; the buffer below then reaches the same local
    // backend through put_object.
    if (auto streamed = co_await local->begin_upload()) co_return streamed;
  }
  co_return std::make_unique<BufferedUpload>(*this, size_hint);
}

asio::awaitable<Result<CdnRead>> CdnStore::head_object(std::string key) const {
  // On disk, opening the file is how its size is learnt; its bytes are never read.
  if (std::holds_alternative<LocalStore>(backend_)) {
    std::optional<ByteRange> whole;
    co_return co_await get_object(std::move(key), std::move(whole));
  }
  NOLT_CO_LET(size, std::get<1>(backend_)->object_size(std::move(key)));
  // Only an absent size means there is no such object; a size of 0 is still Found, with length 0.
  if (!size) co_return NotFound{};
  co_return Found{std::make_unique<UnreadBody>(), 0, *size, *size};
}

}  // namespace nolt_server::cdn_store
