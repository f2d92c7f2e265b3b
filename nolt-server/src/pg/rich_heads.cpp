#include "nolt-server/src/pg/rich_heads.h"

#include <charconv>

#include "common/core/error.h"

namespace nolt_server::pg {

using nolt::Error;
using nolt::Result;

namespace {

constexpr std::string_view kRunEpoch = R"(SELECT rich_writer_epoch FROM runs
WHERE project_id = $1 AND run_id = $2)";
constexpr std::string_view kUpsertHead = R"(INSERT INTO rich_mutation_heads (
project_id, run_id, metric_name, tag, step,
mutation_version, public_resource_id
) VALUES ($1, $2, $3, $4, $5, $6::NUMERIC, $7)
ON CONFLICT (project_id, run_id, metric_name, tag, step)
DO UPDATE SET
mutation_version = EXCLUDED.mutation_version,
public_resource_id = EXCLUDED.public_resource_id
WHERE rich_mutation_heads.mutation_version < EXCLUDED.mutation_version
RETURNING mutation_version::TEXT, public_resource_id)";
constexpr std::string_view kLockHead = R"(SELECT mutation_version::TEXT, public_resource_id
FROM rich_mutation_heads
WHERE project_id = $1 AND run_id = $2 AND metric_name = $3
AND tag = $4 AND step = $5
FOR UPDATE)";

Params point_params(const RichPointKey& p) {
  return Params::of(p.project_id, p.run_id, p.metric_name, p.tag, p.step);
}

}  // namespace

Result<uint64_t> parse_u64_decimal(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error(fmt::format("invalid unsigned 64-bit decimal \"{}\"", text),
                                 nolt::ErrorKind::invalid_data));
  }
  return v;
}

asio::awaitable<Result<RichHeadOutcome>> compare_and_set_rich_head(
    Pool& pool, const RichPointKey& point, const std::string& public_resource_id,
    uint64_t mutation_version) {
  const uint64_t epoch = mutation_version >> 32;
  const uint64_t sequence = mutation_version & 0xffffffffu;
  if (epoch == 0 || sequence == 0) {
    co_return std::unexpected(
        Error("mutation version must contain nonzero epoch and sequence fields"));
  }
  const std::string version_text = std::to_string(mutation_version);

  NOLT_CO_LET(tx, pool.begin());
  NOLT_CO_LET(runs, tx.query(kRunEpoch, Params::of(point.project_id, point.run_id)));
  auto run = NOLT_CO_TRY(runs.one());
  auto run_epoch = NOLT_CO_TRY(run.get<int64_t>(0));
  if (epoch > static_cast<uint64_t>(run_epoch)) {
    NOLT_CO_CHECK(tx.rollback());
    co_return RichHeadOutcome{
        RichHeadOutcome::Kind::EpochAhead, 0, {}, static_cast<uint32_t>(run_epoch)};
  }

  NOLT_CO_LET(upserted,
              tx.query(kUpsertHead, point_params(point).add(version_text).add(public_resource_id)));
  if (!upserted.empty()) {
    NOLT_CO_CHECK(tx.commit());
    co_return RichHeadOutcome{RichHeadOutcome::Kind::Applied, mutation_version, public_resource_id};
  }

  NOLT_CO_LET(locked, tx.query(kLockHead, point_params(point)));
  auto head = NOLT_CO_TRY(locked.one());
  auto head_text = NOLT_CO_TRY(head.get<std::string>(0));
  auto head_version = NOLT_CO_TRY(parse_u64_decimal(head_text));
  auto head_resource = NOLT_CO_TRY(head.get<std::string>(1));

  RichHeadOutcome outcome{RichHeadOutcome::Kind::Superseded, head_version, head_resource};
  if (head_version <= mutation_version) {
    outcome.kind = head_resource == public_resource_id ? RichHeadOutcome::Kind::AlreadyApplied
                                                       : RichHeadOutcome::Kind::ResourceConflict;
  }
  NOLT_CO_CHECK(tx.commit());
  co_return outcome;
}

}  // namespace nolt_server::pg
