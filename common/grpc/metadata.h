// Metadata: the headers (or trailers) of a gRPC call, in arrival order, names in lower case. The
// same shape as nolt::Status::Metadata so a status's metadata joins the answer headers as is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolt::grpc {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value under `name`, or nullptr.
inline const std::string* find_header(const Metadata& md, std::string_view name) {
  for (const auto& [k, v] : md)
    if (k == name) return &v;
  return nullptr;
}

inline std::size_t count_header(const Metadata& md, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : md) n += (k == name);
  return n;
}

}  // namespace nolt::grpc
