/*
 * Answers a text window request in one of two ways, chosen by whether a search string is given.
 * Without one, index_window takes sizes and line starts from the cached index, refuses an
 * oversized window before reading text, fetches the range of chunks, pairs them with their records
 * and cuts them into lines. With one, search_window feeds rows one at a time to TextSearchWindow,
 * which carries an unfinished line from chunk to chunk until finish_text_search closes it. Both
 * paths depend on the statements' (step, metric_name, tag) order and measure payload with the same
 * saturating arithmetic. The caller's read guards stay held until either path has its answer.
 */
#include "nolt-server/src/query/text_window.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "nolt-server/src/clickhouse/fetch.h"
#include "nolt-server/src/clickhouse/literal.h"
#include "nolt-server/src/clickhouse/reads.h"
#include "nolt-server/src/clickhouse/rows.h"
#include "nolt-server/src/query/lowercase.h"
#include "nolt-server/src/query/run_read.h"
#include "nolt-server/src/validation.h"

namespace nolt_server::query {

using nolt::Status;
using nolt::StatusCode;
using nolt::StatusResult;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Sticks at the maximum instead of wrapping, so a huge operand still reads as over budget:
// sat_add(kMaxU64, 5) is kMaxU64, where plain addition would give 4 and pass.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

Status over_budget() {
  return Status::format(StatusCode::resource_exhausted,
                        "text window exceeds the {} MiB payload limit", kTextWindowBudget >> 20);
}
Status text_window_failed(const nolt::Error& e) {
  return Status::format(StatusCode::internal, "query_text_window failed: {}", e.to_string());
}

// Charges `bytes` to a running total; false once the total would pass the budget.
bool charge(uint64_t& total, uint64_t bytes) {
  // The total is updated even when the answer is false, so a caller must stop at the first
  // refusal. A total of exactly 8388608 still passes.
  total = sat_add(total, bytes);
  return total <= kTextWindowBudget;
}

// CR LF is replaced before lone CR; the other way round, one CR LF would become two line feeds and
// shift later line numbers. "a\r\nb\rc" becomes "a\nb\nc". The braces take the name placeholders,
// and the question marks are bound in textual order: project, run, names, first position, last
// position.
constexpr std::string_view kChunkStatement =
    "SELECT step, metric_name, tag,\n"
    "replaceAll(replaceAll(assumeNotNull(text_data),\n"
    "'\\r\\n', '\\n'),\n"
    "'\\r', '\\n') AS text\n"
    "FROM vadr2.metrics FINAL\n"
    "PREWHERE project_id = ? AND run_id = ?\n"
    "AND metric_name IN ({})\n"
    "AND tuple(step, metric_name, tag) >= tuple(?, ?, ?)\n"
    "AND tuple(step, metric_name, tag) <= tuple(?, ?, ?)\n"
    "WHERE text_data IS NOT NULL\n"
    "ORDER BY step, metric_name, tag";

// Tag is not selected but still orders the rows, because points that share a step and metric must
// join in the same order as in the indexed text.
constexpr std::string_view kSearchStatement =
    "SELECT step, metric_name,\n"
    "replaceAll(replaceAll(assumeNotNull(text_data),\n"
    "'\\r\\n', '\\n'),\n"
    "'\\r', '\\n') AS text\n"
    "FROM vadr2.metrics FINAL\n"
    "WHERE project_id = ? AND run_id = ?\n"
    "AND metric_name IN ({})\n"
    "AND text_data IS NOT NULL\n"
    "ORDER BY step, metric_name, tag";

// The order here is the order of the leading question marks in both statements;
// text_chunk_statement appends its range bounds after these.
std::vector<clickhouse::Value> run_and_names(std::string_view project_id, std::string_view run_id,
                                             std::span<const std::string> names) {
  std::vector<clickhouse::Value> values{std::string(project_id), std::string(run_id)};
  for (const auto& n : names) values.emplace_back(n);
  return values;
}

// Returns a tuple of references, so it is only good while the row lives. It works for records and
// chunks alike, and compares step first, then metric name, then tag, as the merge in
// match_window_chunks requires.
template <typename Row>
auto identity(const Row& r) {
  return std::tie(r.step, r.metric_name, r.tag);
}

// The chunk still is the text the record describes.
bool agrees(const caches::TextIndexRecord& record, const TextChunkDataRow& chunk) {
  // These three properties are what line positions depend on: length, number of feeds, and whether
  // the last line is closed. A point rewritten from "ab\n" to "cd\n" still agrees, and its new
  // text is returned under the same line number.
  auto feeds = static_cast<uint64_t>(std::count(chunk.text.begin(), chunk.text.end(), '\n'));
  bool ends = !chunk.text.empty() && chunk.text.back() == '\n';
  return chunk.text.size() == record.normalized_bytes && feeds == record.separator_count &&
         ends == record.ends_with_newline;
}

nolt::TextLine text_line(int64_t step, const std::string& metric_name, uint64_t index,
                         std::string text) {
  nolt::TextLine line;
  line.set_step(step);
  line.set_metric_name(metric_name);
  line.set_line_index(index);
  line.set_text(std::move(text));
  return line;
}

boost::asio::awaitable<StatusResult<nolt::QueryTextWindowResponse>> index_window(
    const QueryStores& stores, const nolt::QueryTextWindowRequest& request,
    std::vector<std::string> names, uint32_t limit) {
  caches::TextIndexKey key{request.project_id(), request.run_id(), std::move(names)};
  auto loaded = co_await load_text_index(*stores.store, key);
  if (!loaded) co_return std::unexpected(text_window_failed(loaded.error()));
  const caches::TextIndex& index = **loaded;
  nolt::QueryTextWindowResponse answer;
  // Set before the window is looked up, so an offset past the end still reports the size of the
  // text along with no lines.
  answer.set_total_lines(index.total_lines);
  answer.set_first_step(index.first_step);
  auto records = caches::text_index_window(index, request.line_offset(), limit);
  if (records.empty()) co_return answer;

  // The first charge uses the sizes recorded in the index, which refuses a window before any text
  // is transferred. The rows are charged again as they arrive, because a point may have grown
  // since it was indexed.
  uint64_t expected = 0;
  for (const auto& r : records) {
    if (!charge(expected, sat_add(sat_add(r.normalized_bytes, r.metric_name.size()),
                                  r.tag.size() + sizeof(TextChunkDataRow)))) {
      co_return std::unexpected(over_budget());
    }
  }
  // The bounds cover everything between the first and last record, so points that the index does
  // not know can come back too; match_window_chunks passes over them.
  auto sql = text_chunk_statement(key, records.front(), records.back());
  if (!sql) co_return std::unexpected(text_window_failed(sql.error()));
  auto cursor =
      co_await clickhouse::open_cursor<TextChunkDataRow>(text_reader(stores.store->client), *sql);
  if (!cursor) co_return std::unexpected(text_window_failed(cursor.error()));
  std::vector<TextChunkDataRow> chunks;
  uint64_t read = 0;
  for (;;) {
    auto row = co_await cursor->next();
    if (!row) co_return std::unexpected(text_window_failed(row.error()));
    if (!*row) break;
    const TextChunkDataRow& c = **row;
    if (!charge(read, sat_add(c.metric_name.size() + c.tag.size() + sizeof(TextChunkDataRow),
                              c.text.size()))) {
      co_return std::unexpected(over_budget());
    }
    chunks.push_back(std::move(**row));
  }
  // The matched window points into the chunks vector, which must stay unchanged until the lines
  // are assembled.
  MatchedWindow matched = match_window_chunks(records, chunks);
  auto lines =
      NOLT_CO_TRY(assemble_window_lines(matched, index.total_lines, request.line_offset(), limit));
  for (auto& l : lines) *answer.add_lines() = std::move(l);
  co_return answer;
}

boost::asio::awaitable<StatusResult<nolt::QueryTextWindowResponse>> search_window(
    const QueryStores& stores, const nolt::QueryTextWindowRequest& request,
    const std::vector<std::string>& names, uint32_t limit) {
  auto sql = text_search_statement(request.project_id(), request.run_id(), names);
  if (!sql) co_return std::unexpected(text_window_failed(sql.error()));
  auto cursor =
      co_await clickhouse::open_cursor<TextSearchChunkRow>(text_reader(stores.store->client), *sql);
  if (!cursor) co_return std::unexpected(text_window_failed(cursor.error()));
  TextSearchWindow window(request.search(), request.line_offset(), limit);
  // Reads to the end even when the page is already full, because total_lines in the answer is the
  // count of all matching lines.
  for (;;) {
    auto row = co_await cursor->next();
    if (!row) co_return std::unexpected(text_window_failed(row.error()));
    if (!*row) break;
    NOLT_CO_TRY(window.push_search_chunk(**row));
  }
  co_return window.finish_text_search();
}

}  // namespace

