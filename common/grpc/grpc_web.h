// gRPC-web, as browsers speak it: the request content types, the trailers carried as the last
// frame of the body (flag 0x80, then "name: value\r\n" lines), and the text variants in base64.
#pragma once

#include <optional>
#include <string_view>

#include "common/grpc/buffer.h"
#include "common/grpc/metadata.h"

namespace nolt::grpc {

// How a call travels on the wire: native gRPC, or gRPC-web in binary or text (base64) form.
enum class Wire { native, web, web_text };

// The gRPC-web form a request's content type names, or nullopt for any other content type.
std::optional<Wire> grpc_web_wire(std::string_view content_type);
// "application/grpc-web+proto" or "application/grpc-web-text+proto".
std::string_view answer_content_type(Wire wire);

// The trailers frame: flag 0x80, the length, the lines.
Buffer web_trailers_frame(const Metadata& trailers);
// The base64 form of `bytes` for the text variant (each piece padded on its own).
Buffer web_text_encode(const Buffer& bytes);

}  // namespace nolt::grpc
