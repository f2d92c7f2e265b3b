// What a logging span costs a call. One "call" is a coroutine body that suspends 8 times (a post
// each, as an RPC body waits on its stores) and logs nothing at INFO, run on a strand:
//   plain       the body awaited directly (no span at all);
//   filtered    in_span with the span filtered out (NOLT_LOG=warn): must cost nothing noticeable;
//   enabled     in_span with the span on (the default filter): every resumption enters it.
// BM_SpanOpen measures building a span that records a request, filtered out and on.
#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/async/span_executor.h"
#include "common/core/log_span.h"
#include "proto/nolt.pb.h"

namespace {

namespace asio = nolt::asio;


constexpr int kSuspensions = 8;

asio::awaitable<int> body() {
  int n = 0;
  for (int i = 0; i < kSuspensions; ++i) {
    co_await asio::post(asio::use_awaitable);
    NOLT_LOG(debug, "nolt_server::query", "filtered out");
    ++n;
  }
  co_return n;
}

enum class Mode { plain, filtered, enabled };

void BM_CallInSpan(benchmark::State& state) {
  auto mode = static_cast<Mode>(state.range(0));
  nolt::log::install({*nolt::log::Filter::parse(mode == Mode::filtered ? "warn" : "info"), false});
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          int n = mode == Mode::plain
                      ? co_await body()
                      : co_await nolt::async::in_span(
                            NOLT_SPAN(info, "nolt_server::query", "get_run"), body());
          benchmark::DoNotOptimize(n);
        }
      },
      asio::detached);
  io.run();
  nolt::log::install({});
}
BENCHMARK(BM_CallInSpan)
    ->ArgName("plain0_filtered1_enabled2")
    ->Arg(static_cast<int>(Mode::plain))
    ->Arg(static_cast<int>(Mode::filtered))
    ->Arg(static_cast<int>(Mode::enabled));

void BM_SpanOpen(benchmark::State& state) {
  bool on = state.range(0) != 0;
  nolt::log::install({*nolt::log::Filter::parse(on ? "info" : "warn"), false});
  nolt::TrashRunsRequest request;
  request.set_project_id("project");
  for (int i = 0; i < 16; ++i) request.add_run_ids("run-" + std::to_string(i));
  for (auto _ : state) {
    auto span = NOLT_SPAN(info, "nolt_server::query", "trash_runs",
                          {"request", request.ShortDebugString()});
    benchmark::DoNotOptimize(span);
  }
  nolt::log::install({});
}
BENCHMARK(BM_SpanOpen)->ArgName("on")->Arg(0)->Arg(1);

}  // namespace
