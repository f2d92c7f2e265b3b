/*
 * Tests the lineage state that lets a chart answer tell a later request what the client already
 * holds. Series ids and SipHash-1-3 are first compared with independently computed values, then
 * read_chart_lineage is run on keys taken from an earlier answer. That round trip goes through
 * first_answer_keys, which reads with no client state, writes the records into a response and
 * returns its frontier map; rekey and part_of take those keys apart so that a test can damage one
 * piece. The shared hash key and lineages fix the watermarks 100 and 200 and the reasons 0 and 1
 * that later expectations rely on.
 */
#include "nolt-server/src/query/lineage.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core/siphash.h"

namespace nolt_server::query {
namespace {

// Project, run and resolution are fixed, so requests differ by metric name alone. The hand-encoded
// T and S below depend on these exact values; changing one changes the expected ids.
nolt::ChartRequest chart(std::vector<std::string> metrics) {
  nolt::ChartRequest r;
  r.set_target_resolution(1000);
  for (const auto& m : metrics) {
    auto* ref = r.add_y_series();
    ref->set_project_id("proj");
    ref->set_run_id("run-1");
    ref->set_metric_name(m);
  }
  return r;
}

// Expected ids from hashlib, the inputs encoded by hand:
//   T = 20 e8 07 (target_resolution 1000); S = 0a 04 "proj" 12 05 "run-1" 1a 04 "loss"
//   id = urlsafe_b64encode(sha256(le64(len T) T le64(len S) S le64(k)).digest()[:16]) unpadded
TEST(LineageIds, MatchHashlib) {
  struct Case {
    std::string name;
    nolt::ChartRequest request;
    std::vector<std::string> ids;
  };
  auto tagged = chart({"loss"});
  // The empty tag still occupies an entry in the encoded series, so dropping it before hashing
  // would give another id.
  tagged.mutable_y_series(0)->add_tags("");
  tagged.mutable_y_series(0)->add_tags("a");
  auto presence = chart({"loss"});
  // mutable_smoothing() marks the submessage as set although nothing is in it, and step_min is set
  // to its zero value. Both must reach the hash, so the id differs from that of the plain chart.
  presence.mutable_smoothing();
  presence.set_step_min(0);
  auto bare = chart({"loss"});
  // Zero is the default of target_resolution, so T encodes to no bytes and the hash starts with a
  // length of 0.
  bare.set_target_resolution(0);
  auto foreign = chart({"loss"});
  // These two fields must stay out of T: the expected id equals the one of the plain chart.
  foreign.mutable_x_series()->set_metric_name("x");
  foreign.mutable_cache_state()->set_held_series(3);
  const Case cases[] = {
      {"one series", chart({"loss"}), {"ba35jHTSXEGe_cfmkkGnDw"}},
      {"a repeated series counts k",
       chart({"loss", "loss"}),
       {"ba35jHTSXEGe_cfmkkGnDw", "F4e--5mhL8P92On5mOvGAw"}},
      {"an empty smoothing and step_min 0 are present", presence, {"Ug8yUORXhEOzJQshgRodbw"}},
      {"tags, the empty one included", tagged, {"NLTdok8GVV_XvFJS0DthCw"}},
      {"no settings at all", bare, {"VPRNq4pzrnvYC3dz8sewzQ"}},
      {"x series and cache state are not settings", foreign, {"ba35jHTSXEGe_cfmkkGnDw"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineage_series_ids(c.request), c.ids) << c.name;
  }
}

// OpenSSL's SIPHASH with one compression and three finalisation rounds is SipHash-1-3.
TEST(LineageFingerprint, SipHashAgreesWithOpenSsl) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  // Written out low byte first, the two words give the key bytes 00, 01, 02 up to 0f. OpenSSL
  // takes the key as bytes while siphash13 takes two integers, so the loop below has to use
  // little-endian order.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  std::string input;
  // Lengths 0 to 69 cover the empty input, each remainder modulo the 8-byte block and inputs of up
  // to eight whole blocks.
  for (int len = 0; len < 70; ++len) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned c_rounds = 1, d_rounds = 3;
    // Asks for the 8-byte tag; the result has to fit the 64-bit value that siphash13 returns.
    size_t size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                           OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    ASSERT_EQ(
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(input.data()), input.size()), 1);
    unsigned char out[8];
    size_t out_len = 0;
    ASSERT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    std::uint64_t expected = 0;
    // The tag is little-endian, so folding starts at byte 7 and leaves out[0] in the lowest bits.
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[i];
    EXPECT_EQ(nolt::siphash13(k0, k1, input), expected) << "length " << len;
    // Grows the input by one byte after the comparison. The values run 1, 8, 15 and so on and wrap
    // past 255, so neighbouring bytes differ and a swapped byte order would show.
    input.push_back(static_cast<char>(len * 7 + 1));
  }
  EVP_MAC_free(mac);
}

