/*
 * Keeps the most recent requests in memory, up to kLimit, and renders them as JSON from oldest to
 * newest.
 */
#include "tools/clickhouse-standin/server/request_log.h"

namespace clickhouse_standin {

void RequestLog::add(LogEntry e) {
  // Dropping the oldest entry before adding keeps the log from ever exceeding the limit.
  if (entries_.size() >= kLimit) entries_.pop_front();
  entries_.push_back(std::move(e));
}

nlohmann::json RequestLog::to_json() const {
  // An explicit array, since a default json value is null and an empty log should read as [].
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_)
    out.push_back({{"method", e.method},
                   {"query", e.query},
                   {"query_kind", e.query_kind},
                   {"query_id", e.query_id},
                   {"user", e.user},
                   {"settings", e.settings},
                   {"status", e.status},
                   {"exception_code", e.exception_code},
                   {"written_rows", e.written_rows},
                   {"buffered_inserts", e.buffered_inserts},
                   {"started_us", e.request.started_us},
                   {"elapsed_us", e.request.elapsed_us},
                   {"engine_started_us", e.engine.started_us},
                   {"engine_elapsed_us", e.engine.elapsed_us}});
  return out;
}

}  // namespace clickhouse_standin
