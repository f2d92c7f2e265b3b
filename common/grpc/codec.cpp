#include "common/grpc/codec.h"

namespace nolt::grpc {

Status decode_failure_status(const protobuf::DecodeError& error) {
  return Status(StatusCode::internal, "failed to decode Protobuf message: " + error.to_string());
}

}  // namespace nolt::grpc