const LineageKey kKey{1, 2};
// The reasons differ on purpose: when a series' digest fails, its reason picks the outcome, 0
// giving digest_miss and 1 digest_rewrite, so a test can tell which series was blamed.
const std::vector<caches::SeriesLineage> kLineages = {
    {.known = true, .generation = 7, .watermark = 100, .reason = 0},
    {.known = true, .generation = 8, .watermark = 200, .reason = 1},
};

// Returns the keys a client would send back after its first answer. Passing nullptr as the client
// state must give no_state, yet the records are still produced and can be written out.
FrontierMap first_answer_keys(const nolt::ChartRequest& request,
                              const std::vector<caches::SeriesLineage>& lineages = kLineages) {
  auto first = read_chart_lineage(request, lineages, nullptr, kKey);
  EXPECT_EQ(first.outcome, LineageOutcome::no_state);
  nolt::ChartResponse answer;
  write_chart_lineage(answer, first.records);
  return answer.frontiers();
}

// Replaces part `part` (0 id, 1 fingerprint, 2 position) of the key at `position`.
void rekey(FrontierMap& map, int position, int part, const std::string& text) {
  // Keys have the form prefix, id, fingerprint, position, with colons between the last three.
  // Erasing and inserting invalidates the iterator, so the function returns right after one
  // replacement.
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string key = it->first;
    if (!key.starts_with(kLineageKeyPrefix)) continue;
    std::vector<std::string> parts;
    std::string rest = key.substr(kLineageKeyPrefix.size());
    for (auto colon = rest.find(':'); colon != std::string::npos; colon = rest.find(':')) {
      parts.push_back(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
    parts.push_back(rest);
    if (parts[2] != std::to_string(position)) continue;
    // The text goes in unchecked, so "1:1" as a position yields a key of four parts.
    parts[part] = text;
    // The watermark is copied before the erase, so the damaged key keeps its value and the key
    // text is the sole difference.
    const std::int64_t value = it->second;
    map.erase(it);
    map[std::string(kLineageKeyPrefix) + parts[0] + ":" + parts[1] + ":" + parts[2]] = value;
    return;
  }
  FAIL() << "no key at position " << position;
}

// Reads one part of the key at a position, splitting at the first and last colon. It returns an
// empty string when the position has no key.
std::string part_of(const FrontierMap& map, int position, int part) {
  for (const auto& [key, value] : map) {
    if (!key.starts_with(kLineageKeyPrefix)) continue;
    std::string rest = key.substr(kLineageKeyPrefix.size());
    const auto a = rest.find(':'), b = rest.rfind(':');
    if (rest.substr(b + 1) != std::to_string(position)) continue;
    if (part == 0) return rest.substr(0, a);
    if (part == 1) return rest.substr(a + 1, b - a - 1);
    return rest.substr(b + 1);
  }
  return {};
}

TEST(LineageRead, ClientKeysGiveOutcomes) {
  const auto request = chart({"loss", "acc"});
  const FrontierMap base = first_answer_keys(request);
  using Edit = std::function<void(FrontierMap&)>;
  // The real id and fingerprint are the starting point for the damaged ones. An id has 22
  // characters; a fingerprint has 11, which carry 66 bits for a 64-bit hash, so the last
  // character's low 2 bits must be zero and a final "B" is refused.
  const std::string id0 = part_of(base, 0, 0), print0 = part_of(base, 0, 1);
  struct Case {
    std::string name;
    Edit edit;
    LineageOutcome outcome;
  };
  // One malformed key spoils the whole client state, giving LineageOutcome::state. A position may
  // have a plus sign or a leading zero, but "0001" is refused although its value is 1, and 128 is
  // out of range.
  const Case cases[] = {
      {"unchanged", [](FrontierMap&) {}, LineageOutcome::complete},
      {"version missing", [](FrontierMap& m) { m.erase(std::string(kLineageVersionKey)); },
       LineageOutcome::state},
      {"version 1", [](FrontierMap& m) { m[std::string(kLineageVersionKey)] = 1; },
       LineageOutcome::state},
      {"position +0", [](FrontierMap& m) { rekey(m, 0, 2, "+0"); }, LineageOutcome::complete},
      {"position 01", [](FrontierMap& m) { rekey(m, 1, 2, "01"); }, LineageOutcome::complete},
      {"position -1", [](FrontierMap& m) { rekey(m, 1, 2, "-1"); }, LineageOutcome::state},
      {"position +", [](FrontierMap& m) { rekey(m, 1, 2, "+"); }, LineageOutcome::state},
      {"position empty", [](FrontierMap& m) { rekey(m, 1, 2, ""); }, LineageOutcome::state},
      {"position 128", [](FrontierMap& m) { rekey(m, 1, 2, "128"); }, LineageOutcome::state},
      {"position 1000", [](FrontierMap& m) { rekey(m, 1, 2, "1000"); }, LineageOutcome::state},
      {"position 0001", [](FrontierMap& m) { rekey(m, 1, 2, "0001"); }, LineageOutcome::state},
      {"id one short", [&](FrontierMap& m) { rekey(m, 0, 0, id0.substr(1)); },
       LineageOutcome::state},
      {"id padded", [&](FrontierMap& m) { rekey(m, 0, 0, id0.substr(0, 20) + "=="); },
       LineageOutcome::state},
      {"id in the standard alphabet", [&](FrontierMap& m) { rekey(m, 0, 0, "+" + id0.substr(1)); },
       LineageOutcome::state},
      // 22 characters carry 132 bits: the last character's low 4 bits must be zero.
      {"id trailing bits", [&](FrontierMap& m) { rekey(m, 0, 0, id0.substr(0, 21) + "B"); },
       LineageOutcome::state},
      {"fingerprint trailing bits",
       [&](FrontierMap& m) { rekey(m, 0, 1, print0.substr(0, 10) + "B"); }, LineageOutcome::state},
      {"four parts", [](FrontierMap& m) { rekey(m, 1, 2, "1:1"); }, LineageOutcome::state},
      {"same position twice",
       [](FrontierMap& m) {
         // Twenty-two and eleven "A" characters decode to zero bits, so the key is well formed. It
         // is refused because position 0 is already taken by the real first series.
         m[std::string(kLineageKeyPrefix) + "AAAAAAAAAAAAAAAAAAAAAA:AAAAAAAAAAA:0"] = 5;
       },
       LineageOutcome::state},
      {"same id twice",
       [&](FrontierMap& m) { m[std::string(kLineageKeyPrefix) + id0 + ":AAAAAAAAAAA:9"] = 5; },
       LineageOutcome::state},
      {"other server keys are ignored", [](FrontierMap& m) { m[std::string("\0nolt:s:0", 9)] = 1; },
       LineageOutcome::complete},
      {"a foreign key of a valid form matches nothing",
       [](FrontierMap& m) {
         // Position 9 is free and the id is not in the request, so the key is passed over and both
         // real series still match.
         m[std::string(kLineageKeyPrefix) + "AAAAAAAAAAAAAAAAAAAAAA:AAAAAAAAAAA:9"] = 5;
       },
       LineageOutcome::complete},
      {"a watermark above the cache's",
       [](FrontierMap& m) {
         // Changes the second series alone: the client now claims 201 while the cache holds 200.
         // The failure takes that series' reason 1, hence digest_rewrite.
         for (auto& [k, v] : m)
           if (v == 200) v = 201;
       },
       LineageOutcome::digest_rewrite},
      {"a forged fingerprint", [&](FrontierMap& m) { rekey(m, 0, 1, "AAAAAAAAAAA"); },
       LineageOutcome::digest_miss},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's damage out of the next.
    FrontierMap map = base;
    c.edit(map);
    auto got = read_chart_lineage(request, kLineages, &map, kKey);
    EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.outcome)) << c.name;
    EXPECT_EQ(got.records.size(), 2u) << c.name << ": records come whatever the outcome";
    if (c.outcome == LineageOutcome::complete) {
      ASSERT_EQ(got.frontiers.size(), 2u) << c.name;
      EXPECT_TRUE(got.frontiers[0].present && got.frontiers[0].watermark == 100) << c.name;
      EXPECT_TRUE(got.frontiers[1].present && got.frontiers[1].watermark == 200) << c.name;
    } else {
      // Frontiers are handed out for a complete state alone; after any other outcome a caller must
      // not find partial ones.
      EXPECT_TRUE(got.frontiers.empty()) << c.name;
    }
  }
}

