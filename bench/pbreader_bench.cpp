// Decoding one MetricsBatch of 10000 numeric points: our reader (rule checks, then the generated
// parser) against libprotobuf's ParseFromString on the same bytes. The ratio benchmark times both
// in the same loop and reports reader time / libprotobuf time as the counter "ratio"; the budget
// is 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/protobuf/reader.h"
#include "proto/nolt.pb.h"

namespace {

const std::string& batch_bytes() {
  static const std::string bytes = [] {
    nolt::MetricsBatch batch;
    batch.set_project_id("vision");
    batch.set_run_id("run-2024-05-17-resnet50-lr3e-4");
    const char* names[] = {"train/loss", "train/accuracy", "val/loss", "val/accuracy",
                           "lr",         "grad_norm",      "gpu/util", "gpu/mem"};
    for (int i = 0; i < 10000; ++i) {
      nolt::MetricPoint* p = batch.add_points();
      p->set_metric_name(names[i % 8]);
      p->set_step(i / 8);
      p->set_value(0.5f + static_cast<float>(i) * 1e-4f);
      p->set_timestamp_ms(1715900000000 + i * 7);
    }
    return batch.SerializeAsString();
  }();
  return bytes;
}

void BM_MetricsBatchReader(benchmark::State& state) {
  const std::string& bytes = batch_bytes();
  for (auto _ : state) {
    auto batch = nolt::protobuf::decode_message<nolt::MetricsBatch>(bytes);
    if (!batch) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MetricsBatchReader)->Unit(benchmark::kMicrosecond);

void BM_MetricsBatchLibprotobuf(benchmark::State& state) {
  const std::string& bytes = batch_bytes();
  for (auto _ : state) {
    nolt::MetricsBatch batch;
    if (!batch.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MetricsBatchLibprotobuf)->Unit(benchmark::kMicrosecond);

void BM_MetricsBatchReaderToLibprotobufRatio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& bytes = batch_bytes();
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto batch = nolt::protobuf::decode_message<nolt::MetricsBatch>(bytes);
      benchmark::DoNotOptimize(batch);
    }
    const auto t1 = Clock::now();
    {
      nolt::MetricsBatch batch;
      batch.ParseFromString(bytes);
      benchmark::DoNotOptimize(batch);
    }
    theirs += Clock::now() - t1;
    ours += t1 - t0;
  }
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(theirs.count());
}
BENCHMARK(BM_MetricsBatchReaderToLibprotobufRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
