#include "common/grpc/handlers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/core/utf8.h"

namespace nolt::grpc {

asio::awaitable<bool> refused_for_compression(GrpcCall& call) {
  const std::string* encoding = find_header(call.metadata(), "grpc-encoding");
  if (!encoding || *encoding == "identity") co_return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoding->data());
  std::string shown = utf8::is_valid(*encoding)
                          ? *encoding
                          : fmt::format("[{}]", fmt::join(bytes, bytes + encoding->size(), ", "));
  Status status = Status::format(StatusCode::unimplemented,
                                 "Content is compressed with `{}` which isn't supported", shown);
  status.metadata.emplace_back("grpc-accept-encoding", "identity");
  co_await call.finish(status);
  co_return true;
}

Status missing_request_status() {
  return Status(StatusCode::internal, "Missing request message.");
}

}  // namespace nolt::grpc