TEST(LineageRead, SeriesAndRequestChanges) {
  const auto request = chart({"loss", "acc"});
  const FrontierMap keys = first_answer_keys(request);

  auto swapped = chart({"acc", "loss"});
  // The lineages are swapped along with the series, so ids, generations and watermarks still agree
  // and the positions are the one mismatch.
  const std::vector<caches::SeriesLineage> swapped_lineages = {kLineages[1], kLineages[0]};
  EXPECT_EQ(read_chart_lineage(swapped, swapped_lineages, &keys, kKey).outcome,
            LineageOutcome::order);

  // Another hash key stands for a restarted server. Both fingerprints fail, and the first series'
  // reason 0 decides, giving digest_miss rather than digest_rewrite.
  auto restarted = read_chart_lineage(request, kLineages, &keys, LineageKey{3, 4});
  EXPECT_EQ(restarted.outcome, LineageOutcome::digest_miss) << "the first series' reason";

  auto unknown = kLineages;
  unknown[1].known = false;
  auto got = read_chart_lineage(request, unknown, &keys, kKey);
  EXPECT_EQ(got.outcome, LineageOutcome::digest_rewrite);
  EXPECT_EQ(got.records.size(), 1u) << "a series without known lineage gets no key";

  auto grown = kLineages;
  grown[0].watermark = 150;
  got = read_chart_lineage(request, grown, &keys, kKey);
  ASSERT_EQ(got.outcome, LineageOutcome::complete) << "a copy that only grew is trusted";
  EXPECT_EQ(got.frontiers[0].watermark, 100) << "the frontier is what the client holds";
  EXPECT_EQ(got.records[0].watermark, 150);

  auto regenerated = kLineages;
  // Generation 9 replaces 8 while the watermark stays at 200, so the fingerprint has to depend on
  // the generation.
  regenerated[1].generation = 9;
  EXPECT_EQ(read_chart_lineage(request, regenerated, &keys, kKey).outcome,
            LineageOutcome::digest_rewrite);

  auto coarser = request;
  // The resolution is part of the hashed settings, so both ids change. The old keys remain well
  // formed but match no series: the state is complete with nothing present.
  coarser.set_target_resolution(500);
  got = read_chart_lineage(coarser, kLineages, &keys, kKey);
  ASSERT_EQ(got.outcome, LineageOutcome::complete);
  EXPECT_FALSE(got.frontiers[0].present || got.frontiers[1].present);

  // Two equal series get different ids through the repeat count, so each finds its own key and the
  // second keeps its own watermark of 200.
  auto twice = chart({"loss", "loss"});
  const FrontierMap twice_keys = first_answer_keys(twice);
  got = read_chart_lineage(twice, kLineages, &twice_keys, kKey);
  ASSERT_EQ(got.outcome, LineageOutcome::complete);
  EXPECT_NE(got.records[0].id, got.records[1].id);
  EXPECT_EQ(got.frontiers[1].watermark, 200);

  auto with_x = request;
  // An x series turns lineage off for the request: valid keys are ignored, no records come back
  // and the response gets no frontier entries.
  with_x.mutable_x_series()->set_metric_name("x");
  got = read_chart_lineage(with_x, kLineages, &keys, kKey);
  EXPECT_EQ(got.outcome, LineageOutcome::no_state);
  EXPECT_TRUE(got.records.empty());
  nolt::ChartResponse answer;
  write_chart_lineage(answer, got.records);
  EXPECT_TRUE(answer.frontiers().empty());
}

}  // namespace
}  // namespace nolt_server::query
