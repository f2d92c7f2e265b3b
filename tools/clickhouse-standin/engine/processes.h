// Statements in progress, as system.processes shows them. The HTTP layer registers a request
// when its headers arrive, so an insert counts while its body is still streaming.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace clickhouse_standin {

struct ProcessEntry {
  std::string query_id;
  std::string user;
  std::string query;
  std::string kind;  // query_kind: "Select", "Insert", ...
  std::string database = "default";
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

class ProcessList {
 public:
  uint64_t add(ProcessEntry e);
  void update(uint64_t token, std::string query, std::string kind);
  void remove(uint64_t token);
  std::vector<ProcessEntry> snapshot() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, ProcessEntry> entries_;
};

// Keeps a request registered for as long as it lives.
class ProcessGuard {
 public:
  ProcessGuard(ProcessList& list, ProcessEntry e) : list_(list), token_(list.add(std::move(e))) {}
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  ~ProcessGuard() { list_.remove(token_); }
  void update(std::string query, std::string kind) {
    list_.update(token_, std::move(query), std::move(kind));
  }

 private:
  ProcessList& list_;
  uint64_t token_;
};

}  // namespace clickhouse_standin
