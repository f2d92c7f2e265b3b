// The HTTP client of the artifact downloads: GET over HTTPS only (also after a redirect), at most
// 10 redirects, server certificates verified against the given roots alone (the system's store
// and SSL_CERT_FILE/DIR are never consulted), SNI and host-name checks, user agent
// "nolt-local-runtime", no Accept-Encoding. Each hop's connect (all addresses), handshake,
// request write and response headers get `hop_timeout` each; the body is read chunk by chunk,
// each read under its own `chunk_timeout`. No body limit: the caller enforces its size.
//
// Errors are the client's own text (the caller wraps them as "download {url}"); a chunk read
// that times out is ErrorKind::timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/asio.h"
#include "common/core/error.h"

namespace nolt_local::install {

struct HttpsOptions {
  std::string_view roots_pem;  // PEM certificates, the only trust anchors
  std::chrono::steady_clock::duration hop_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration chunk_timeout = std::chrono::seconds(60);
};

inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kUserAgent = "nolt-local-runtime";

class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;
  // The stated length when the response is framed by Content-Length.
  virtual std::optional<uint64_t> content_length() const = 0;
  // The next piece of the body (valid until the next call), empty at its end. A chunk that does
  // not arrive within the chunk timeout fails with ErrorKind::timeout.
  virtual nolt::asio::awaitable<nolt::Result<std::string_view>> next_chunk() = 0;
};

// Follows redirects and answers the final response once its headers are in; a status from 400
// to 599 is an error.
nolt::asio::awaitable<nolt::Result<std::unique_ptr<HttpsResponse>>> https_get(std::string url,
                                                                              HttpsOptions options);

}  // namespace nolt_local::install
