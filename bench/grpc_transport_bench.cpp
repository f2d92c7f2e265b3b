// Our gRPC server beside grpc++'s synchronous server, both driven by the same grpc++ client on
// loopback: a trivial unary method with 64 calls in flight, and a client stream of 4 MiB
// messages. Each benchmark runs both servers and reports both rates and ours / grpc++.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/proto/grpc_bench.grpc.pb.h"
#include "common/async/runtime.h"
#include "common/grpc/handlers.h"
#include "common/grpc/server.h"

namespace {

namespace asio = boost::asio;
namespace grpc = nolt::grpc;
using nolt::bench::Bench;
using nolt::bench::Payload;
using nolt::bench::Received;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;
// Both servers and the client accept messages up to 8 * kMiB = 8,388,608 bytes, so a 4 MiB payload
// fits along with the protobuf bytes around it.
constexpr int kMiB = 1 << 20;

// ---- Our server --------------------------------------------------------------------------------

asio::awaitable<nolt::StatusResult<grpc::Answer<Payload>>> echo(grpc::Request<Payload> r) {
  // The request's message is moved into the answer, so echoing copies no payload.
  grpc::Answer<Payload> a;
  a.message = std::move(r.message);
  co_return a;
}

asio::awaitable<nolt::StatusResult<grpc::Answer<Received>>> upload(
    grpc::StreamingRequest<Payload> r) {
  grpc::Answer<Received> a;
  Payload p;  // decoded into again, as the grpc++ handler below reads into one message
  for (;;) {
    // next() takes the old message and hands one back, so p is given away and refilled on each
    // turn.
    auto item = co_await r.stream.next(std::move(p));
    // An empty item is the end of the stream and leads to the answer; an item holding an error
    // ends the call with that error. Only after both checks may the item be unwrapped twice to
    // reach the message.
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error());
    p = std::move(**item);
    a.message.set_messages(a.message.messages() + 1);
    a.message.set_bytes(a.message.bytes() + p.data().size());
  }
  co_return a;
}

asio::awaitable<void> route(std::shared_ptr<grpc::GrpcCall> call) {
  grpc::CallSettings settings{8 * kMiB};
  // Every path but Echo is served as Upload, which is enough for the two methods the client calls.
  // The path is read before the call is moved into the handler.
  if (call->path() == "/nolt.bench.Bench/Echo") {
    co_await grpc::serve_unary<Payload, Payload>(std::move(call), settings, &echo);
  } else {
    co_await grpc::serve_client_streaming<Payload, Received>(std::move(call), settings, &upload);
  }
}

