/*
 * Lets a client show which points of each series it already holds. write_chart_lineage puts one
 * key per known series into the answer, made of an id, a keyed fingerprint and a position, with
 * the watermark as its value. When the client sends them back, read_chart_lineage recomputes ids
 * and fingerprints from the request and the cached lineages and reports the first disagreement.
 * The same pass makes the records for the next answer, so a client whose state was refused still
 * gets fresh keys.
 */
#include "nolt-server/src/query/lineage.h"

#include <openssl/sha.h>

#include <array>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "common/core/siphash.h"
#include "common/grpc/base64.h"

namespace nolt_server::query {

namespace {

// The lengths of unpadded base64url text: 16 bytes need 22 characters and 8 bytes need 11.
constexpr std::size_t kIdChars = 22;
constexpr std::size_t kFingerprintChars = 11;
constexpr std::uint32_t kMaxPosition = 127;

// Fixed width with the low byte first, so the hashed input does not depend on the machine's byte
// order.
void append_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string encode_id(std::span<const std::uint8_t> bytes) {
  return nolt::grpc::base64url_encode(bytes);
}

// Low byte first as well; parse_client_keys undoes it by reading from byte 7 down to byte 0.
std::string fingerprint_text(std::uint64_t fingerprint) {
  std::array<std::uint8_t, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(fingerprint >> (8 * i));
  return nolt::grpc::base64url_encode(bytes);
}

// The chart settings every id depends on: a fresh request holding only them, so that the
// presence of an empty smoothing or of step_min = 0 is kept.
std::string chart_settings_bytes(const nolt::ChartRequest& request) {
  // A request field that changes the plotted points has to be copied here too. Otherwise the ids
  // would still match after it changed, and old points would be taken as held.
  nolt::ChartRequest settings;
  if (request.has_smoothing()) *settings.mutable_smoothing() = request.smoothing();
  if (request.has_step_min()) settings.set_step_min(request.step_min());
  if (request.has_step_max()) settings.set_step_max(request.step_max());
  settings.set_target_resolution(request.target_resolution());
  settings.set_use_timestamp_axis(request.use_timestamp_axis());
  settings.set_relative_time(request.relative_time());
  settings.set_log_buckets(request.log_buckets());
  return settings.SerializeAsString();
}

struct ClientKey {
  std::int64_t watermark = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t position = 0;
};

// Accepts one to three characters with an optional leading plus and a value up to 127: "+12" gives
// 12, while "+" and "128" give nothing. The length limit also keeps the sum from overflowing.
std::optional<std::uint32_t> parse_position(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > kMaxPosition) return std::nullopt;
  return value;
}

// The client's series keys by id, or nothing when any key is malformed or repeats an id or a
// position, or the version key is wrong.
std::optional<std::unordered_map<std::string, ClientKey>> parse_client_keys(
    const FrontierMap& frontiers) {
  auto version = frontiers.find(std::string(kLineageVersionKey));
  if (version == frontiers.end() || version->second != kLineageVersion) return std::nullopt;
  std::unordered_map<std::string, ClientKey> keys;
  std::unordered_set<std::uint32_t> positions;
  for (const auto& [key, value] : frontiers) {
    std::string_view rest(key);
    // The map carries the smoothing frontiers too, so a key without this prefix is skipped and not
    // treated as malformed.
    if (!rest.starts_with(kLineageKeyPrefix)) continue;
    rest.remove_prefix(kLineageKeyPrefix.size());
    const auto first = rest.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = rest.find(':', first + 1);
    // Exactly two colons are allowed, which split the rest into id, fingerprint and position.
    if (second == std::string_view::npos || rest.find(':', second + 1) != std::string_view::npos)
      return std::nullopt;
    const std::string_view id = rest.substr(0, first);
    const std::string_view print = rest.substr(first + 1, second - first - 1);
    const auto position = parse_position(rest.substr(second + 1));
    if (id.size() != kIdChars || print.size() != kFingerprintChars || !position) {
      return std::nullopt;
    }
    const auto id_bytes = nolt::grpc::base64url_decode(id);
    const auto print_bytes = nolt::grpc::base64url_decode(print);
    if (!id_bytes || id_bytes->size() != 16 || !print_bytes || print_bytes->size() != 8) {
      return std::nullopt;
    }
    std::uint64_t fingerprint = 0;
    for (int i = 7; i >= 0; --i) {
      fingerprint = (fingerprint << 8) | static_cast<std::uint8_t>((*print_bytes)[i]);
    }
    if (!positions.insert(*position).second) return std::nullopt;
    // Valid base64url texts of one length are canonical, so the text stands for the bytes.
    if (!keys.emplace(std::string(id), ClientKey{value, fingerprint, *position}).second) {
      return std::nullopt;
    }
  }
  return keys;
}

}  // namespace

const LineageKey& process_lineage_key() {
  // Drawn once, on first use, and kept for the life of the process. After a restart the earlier
  // fingerprints no longer match, and those clients get full answers.
  static const LineageKey key = [] {
    std::random_device rd;
    auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
    return LineageKey{word(), word()};
  }();
  return key;
}

