// Bearer tokens and the secret files that carry them: a token is 32 random bytes as 43
// characters of unpadded URL-safe base64. Generation files are created new (never replacing a
// file), mode 0600, written whole and synced; their directory is synced by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/error.h"
#include "common/grpc/metadata.h"

namespace nolt_local {

struct SecretRecord {
  uint32_t format_version = 1;
  std::string bearer;
};

nolt::Result<std::string> generate_local_secret();
nolt::Result<void> write_private_generation_file(const std::string& path, std::string_view bytes);
nolt::Result<void> write_server_secret(const std::string& path, const SecretRecord& record);
nolt::Result<void> write_lifecycle_secret(const std::string& path, const SecretRecord& record);
nolt::Result<void> write_supervisor_secret(const std::string& path, const SecretRecord& record);
// The four-line text of a secret file whose bearer member is `member`.
std::string secret_file_text(std::string_view member, const SecretRecord& record);

// {"authorization": "Bearer <token>"}, or "encode bearer metadata" when the value could not be
// sent as a header.
nolt::Result<nolt::grpc::Metadata> bearer_metadata(std::string_view token);

}  // namespace nolt_local
