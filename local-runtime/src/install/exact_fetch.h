// One archive fetched over HTTPS and held to its pinned length: a response that states another
// length is refused before anything is written, and the body is hashed and written as it
// streams, never past the pinned size. The downloader and the catalog freeze share it, so both
// name a wrong length, a stall or a body error the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/async/asio.h"
#include "common/core/error.h"
#include "local-runtime/src/install/https_get.h"

namespace nolt_local::install {

// GET `url`; "download {url}" around the client's error, or the stated-length mismatch.
nolt::asio::awaitable<nolt::Result<std::unique_ptr<HttpsResponse>>> get_exact(
    const std::string& url, uint64_t size, const HttpsOptions& options);

// Writes the body to `fd` and answers its SHA-256 (64 lower-case hexadecimal digits) once
// exactly `size` bytes came. `progress`, when given, hears the byte count after each chunk.
nolt::asio::awaitable<nolt::Result<std::string>> write_exact_body(
    HttpsResponse& body, uint64_t size, int fd, const std::function<void(uint64_t)>& progress = {});

}  // namespace nolt_local::install
