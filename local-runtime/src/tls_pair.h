// The self-signed TLS pair of the local ClickHouse endpoint: a fresh P-256 key and a certificate
// for the one DNS name "localhost". A stack runs for weeks, so the certificate is valid from a
// day back for ten years; the server trusts exactly this certificate for its new connections.
#pragma once

#include <string>

#include "common/core/error.h"

namespace nolt_local {

struct TlsPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

nolt::Result<TlsPair> generate_localhost_tls_pair();

}  // namespace nolt_local
