#include "tools/clickhouse-standin/engine/processes.h"

namespace clickhouse_standin {

uint64_t ProcessList::add(ProcessEntry e) {
  std::lock_guard lock(mu_);
  uint64_t t = next_++;
  entries_.emplace(t, std::move(e));
  return t;
}

void ProcessList::update(uint64_t token, std::string query, std::string kind) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  it->second.query = std::move(query);
  it->second.kind = std::move(kind);
}

void ProcessList::remove(uint64_t token) {
  std::lock_guard lock(mu_);
  entries_.erase(token);
}

std::vector<ProcessEntry> ProcessList::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<ProcessEntry> out;
  for (const auto& [_, e] : entries_) out.push_back(e);
  return out;
}

}  // namespace clickhouse_standin
