// Runs written as training runs report them, for the benchmarks that drive a real server: run r is
// "r<r>" of project "p", one metric "loss", 1000-point batches on one IngestMetrics stream per
// run, eight streams at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "proto/nolt.grpc.pb.h"

namespace nolt_bench {

inline constexpr int kIngestBatch = 1'000;
inline constexpr int kIngestWriters = 8;

// Steps [from, to) of one run on one stream.
inline bool ingest_run(nolt::Nolt::Stub& stub, int run, int from, int to, std::string& failure) {
  grpc::ClientContext ctx;
  nolt::IngestAck ack;
  auto writer = stub.IngestMetrics(&ctx, &ack);
  for (int first = from; first < to; first += kIngestBatch) {
    nolt::MetricsBatch b;
    b.set_project_id("p");
    b.set_run_id(fmt::format("r{}", run));
    for (int i = first; i < first + kIngestBatch; ++i) {
      auto* p = b.add_points();
      p->set_metric_name("loss");
      p->set_step(i);
      p->set_timestamp_ms(1'700'000'000'000 + i * 1000LL);
      p->set_value(static_cast<float>((i * 7919 + run) % 1000) / 7.0f);
    }
    writer->Write(b);
  }
  writer->WritesDone();
  auto status = writer->Finish();
  if (!status.ok()) failure = status.error_message();
  return status.ok() && ack.accepted_points() == static_cast<uint64_t>(to - from);
}

// Steps [from, to) of runs [0, runs); false with `why` set unless every point was acknowledged.
inline bool ingest_runs(nolt::Nolt::Stub& stub, int runs, int from, int to, std::string& why) {
  std::vector<std::thread> writers;
  std::vector<std::string> failures(runs);
  std::atomic<int> next{0}, ok{0};
  for (int t = 0; t < kIngestWriters; ++t) {
    writers.emplace_back([&] {
      for (int r = next++; r < runs; r = next++) {
        ok += ingest_run(stub, r, from, to, failures[r]) ? 1 : 0;
      }
    });
  }
  for (auto& w : writers) w.join();
  if (ok == runs) return true;
  why = "the points were not all acknowledged";
  for (const auto& f : failures) {
    if (!f.empty()) why += ": " + f;
  }
  return false;
}

// A QueryChart of the "loss" series of runs [0, runs) at target resolution 1000.
inline nolt::ChartRequest chart_of_runs(int runs) {
  nolt::ChartRequest request;
  request.set_target_resolution(1000);
  for (int r = 0; r < runs; ++r) {
    auto* ref = request.add_y_series();
    ref->set_project_id("p");
    ref->set_run_id(fmt::format("r{}", r));
    ref->set_metric_name("loss");
  }
  return request;
}

}  // namespace nolt_bench
