// CRC-32C (Castagnoli), as the bucket service checks uploads with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace nolt_server::cdn_store {

uint32_t crc32c(std::string_view bytes);

}  // namespace nolt_server::cdn_store
