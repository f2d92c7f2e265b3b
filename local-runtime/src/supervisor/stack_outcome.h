// How a supervisor's stack ends in runtime.json: an orderly stop publishes the stopped state
// only while the manifest still records this generation; a failure stops what runs and records
// why, keeping the launch and stack records when the components could not all be stopped, so
// that the next launch checks those processes before it starts over.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/core/error.h"
#include "local-runtime/src/supervisor/stack_stop.h"

namespace nolt_local::supervisor {

// The stack of one generation as the supervisor holds it.
struct SupervisedStack {
  RuntimeContext& context;  // the supervisor's own copy of the manifest
  StartedStack& stack;
  const GenerationFiles& generation;
  const StackEndpoints& endpoints;
  const StackLimits& limits;
};

// stop_stack, then runtime.json read afresh: `running` and `degraded_reason` cleared.
boost::asio::awaitable<nolt::Result<void>> stop_and_publish_stopped(SupervisedStack s);
// Always an error: `failure`, or the error of writing runtime.json.
boost::asio::awaitable<nolt::Error> stop_after_failure(SupervisedStack s, nolt::Error failure);

}  // namespace nolt_local::supervisor
