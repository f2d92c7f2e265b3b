// The in-memory half of the post-ingest bookkeeping: summaries of committed batches merged into
// the pending record.
#include <algorithm>

#include "common/core/log.h"
#include "nolt-server/src/ingest/ingest_bookkeeping.h"
#include "nolt-server/src/ingest/same_text.h"

namespace nolt_server::ingest {

namespace {

constexpr std::string_view kBookkeepingRecordTarget = "nolt_server::ingest";
constexpr std::string_view kSystemPrefix = "system/";

// Keeps the latest time: a slot at 500 ignores 400 and takes 700. A missing value changes nothing,
// and an empty slot takes whatever value comes, even a negative one.
void raise(std::optional<std::int64_t>& slot, std::optional<std::int64_t> value) {
  if (value && (!slot || *value > *slot)) slot = value;
}

// The order of the checks decides: a row with both text and a value is a text stream, and a row
// with neither counts as cdn without a look at its cdn_key.
MetricType row_type(const clickhouse::MetricRow& row) {
  if (row.text_data) return MetricType::text_stream;
  if (row.value) return MetricType::numeric;
  return MetricType::cdn;
}

// The type of a known metric only goes up, in the order of the MetricType enumerators. Reordering
// them would change which type wins here and in the registered ranks.
void merge_metric_type(std::unordered_map<MetricIdentity, MetricType, MetricIdentityHash>& metrics,
                       MetricIdentity identity, MetricType type) {
  auto [it, inserted] = metrics.try_emplace(std::move(identity), type);
  if (!inserted && type > it->second) it->second = type;
}

}  // namespace

std::string_view metric_type_name(MetricType type) {
  switch (type) {
    case MetricType::text_stream:
      return "TEXT_STREAM";
    case MetricType::numeric:
      return "NUMERIC";
    case MetricType::cdn:
      break;
  }
  return "CDN";
}

// Each step mixes in the shifted seed, so the order of the fields matters and equal texts in
// different fields do not simply cancel out under the xor.
std::size_t MetricIdentityHash::operator()(const MetricIdentity& m) const {
  std::hash<std::string_view> h;
  std::size_t seed = h(m.project_id);
  seed ^= h(m.run_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(m.metric_name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

// Rows of one batch mostly repeat the run and the metric of the row before, so each lookup
// tries the last entry first; the lists stay short (runs and metrics of one batch).
BatchSummary summarize_batch(std::span<const clickhouse::MetricRow> rows) {
  BatchSummary summary;
  BatchSummary::Touch* touch = nullptr;
  BatchSummary::Metric* metric = nullptr;
  for (const auto& row : rows) {
    if (!touch || !ingest::same_text(touch->run_id, row.run_id) ||
        !ingest::same_text(touch->project_id, row.project_id)) {
      auto it = std::find_if(summary.touches.begin(), summary.touches.end(), [&](const auto& t) {
        return t.project_id == row.project_id && t.run_id == row.run_id;
      });
      if (it == summary.touches.end()) {
        summary.touches.push_back({row.project_id, row.run_id, std::nullopt, std::nullopt});
        // The push may have reallocated the vector, so the iterator is taken anew from its end.
        it = summary.touches.end() - 1;
      }
      touch = &*it;
      metric = nullptr;  // the pointer may have moved with the vector; relook it
    }
    bool system = std::string_view(row.metric_name).starts_with(kSystemPrefix);
    // The conditional yields the slot itself, so raise changes the touch in place. A metric
    // "system/load" raises sys_ms, while "systematic" lacks the slash and raises main_ms.
    raise(system ? touch->sys_ms : touch->main_ms, row.timestamp_ms);

    MetricType type = row_type(row);
    // A metric found under the current touch has its run: only the name can differ.
    if (!metric || !ingest::same_text(metric->metric_name, row.metric_name)) {
      auto it = std::find_if(summary.metrics.begin(), summary.metrics.end(), [&](const auto& m) {
        return m.metric_name == row.metric_name && m.run_id == row.run_id &&
               m.project_id == row.project_id;
      });
      if (it == summary.metrics.end()) {
        summary.metrics.push_back({row.project_id, row.run_id, row.metric_name, type});
        it = summary.metrics.end() - 1;
      }
      metric = &*it;
    }
    // A metric has one entry per batch, carrying the highest type among its rows whatever their
    // order.
    if (type > metric->type) metric->type = type;
  }
  return summary;
}

void record_committed_batch(IngestBookkeeping& bookkeeping, const BatchSummary& summary,
                            std::int64_t ingested_ms) {
  if (const auto& tracker = bookkeeping.tracker()) tracker->record_committed_ingest();
  std::size_t deferred = bookkeeping.with_pending([&](PendingBookkeeping& p) {
    for (const auto& t : summary.touches) {
      auto [it, inserted] = p.touches.try_emplace(
          RunKey{std::string(t.project_id), std::string(t.run_id)}, RunTouch{});
      RunTouch& touch = it->second;
      // A new entry takes the time directly, so the default in RunTouch has no part in the maximum
      // below.
      if (inserted) touch.ingested_ms = ingested_ms;
      raise(touch.main_ms, t.main_ms);
      raise(touch.sys_ms, t.sys_ms);
      // Batches may be recorded out of order: after 2000, a batch with 1500 leaves the time at
      // 2000.
      touch.ingested_ms = std::max(touch.ingested_ms, ingested_ms);
      // The flush compares this count with its snapshot to see whether the entry changed during
      // the write. A merge that did not count would let it erase times it never wrote.
      ++touch.batches;
    }
    std::size_t dropped = 0;
    for (const auto& m : summary.metrics) {
      MetricIdentity identity{std::string(m.project_id), std::string(m.run_id),
                              std::string(m.metric_name)};
      auto known = p.registered.find(identity);
      // Skips metrics already registered at this type or a higher one. A higher type than the
      // registered one makes the metric pending again.
      if (known != p.registered.end() && known->second >= static_cast<std::uint8_t>(m.type)) {
        continue;
      }
      // The cap stops only new identities. A metric already pending can still have its type raised
      // when the map is full.
      if (p.metrics.size() < kPendingMetricsCap || p.metrics.contains(identity)) {
        merge_metric_type(p.metrics, std::move(identity), m.type);
      } else {
        ++dropped;
      }
    }
    return dropped;
  });
  if (deferred > 0) {
    NOLT_LOG(warn, kBookkeepingRecordTarget,
             fmt::format("Deferred {} metric registrations; metrics seen again will be "
                         "reconsidered on their next flush, with boot reconciliation as the "
                         "fallback (write-behind cap {})",
                         deferred, kPendingMetricsCap));
  }
}

// Maps each wanted run of the project that has a pending touch to its latest ingest time; other
// runs are absent from the result. A run being flushed is still found, since its touch is erased
// only after the update succeeds. The set holds views into run_ids, which must stay alive during
// the call.
std::map<std::string, std::int64_t> runs_with_pending_bookkeeping(
    IngestBookkeeping& bookkeeping, std::string_view project_id,
    std::span<const std::string> run_ids) {
  std::set<std::string_view> wanted(run_ids.begin(), run_ids.end());
  std::map<std::string, std::int64_t> found;
  bookkeeping.with_pending([&](const PendingBookkeeping& p) {
    for (const auto& [key, touch] : p.touches) {
      if (key.project_id == project_id && wanted.contains(key.run_id)) {
        found.emplace(key.run_id, touch.ingested_ms);
      }
    }
  });
  return found;
}

}  // namespace nolt_server::ingest
