// The text window read behind QueryTextWindow. The chosen text metrics of a run read as one
// text (each point's text normalized, CR LF and lone CR becoming LF, joined in (step,
// metric_name, tag) order, cut at line feeds). Without a search the window is located through
// the run's line index (text index cache) and only the points holding its lines are read; with
// a search every text point is streamed once and only matching lines are numbered and returned.
// One request charges at most 8 MiB of payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/caches/text_index_cache.h"
#include "nolt-server/src/clickhouse/rowbinary.h"
#include "nolt-server/src/query/query_stores.h"
#include "proto/nolt.pb.h"

namespace nolt_server::query {

inline constexpr uint64_t kTextWindowBudget = 8388608;
inline constexpr size_t kMaxTextSearchBytes = 512;
inline constexpr uint32_t kMaxTextWindowLines = 2000;

struct TextChunkDataRow {
  int64_t step = 0;
  std::string metric_name;
  std::string tag;
  std::string text;
  static nolt::Result<TextChunkDataRow> decode(clickhouse::RowBinaryReader& r);
};

struct TextSearchChunkRow {
  int64_t step = 0;
  std::string metric_name;
  std::string text;
  static nolt::Result<TextSearchChunkRow> decode(clickhouse::RowBinaryReader& r);
};

boost::asio::awaitable<nolt::StatusResult<nolt::QueryTextWindowResponse>> read_text_window(
    const QueryStores& stores, nolt::QueryTextWindowRequest request);

// The reader of text statements: 256 names of 2048 bytes, each possibly escaped, do not fit
// ClickHouse's default statement size.
clickhouse::Client text_reader(const clickhouse::Client& client);

// The bound statements of a window: the chunks of the index records first..last (index order)
// and, for a search, every current text point of the names.
nolt::Result<std::string> text_chunk_statement(const caches::TextIndexKey& key,
                                               const caches::TextIndexRecord& first,
                                               const caches::TextIndexRecord& last);
nolt::Result<std::string> text_search_statement(std::string_view project_id,
                                                std::string_view run_id,
                                                std::span<const std::string> names);

// A current index of the key: the cached one when fresh, else refreshed under the key's refresh
// lock (incrementally when stale). A failed read leaves the cache as it was.
boost::asio::awaitable<nolt::Result<caches::TextIndexPtr>> load_text_index(
    const clickhouse::ClickHouseStore& store, const caches::TextIndexKey& key);

// A chunk paired with its index record; `gap` when a point of the window before it is missing.
struct MatchedChunk {
  const TextChunkDataRow* chunk;
  uint64_t line_start;
  bool gap;
};
struct MatchedWindow {
  std::vector<MatchedChunk> chunks;
  bool tail_incomplete = false;
};
// Pairs chunks and records, both in (step, metric_name, tag) order. A record without its chunk,
// or whose chunk no longer has the record's length, line feeds or final line feed (rewritten
// after the index was built), counts as missing.
MatchedWindow match_window_chunks(std::span<const caches::TextIndexRecord> records,
                                  std::span<const TextChunkDataRow> chunks);

// Cuts the matched chunks into the window's lines; fails with RESOURCE_EXHAUSTED over budget.
nolt::StatusResult<std::vector<nolt::TextLine>> assemble_window_lines(const MatchedWindow& window,
                                                                      uint64_t total_lines,
                                                                      uint64_t line_offset,
                                                                      uint32_t limit);

// The state of a searched window, fed chunk by chunk.
class TextSearchWindow {
 public:
  TextSearchWindow(std::string_view search, uint64_t line_offset, uint32_t limit);
  nolt::StatusResult<void> push_search_chunk(const TextSearchChunkRow& chunk);
  nolt::StatusResult<nolt::QueryTextWindowResponse> finish_text_search();

 private:
  nolt::StatusResult<void> emit_search_line(int64_t step, const std::string& metric_name);

  std::string search_;  // lowercased
  uint64_t line_offset_;
  uint32_t limit_;
  uint64_t charged_ = 0;
  std::string pending_;
  std::optional<std::pair<std::string, int64_t>> origin_;
  std::vector<nolt::TextLine> lines_;
  uint64_t matches_ = 0;
  std::optional<int64_t> first_step_;
};

}  // namespace nolt_server::query