clickhouse::Client text_reader(const clickhouse::Client& client) {
  return client.with_setting("max_query_size", "16777216");
}

nolt::Result<std::string> text_chunk_statement(const caches::TextIndexKey& key,
                                               const caches::TextIndexRecord& first,
                                               const caches::TextIndexRecord& last) {
  auto values = run_and_names(key.project_id, key.run_id, key.metric_names);
  // Binds step, name and tag of the first record, then of the last, filling the lower and then the
  // upper tuple. With a single record both bounds are the same and select just that point.
  for (const caches::TextIndexRecord* r : {&first, &last}) {
    values.emplace_back(r->step);
    values.emplace_back(r->metric_name);
    values.emplace_back(r->tag);
  }
  return clickhouse::bind(
      fmt::format(kChunkStatement, clickhouse::placeholder_list(key.metric_names.size())), values);
}

nolt::Result<std::string> text_search_statement(std::string_view project_id,
                                                std::string_view run_id,
                                                std::span<const std::string> names) {
  return clickhouse::bind(fmt::format(kSearchStatement, clickhouse::placeholder_list(names.size())),
                          run_and_names(project_id, run_id, names));
}

nolt::Result<TextChunkDataRow> TextChunkDataRow::decode(clickhouse::RowBinaryReader& r) {
  TextChunkDataRow row;
  // The columns are read by position, so this order must follow the select list of
  // kChunkStatement.
  NOLT_TRY(clickhouse::read_columns(r, row.step, row.metric_name, row.tag, row.text));
  return row;
}

