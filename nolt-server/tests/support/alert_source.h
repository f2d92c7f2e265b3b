// The scripted Prometheus alerts API of tools/alert-source, run as a child process for a test:
// started on a free loopback port, killed with the object.
#pragma once

#include <string>
#include <vector>

#include "nolt-server/tests/support/python_peer.h"

namespace nolt_server::testing {

class AlertSource : public PythonPeer {
 public:
  explicit AlertSource(std::vector<std::string> args = {})
      : PythonPeer(NOLT_ALERT_SOURCE, "alert-source", std::move(args)) {}
};

}  // namespace nolt_server::testing
