// Where the bucket service is reached unless a test build says otherwise.
#pragma once

#include <string_view>

namespace nolt_server::cdn_store {

inline constexpr std::string_view kGcsBaseUrl = "https://storage.googleapis.com";

}  // namespace nolt_server::cdn_store