nolt::Result<TextSearchChunkRow> TextSearchChunkRow::decode(clickhouse::RowBinaryReader& r) {
  TextSearchChunkRow row;
  NOLT_TRY(clickhouse::read_columns(r, row.step, row.metric_name, row.text));
  return row;
}

boost::asio::awaitable<nolt::Result<caches::TextIndexPtr>> load_text_index(
    const clickhouse::ClickHouseStore& store, const caches::TextIndexKey& key) {
  caches::TextIndexCache& cache = *store.text_index_cache;
  caches::SeriesCache& writes = *store.series_cache;
  auto found = cache.lookup_text_index(key, writes.last_run_write(key.run_id));
  if (found.kind == caches::TextIndexLookup::Kind::fresh) co_return found.index;

  caches::TextRefreshLocks::Handle handle = store.text_refresh_locks->acquire(key);
  // Waiting here lets one caller refresh a key while others queue. The lookup is repeated once the
  // lock is held, since the previous holder may have stored a fresh index in the meantime; without
  // it each waiter would query again.
  caches::TextRefreshLocks::Guard guard = co_await handle.lock();
  found = cache.lookup_text_index(key, writes.last_run_write(key.run_id));
  if (found.kind == caches::TextIndexLookup::Kind::fresh) co_return found.index;
  clickhouse::Client reader = text_reader(store.client);
  // A stale entry needs only the rows from since_ms on. The generation seen at lookup goes along
  // with them, and when extend_text_index returns no index, control falls through to the full read
  // below.
  if (found.kind == caches::TextIndexLookup::Kind::stale) {
    auto queried_at = cache.clock().now();
    NOLT_CO_LET(rows, clickhouse::query_text_index(reader, key.project_id, key.run_id,
                                                   key.metric_names, found.since_ms));
    auto index = cache.extend_text_index(key, std::move(rows.rows), queried_at, found.generation);
    if (index) co_return index;
  }
  // The time is taken before the query starts, so the recorded moment is never later than the data
  // it describes. A failed query returns before the store call.
  auto queried_at = cache.clock().now();
  NOLT_CO_LET(rows, clickhouse::query_text_index(reader, key.project_id, key.run_id,
                                                 key.metric_names, std::nullopt));
  co_return cache.store_text_index(key, std::move(rows.rows), rows.max_inserted_ms, queried_at);
}

