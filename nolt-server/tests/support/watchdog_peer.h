// The watchdog stand-in of tools/watchdog-peer as a child process: answers by the given modes
// (see the script) and keeps a request log, read back here as JSON objects.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/temp_dir.h"
#include "nolt-server/tests/support/python_peer.h"

namespace nolt_server::testing {

class WatchdogPeer {
 public:
  // modes: comma-separated, one per call, the last repeating ("ok", "error:14", "hang", ...).
  explicit WatchdogPeer(std::string modes = "ok")
      : log_(dir_.path() + "/notices.jsonl"),
        peer_(NOLT_WATCHDOG_PEER, "watchdog-peer", {"--log", log_, "--mode", std::move(modes)}) {}

  std::string url() const { return peer_.base(); }
  int port() const { return peer_.port(); }

  std::vector<nlohmann::json> notices() const {
    std::ifstream in(log_);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<nlohmann::json> out;
    // A line still being written has no newline yet.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    }
    return out;
  }
  // The log once it holds at least `n` notices, or as it is after `limit`.
  std::vector<nlohmann::json> wait_for(std::size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto got = notices();
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = notices();
    }
    return got;
  }

 private:
  nolt::testing::TempDir dir_;
  std::string log_;
  PythonPeer peer_;
};

}  // namespace nolt_server::testing