std::vector<std::string> lineage_series_ids(const nolt::ChartRequest& request) {
  const std::string settings = chart_settings_bytes(request);
  std::unordered_map<std::string, std::uint64_t> seen;
  std::vector<std::string> ids;
  ids.reserve(request.y_series_size());
  for (const auto& ref : request.y_series()) {
    std::string series = ref.SerializeAsString();
    // Counts the equal series before this one, so a metric requested twice gets two ids, hashed
    // with 0 and 1. Without it the answer would repeat an id, which parse_client_keys refuses.
    const std::uint64_t k = seen[series]++;
    std::string input;
    input.reserve(settings.size() + series.size() + 24);
    // The length prefixes fix where each part ends; otherwise "ab" with "c" would hash like "a"
    // with "bc". The three integers are the 24 extra bytes reserved above.
    append_u64(input, settings.size());
    input += settings;
    append_u64(input, series.size());
    input += series;
    append_u64(input, k);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    ids.push_back(encode_id(std::span(digest).first(16)));
  }
  return ids;
}

std::uint64_t lineage_fingerprint(const LineageKey& key, std::uint64_t generation,
                                  std::string_view id, std::int64_t watermark,
                                  std::uint64_t position) {
  // The order and width of these updates are part of the format: read_chart_lineage must repeat
  // them exactly to recognise a fingerprint from an earlier answer. The 0xFF byte marks the end of
  // the id, the only part of variable length.
  nolt::SipHash13 h(key.k0, key.k1);
  h.update_u64(generation);
  h.update(id);
  h.update_u8(0xFF);
  h.update_u64(static_cast<std::uint64_t>(watermark));
  h.update_u64(position);
  return h.finish();
}

LineageReading read_chart_lineage(const nolt::ChartRequest& request,
                                  std::span<const caches::SeriesLineage> lineages,
                                  const FrontierMap* frontiers, const LineageKey& key) {
  LineageReading out;
  // Neither frontiers nor records come from a chart with an x series, so its answer carries no
  // lineage keys.
  if (request.has_x_series()) return out;
  std::unordered_map<std::string, ClientKey> client;
  if (frontiers) {
    auto parsed = parse_client_keys(*frontiers);
    out.outcome = parsed ? LineageOutcome::complete : LineageOutcome::state;
    if (parsed) client = std::move(*parsed);
  }
  const auto ids = lineage_series_ids(request);
  const std::size_t n = std::min(ids.size(), lineages.size());
  out.frontiers.resize(n);
  std::optional<std::uint32_t> latest_match;
  for (std::size_t j = 0; j < n; ++j) {
    const caches::SeriesLineage& lineage = lineages[j];
    if (auto it = client.find(ids[j]); it != client.end()) {
      const ClientKey& held = it->second;
      // Matched series must keep their relative order, though new ones may stand between them. If
      // the client holds A at 0 and B at 1 and now asks for B, then A, the 0 after the 1 gives
      // `order`.
      if (out.outcome == LineageOutcome::complete && latest_match && *latest_match >= held.position)
        out.outcome = LineageOutcome::order;
      // The fingerprint is recomputed with the client's watermark and position but the cache's
      // current generation, so it matches only if the client's values are unaltered and the
      // generation is the same. Both tests run only while the outcome is complete, which keeps the
      // first failure.
      if (out.outcome == LineageOutcome::complete &&
          (!lineage.known || lineage.watermark < held.watermark ||
           lineage_fingerprint(key, lineage.generation, ids[j], held.watermark, held.position) !=
               held.fingerprint)) {
        out.outcome = static_cast<LineageOutcome>(lineage.reason);
      }
      out.frontiers[j] = {.present = true, .watermark = held.watermark};
      latest_match = held.position;
    }
    // The new record uses the current watermark and the position in this request, whatever became
    // of the client's old key. A series without a known lineage gets none.
    if (lineage.known) {
      out.records.push_back(
          {ids[j], lineage.watermark,
           lineage_fingerprint(key, lineage.generation, ids[j], lineage.watermark, j),
           static_cast<std::uint32_t>(j)});
    }
  }
  // Some entries may have been filled before a later series failed. They are dropped, so callers
  // see frontiers only with a complete outcome.
  if (out.outcome != LineageOutcome::complete) out.frontiers.clear();
  return out;
}

void write_chart_lineage(nolt::ChartResponse& answer, std::span<const LineageRecord> records) {
  // Without records the version key is left out too, so no lineage state is announced that has no
  // series behind it.
  if (records.empty()) return;
  auto& map = *answer.mutable_frontiers();
  map[std::string(kLineageVersionKey)] = kLineageVersion;
  for (const auto& r : records) {
    std::string key(kLineageKeyPrefix);
    key += r.id;
    key += ':';
    key += fingerprint_text(r.fingerprint);
    key += ':';
    key += std::to_string(r.position);
    map[std::move(key)] = r.watermark;
  }
}

}  // namespace nolt_server::query
