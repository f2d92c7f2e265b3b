// Rich mutation heads: which publication of a versioned media point is the current one. One head
// per point identity keeps the newest mutation_version seen (writer epoch in the high 32 bits,
// sequence in the low 32, compared as unsigned 64-bit numbers) and the media key it names.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "nolt-server/src/pg/pool.h"

namespace nolt_server::pg {

struct RichPointKey {
  std::string project_id;
  std::string run_id;
  std::string metric_name;
  std::string tag;
  int64_t step = 0;
};

struct RichHeadOutcome {
  enum class Kind {
    Applied,           // the head is now this version and resource
    AlreadyApplied,    // the head already was this version with this resource
    Superseded,        // the head has a larger version: head_version
    ResourceConflict,  // the head has this version with another resource: head_resource_id
    EpochAhead,        // the version's epoch is beyond the run's: run_epoch (nothing written)
  };
  Kind kind;
  uint64_t head_version = 0;
  std::string head_resource_id;
  uint32_t run_epoch = 0;
};

// Holds one pooled connection for its transaction. Errors: a version whose epoch or sequence is
// 0 (refused before any connection is taken), a run without a row, an unreadable stored head, and
// every client error; none changes a head.
asio::awaitable<nolt::Result<RichHeadOutcome>> compare_and_set_rich_head(
    Pool& pool, const RichPointKey& point, const std::string& public_resource_id,
    uint64_t mutation_version);

// An unsigned 64-bit decimal: digits only, at most 18446744073709551615.
nolt::Result<uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace nolt_server::pg
