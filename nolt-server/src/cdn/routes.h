// The media routes' handlers: POST /cdn/upload stores the body under its content key; GET (and
// HEAD) /cdn/{key} serve an object whole or one byte range. The download's work guard lives in
// its body, so a download counts as in-flight work until its last byte is written.
#pragma once

#include <memory>

#include "nolt-server/src/cdn_store/store.h"
#include "nolt-server/src/http_transport/routers.h"

namespace nolt_server::cdn {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

inline constexpr std::string_view kPublicCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kPrivateCacheControl = "private, no-store";

// Percent-decodes a path segment ("%" and two hex digits; anything else stays as written);
// nothing when the result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view raw);

class CdnRoutes final : public http_transport::CdnHandlers {
 public:
  CdnRoutes(std::shared_ptr<const cdn_store::CdnStore> store, local::ActivityTrackerRef tracker);

  asio::awaitable<http_transport::Response> upload_cdn_object(
      http_transport::Request& request) override;
  asio::awaitable<http_transport::Response> serve_cdn_public(http_transport::Request& request,
                                                             std::string_view key) override;
  asio::awaitable<http_transport::Response> serve_cdn_private(http_transport::Request& request,
                                                              std::string_view key) override;

 private:
  asio::awaitable<http_transport::Response> serve(http_transport::Request& request,
                                                  std::string_view raw_key,
                                                  std::string_view cache_control);

  std::shared_ptr<const cdn_store::CdnStore> store_;
  local::ActivityTrackerRef tracker_;
};

}  // namespace nolt_server::cdn