// A single forward merge over two sorted lists. With records A, B, C and chunks A, C, where B is
// not empty, A matches without a gap, B is skipped and C is marked with one.
MatchedWindow match_window_chunks(std::span<const caches::TextIndexRecord> records,
                                  std::span<const TextChunkDataRow> chunks) {
  MatchedWindow out;
  size_t r = 0;
  bool gap = false;
  for (const auto& chunk : chunks) {
    while (r < records.size() && identity(records[r]) < identity(chunk)) {
      // A missing point that was empty adds no characters to any line, so it does not count as a
      // gap.
      gap = gap || records[r].non_empty;
      ++r;
    }
    // A chunk without a record is ignored and the record position stays, so the next chunk is
    // compared with the same record.
    if (r == records.size() || identity(records[r]) != identity(chunk)) continue;
    if (agrees(records[r], chunk)) {
      out.chunks.push_back({&chunk, records[r].line_start, gap});
      gap = false;
    } else {
      gap = true;
    }
    ++r;
  }
  // Covers what follows the last match: a gap not yet handed to a chunk, or a remaining record
  // with text.
  out.tail_incomplete = gap || std::any_of(records.begin() + r, records.end(),
                                           [](const auto& rec) { return rec.non_empty; });
  return out;
}

StatusResult<std::vector<nolt::TextLine>> assemble_window_lines(const MatchedWindow& window,
                                                                uint64_t total_lines,
                                                                uint64_t line_offset,
                                                                uint32_t limit) {
  std::vector<nolt::TextLine> lines;
  if (window.chunks.empty()) return lines;
  uint64_t end = std::min(total_lines, sat_add(line_offset, limit));
  uint64_t line = window.chunks.front().line_start;
  uint64_t charged = 0;
  std::string pending;
  const TextChunkDataRow* origin = nullptr;
  auto emit = [&](const TextChunkDataRow& from) {
    if (!charge(charged, pending.size() + from.metric_name.size() + sizeof(nolt::TextLine))) {
      return false;
    }
    lines.push_back(text_line(from.step, from.metric_name, line, std::move(pending)));
    return true;
  };
  bool stopped = false;
  for (const MatchedChunk& m : window.chunks) {
    // Text left from before a gap has lost its continuation, so it is dropped and counting resumes
    // at the chunk's own start.
    if (m.gap || m.line_start != line) {
      pending.clear();
      line = m.line_start;
    }
    if (line >= end) break;
    const std::string& text = m.chunk->text;
    // Remembers the last chunk with text, which supplies step and metric for a final line without
    // a line feed. Other lines take theirs from the chunk holding their feed.
    if (!text.empty()) origin = m.chunk;
    for (size_t pos = 0; pos < text.size();) {
      size_t feed = text.find('\n', pos);
      if (feed == std::string::npos) {
        pending.append(text, pos);
        break;
      }
      pending.append(text, pos, feed - pos);
      if (line >= line_offset && line < end && !emit(*m.chunk))
        return std::unexpected(over_budget());
      // Needed in both cases: a skipped line is still in the buffer, and an emitted one was moved
      // out, which leaves the string in an unspecified state.
      pending.clear();
      ++line;
      if (line >= end || lines.size() >= limit) {
        stopped = true;
        break;
      }
      pos = feed + 1;
    }
    if (stopped) break;
  }
  // An unterminated rest is a line only if it is the very last of the text. Otherwise it is a
  // fragment whose end lies elsewhere, and with an incomplete tail its continuation may be
  // missing.
  if (origin && !pending.empty() && line >= line_offset && line < end && line + 1 == total_lines &&
      !window.tail_incomplete && lines.size() < limit && !emit(*origin)) {
    return std::unexpected(over_budget());
  }
  return lines;
}

TextSearchWindow::TextSearchWindow(std::string_view search, uint64_t line_offset, uint32_t limit)
    : search_(lowercase_utf8(search)), line_offset_(line_offset), limit_(limit) {}