// On the task runtime's workers, as nolt-server runs it: each worker an io_context of its own,
// each connection pinned to one of them.
class OurServer {
 public:
  OurServer() {
    auto router = std::make_shared<grpc::Router>();
    router->add_service("nolt.bench.Bench", &route);
    server_ = std::make_unique<grpc::Server>(router, grpc::ServerOptions{});
    // Port 0 lets the kernel choose a free port, which target() reads back. The acceptor already
    // listens once constructed, so a client may connect before the serve() coroutine has first
    // run.
    acceptor_.emplace(runtime_->executor(),
                      asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(acceptor_->get_executor(), server_->serve(*acceptor_), asio::detached);
  }
  // The detached serve() works on *server_ and *acceptor_, and both are destroyed before runtime_,
  // in reverse order of declaration. Hence the runtime is stopped here, before any member goes.
  ~OurServer() { runtime_->stop(); }
  std::string target() const {
    return fmt::format("127.0.0.1:{}", acceptor_->local_endpoint().port());
  }

 private:
  static std::unique_ptr<nolt::async::Runtime> start_runtime() {
    nolt::async::RuntimeOptions options;
    // Half of the hardware threads, leaving the rest to the client, but at least two: 16 threads
    // give 8 workers, and an unknown count, reported as 0, gives 2.
    options.worker_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    auto rt = nolt::async::Runtime::start(options);
    if (!rt) std::abort();
    return std::move(*rt);
  }

  // Declared first so that the runtime is up when the constructor body asks for its executor.
  std::unique_ptr<nolt::async::Runtime> runtime_ = start_runtime();
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
};

// ---- grpc++'s synchronous server --------------------------------------------------------------

class SyncBench final : public Bench::Service {
  ::grpc::Status Echo(::grpc::ServerContext*, const Payload* in, Payload* out) override {
    *out = *in;
    return ::grpc::Status::OK;
  }
  ::grpc::Status Upload(::grpc::ServerContext*, ::grpc::ServerReader<Payload>* reader,
                        Received* out) override {
    Payload p;
    while (reader->Read(&p)) {
      out->set_messages(out->messages() + 1);
      out->set_bytes(out->bytes() + p.data().size());
    }
    return ::grpc::Status::OK;
  }
};

class GrpcppServer {
 public:
  GrpcppServer() {
    ::grpc::ServerBuilder builder;
    // BuildAndStart writes the chosen port into port_, so target() is meaningful only after the
    // constructor.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxReceiveMessageSize(8 * kMiB);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels calls still open instead of waiting for them.
  ~GrpcppServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string target() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // The builder keeps only a pointer to the service, so service_ stands before server_ and
  // outlives it.
  SyncBench service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

// ---- The grpc++ client ------------------------------------------------------------------------

std::unique_ptr<Bench::Stub> stub(const std::string& target) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(8 * kMiB);
  args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own per run
  return Bench::NewStub(
      ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args));
}

// `calls` unary calls with kInFlight outstanding; the rate in calls per second.
double unary_rate(Bench::Stub& s, int calls) {
  // The state of one call in flight. grpc++ writes into it until the call's tag comes back from
  // the queue, so it lives on the heap, and its own address is the tag.
  struct Call {
    ::grpc::ClientContext ctx;
    Payload answer;
    ::grpc::Status status;
    std::unique_ptr<::grpc::ClientAsyncResponseReader<Payload>> reader;
  };
  Payload request;
  request.set_data("ping");
  ::grpc::CompletionQueue cq;
  auto start_one = [&] {
    auto* c = new Call;
    c->reader = s.AsyncEcho(&c->ctx, request, &cq);
    c->reader->Finish(&c->answer, &c->status, c);
  };
  auto began = Clock::now();
  int started = 0;
  // The first 64 calls go out at once; after that each completion starts one more. With 2000 calls
  // the loop below starts the other 1936, and the last 64 completions start none.
  for (; started < std::min(kInFlight, calls); ++started) start_one();
  for (int done = 0; done < calls; ++done) {
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    auto* c = static_cast<Call*>(tag);
    // The outcome of a unary call is in its status, so ok is not looked at. A failed call aborts
    // the run, since it would distort the rate.
    if (!c->status.ok()) std::abort();
    delete c;
    if (started < calls) {
      start_one();
      ++started;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // A completion queue must be shut down and drained before it is destroyed. This happens after
  // the clock was read, so it does not count.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return calls / seconds;
}

// One client stream of `messages` messages of 4 MiB; the rate in bytes per second.
double stream_rate(Bench::Stub& s, int messages) {
  Payload p;
  p.set_data(std::string(4 * kMiB, 'x'));
  auto began = Clock::now();
  ::grpc::ClientContext ctx;
  Received received;
  auto writer = s.Upload(&ctx, &received);
  // The result of Write is not checked here: a broken stream shows in the status from Finish, or
  // in the message count.
  for (int i = 0; i < messages; ++i) writer->Write(p);
  writer->WritesDone();
  // received is filled in only when Finish returns, so the status is tested first and the count
  // after it.
  if (!writer->Finish().ok() || received.messages() != std::uint64_t(messages)) std::abort();
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The bytes are those the server counted in the data field, without framing: 64 messages make
  // 268,435,456. The time runs from opening the call to its final status.
  return static_cast<double>(received.bytes()) / seconds;
}

template <typename Measure>
void side_by_side(benchmark::State& state, Measure measure, const char* unit) {
  // Both servers live through the whole benchmark, one idle while the other is measured. The stubs
  // are declared after them and so are gone before the servers shut down.
  OurServer ours;
  GrpcppServer theirs;
  auto our_stub = stub(ours.target());
  auto their_stub = stub(theirs.target());
  measure(*our_stub, true);  // warm both connections up
  measure(*their_stub, true);
  double ours_sum = 0, theirs_sum = 0;
  for (auto _ : state) {
    // The two sides alternate within an iteration, so a change in the machine's load tends to
    // touch both.
    ours_sum += measure(*our_stub, false);
    theirs_sum += measure(*their_stub, false);
  }
  double n = static_cast<double>(state.iterations());
  state.counters[fmt::format("ours_{}", unit)] = ours_sum / n;
  state.counters[fmt::format("grpcpp_{}", unit)] = theirs_sum / n;
  // The iteration count cancels out, so this is also the ratio of the two means; above 1, our
  // server is faster.
  state.counters["ratio"] = ours_sum / theirs_sum;
}

void BM_GrpcUnary64InFlight(benchmark::State& state) {
  side_by_side(
      state, [](Bench::Stub& s, bool warm) { return unary_rate(s, warm ? 2000 : 20000); },
      "calls_per_s");
}
// The work is done largely on other threads, so real time is reported rather than this thread's
// CPU time.
BENCHMARK(BM_GrpcUnary64InFlight)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_GrpcClientStream4MiB(benchmark::State& state) {
  side_by_side(
      state, [](Bench::Stub& s, bool warm) { return stream_rate(s, warm ? 4 : 64); },
      "bytes_per_s");
}
BENCHMARK(BM_GrpcClientStream4MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
