/*
 * Both endings run stop_stack first and touch runtime.json after it. The orderly one leaves the
 * file alone if the stop fails, and otherwise edits a freshly loaded manifest; the failure one
 * writes the supervisor's own copy whatever the stop gave.
 */
#include "local-runtime/src/supervisor/stack_outcome.h"

#include "local-runtime/src/commands/cli.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;

namespace {

Result<void> publish_stopped(const ManagedRoots& roots, const Uuid& generation) {
  ArtifactPair catalog = NOLT_TRY(load_artifact_catalog(current_platform()));
  RuntimeManifest manifest =
      NOLT_TRY(load_runtime_manifest(roots, catalog, commands::kNoltVersion));
  // An absent running record fails here too, so a manifest that another launch has taken over is
  // not overwritten.
  if (!manifest.running || manifest.running->generation_uuid != generation) {
    return nolt::fail("runtime manifest changed before stopped-state publication");
  }
  manifest.running.reset();
  manifest.degraded_reason.reset();
  return write_runtime_manifest(manifest, runtime_manifest_path(roots));
}

}  // namespace

asio::awaitable<Result<void>> stop_and_publish_stopped(SupervisedStack s) {
  auto stopped = co_await stop_stack(s.stack, s.context, s.generation, s.endpoints, s.limits);
  if (!stopped) co_return stopped;
  co_return publish_stopped(s.context.roots, s.generation.generation_uuid);
}

asio::awaitable<nolt::Error> stop_after_failure(SupervisedStack s, nolt::Error failure) {
  auto stopped = co_await stop_stack(s.stack, s.context, s.generation, s.endpoints, s.limits);
  RuntimeManifest& manifest = s.context.manifest;
  if (stopped) {
    manifest.launching.reset();
    manifest.running.reset();
    manifest.degraded_reason = failure.to_string();
  } else {
    // Both texts are kept: "{failure}; cleanup failed: {stop error}". Neither record is reset
    // here, unlike in the branch above.
    manifest.degraded_reason = fmt::format("{}; cleanup failed: {}", failure, stopped.error());
  }
  auto written = write_runtime_manifest(manifest, runtime_manifest_path(s.context.roots));
  if (!written) co_return std::move(written).error();
  co_return failure;
}

}  // namespace nolt_local::supervisor