StatusResult<void> TextSearchWindow::push_search_chunk(const TextSearchChunkRow& chunk) {
  // Taken from the first row whether or not anything in it matches, so it describes the text
  // rather than the hits.
  if (!first_step_) first_step_ = chunk.step;
  if (!chunk.text.empty()) origin_.emplace(chunk.metric_name, chunk.step);
  const std::string& text = chunk.text;
  for (size_t pos = 0; pos < text.size();) {
    size_t feed = text.find('\n', pos);
    size_t piece = (feed == std::string::npos ? text.size() : feed) - pos;
    // The unfinished line is measured together with the lines already kept, before it is appended,
    // so a long line that never matches is bounded as well.
    if (sat_add(charged_, pending_.size() + piece) > kTextWindowBudget) {
      return std::unexpected(over_budget());
    }
    pending_.append(text, pos, piece);
    if (feed == std::string::npos) break;
    auto emitted = emit_search_line(chunk.step, chunk.metric_name);
    if (!emitted) return emitted;
    pos = feed + 1;
  }
  return {};
}

StatusResult<void> TextSearchWindow::emit_search_line(int64_t step,
                                                      const std::string& metric_name) {
  bool match = lowercase_utf8(pending_).find(search_) != std::string::npos;
  if (match) {
    // Numbers count matches, not text lines. With offset 2 and limit 3, matches 0 and 1 are only
    // counted, 2 to 4 are kept, and later ones again only raise the total.
    uint64_t index = matches_;
    if (matches_ != kMaxU64) ++matches_;
    if (index >= line_offset_ && lines_.size() < limit_) {
      if (!charge(charged_, pending_.size() + metric_name.size() + sizeof(nolt::TextLine))) {
        return std::unexpected(over_budget());
      }
      lines_.push_back(text_line(step, metric_name, index, std::move(pending_)));
    }
  }
  pending_.clear();
  return {};
}

StatusResult<nolt::QueryTextWindowResponse> TextSearchWindow::finish_text_search() {
  // Text that ends without a line feed still forms a last line, which must be tested before the
  // totals are written.
  if (!pending_.empty() && origin_) {
    NOLT_TRY(emit_search_line(origin_->second, origin_->first));
  }
  nolt::QueryTextWindowResponse answer;
  for (auto& l : lines_) *answer.add_lines() = std::move(l);
  answer.set_total_lines(matches_);
  answer.set_first_step(first_step_.value_or(0));
  return answer;
}

boost::asio::awaitable<StatusResult<nolt::QueryTextWindowResponse>> read_text_window(
    const QueryStores& stores, nolt::QueryTextWindowRequest request) {
  NOLT_CO_TRY(validate_run_key(request.project_id(), request.run_id()));
  std::vector<std::string> given(request.metric_names().begin(), request.metric_names().end());
  auto names = NOLT_CO_TRY(validate_text_window_metrics(std::move(given)));
  if (request.search().size() > kMaxTextSearchBytes) {
    Status too_long = Status::format(StatusCode::invalid_argument,
                                     "text search is limited to {} bytes", kMaxTextSearchBytes);
    co_return std::unexpected(std::move(too_long));
  }
  std::vector<RunKey> runs{RunKey{request.project_id(), request.run_id()}};
  auto pool = NOLT_CO_TRY(request_pool(stores));
  // The guards are locals of this coroutine, and both paths are awaited before it returns, so they
  // cover the whole read. An empty name list is answered only after this step, so a failure to
  // open the run is still reported.
  NOLT_CO_LET(guards, open_run_read(*stores.locks, *pool, std::move(runs)));
  // A limit of 0 becomes 1 and one of 5000 becomes 2000, so the code below can rely on at least
  // one line.
  uint32_t limit = std::clamp<uint32_t>(request.line_limit(), 1, kMaxTextWindowLines);
  if (names.empty()) co_return nolt::QueryTextWindowResponse{};
  if (!request.search().empty()) co_return co_await search_window(stores, request, names, limit);
  co_return co_await index_window(stores, request, std::move(names), limit);
}

}  // namespace nolt_server::query
