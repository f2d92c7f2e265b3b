/*
 * Makes random bearer tokens, wraps them in small JSON records and writes each record to a new
 * private file; it also turns a token into request metadata. The three secret writers differ only
 * in the name of the bearer member and share one path through the text builder and the file
 * writer.
 */
#include "local-runtime/src/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "common/grpc/base64.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/json_record.h"
#include "local-runtime/src/os_random.h"
#include "local-runtime/src/private_files.h"

namespace nolt_local {

nolt::Result<std::string> generate_local_secret() {
  std::array<uint8_t, 32> bytes{};
  if (auto r = fill_random(bytes); !r) {
    return std::unexpected(std::move(r).error().context("generate local runtime secret"));
  }
  return nolt::grpc::base64url_encode(bytes);
}

nolt::Result<void> write_private_generation_file(const std::string& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error, even a dangling link. The mode applies from creation
  // on, so at no moment can group or others open the file.
  nolt::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(
        nolt::last_os_error().context("create private generation file {}", shown(path)));
  }
  NOLT_TRY(write_all(fd.get(), bytes));
  // Success is reported only after the contents reached the disk; the new directory entry needs
  // its own sync.
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(
        nolt::last_os_error().context("sync private generation file {}", shown(path)));
  }
  return {};
}

std::string secret_file_text(std::string_view member, const SecretRecord& record) {
  json::Json j = json::Json::object();
  j["format_version"] = record.format_version;
  // With member "server_bearer" the object holds "format_version": 1 and "server_bearer": the
  // token.
  j[std::string(member)] = record.bearer;
  return json::pretty(j) + "\n";
}

nolt::Result<void> write_server_secret(const std::string& path, const SecretRecord& record) {
  return write_private_generation_file(path, secret_file_text("server_bearer", record));
}
nolt::Result<void> write_lifecycle_secret(const std::string& path, const SecretRecord& record) {
  return write_private_generation_file(path, secret_file_text("lifecycle_bearer", record));
}
nolt::Result<void> write_supervisor_secret(const std::string& path, const SecretRecord& record) {
  return write_private_generation_file(path, secret_file_text("supervisor_bearer", record));
}

nolt::Result<nolt::grpc::Metadata> bearer_metadata(std::string_view token) {
  std::string value = fmt::format("Bearer {}", token);
  for (char ch : value) {
    // Without the cast, bytes from 128 up could be negative where char is signed and would be
    // refused as control characters. Tab passes; a line break, which would end a header, does not.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t') || c == 127) return nolt::fail("encode bearer metadata");
  }
  nolt::grpc::Metadata metadata;
  metadata.emplace_back("authorization", std::move(value));
  return metadata;
}

}  // namespace nolt_local
