#include "common/grpc/framing.h"

namespace nolt::grpc {

Status frame_too_large_status(std::uint64_t length) {
  return Status::format(StatusCode::resource_exhausted,
                        "Cannot return body with more than 4GB of data but got {} bytes", length);
}

std::optional<Status> check_prefix(const std::uint8_t* prefix, std::size_t limit,
                                   Direction direction) {
  if (prefix[0] == 1) {
    return Status(StatusCode::internal,
                  "protocol error: received message with compressed-flag but no grpc-encoding "
                  "was specified");
  }
  if (prefix[0] != 0) {
    return Status::format(
        StatusCode::internal,
        "protocol error: received message with invalid compression flag: {} "
        "(valid flags are 0 and 1), while {}",
        prefix[0], direction == Direction::request ? "sending request" : "receiving response");
  }
  std::uint32_t length = get_length(prefix);
  if (length > limit) {
    return Status::format(
        StatusCode::out_of_range,
        "Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length,
        limit);
  }
  return std::nullopt;
}

Status unexpected_eof_status() {
  return Status(StatusCode::internal, "Unexpected EOF decoding stream.");
}

}  // namespace nolt::grpc
