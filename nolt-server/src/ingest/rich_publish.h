// PublishRichMutation: one media point. Without a mutation_version it is an ordinary media point
// inserted into vadr2.metrics through the awaited numeric insert. With one, the publication takes
// a flush permit (while NOLT_CAP_UNARY_FLUSHES is on, without a time limit), then the run lock,
// the lifecycle check, the submission gate and the compare-and-set of the point's head in
// PostgreSQL under one 5 s deadline; only a publication that is the head is written to
// vadr2.rich_metrics. The head moves before the insert, so a retry after a failed insert finds
// AlreadyApplied and writes the row again. Runs in the caller's task; nothing is spawned.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/status.h"
#include "nolt-server/src/ingest/flush_admission.h"
#include "proto/nolt.pb.h"

namespace nolt_server::ingest {

asio::awaitable<nolt::StatusResult<nolt::PublishRichMutationResponse>> publish_rich_mutation(
    const FlushAdmission& admission, nolt::PublishRichMutationRequest request);

}  // namespace nolt_server::ingest
