#include "common/core/error.h"

namespace nolt {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::network: return "network";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::invalid_data: return "invalid data";
    case ErrorKind::sqlstate: return "sqlstate";
    case ErrorKind::pool_timeout: return "pool time-out";
    case ErrorKind::pool_closed: return "pool closed";
    case ErrorKind::io: return "io";
    case ErrorKind::server: return "server";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "unknown";
}

std::string Error::to_string() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    " + chain_[1] + "\n";
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, chain_[i]);
  return out;
}

}  // namespace nolt
