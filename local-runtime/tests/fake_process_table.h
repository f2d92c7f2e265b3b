// A process table that knows only the entries a test gives it.
#pragma once

#include <map>

#include "local-runtime/src/process_identity.h"

namespace nolt_local::test {

class FakeTable final : public ProcessTable {
 public:
  std::map<pid_t, ProcessEntry> entries;
  std::optional<ProcessEntry> read(pid_t pid) const override {
    auto it = entries.find(pid);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace nolt_local::test
