// Media routes on loopback against what the same bytes cost without them: a whole 256 MiB GET
// and 1 MiB ranged GETs through the hosted media router, beside a plain read()/write() 64 KiB loop
// (and sendfile) from the same file to a loopback socket; a 64 MiB upload beside the SHA-256 of
// its bytes plus writing and fsyncing them to the same filesystem. Page cache warm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/runtime.h"
#include "common/core/log.h"
#include "nolt-server/src/cdn/routes.h"
#include "nolt-server/src/cdn_store/store.h"
#include "nolt-server/src/http_transport/routers.h"
#include "nolt-server/src/http_transport/server.h"

namespace {

namespace fs = std::filesystem;
using namespace nolt_server;

// Each benchmark takes its data from one process-wide media server, built on first use, whose 256
// MiB object is both served over HTTP and read straight from its file in the store. The HTTP cases
// hold one connection open and send a request only after the previous answer has been read in
// full. The plain copy cases write into a socket pair drained by a second thread, so bytes count
// only once received. Upload cases delete what they stored while the clock is paused. Failed
// socket calls in the helpers abort the process, so a broken transfer yields no figure.
constexpr size_t kWhole = size_t{256} << 20;
constexpr size_t kRange = size_t{1} << 20;
constexpr size_t kUpload = size_t{64} << 20;

// Two digits per byte with a leading zero, so byte 5 becomes "05" and the 32-byte digest always
// gives 64 characters. Store keys are this text plus ".bin".
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

// Takes the port in host byte order and returns a connected descriptor that the caller must close.
int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // Without TCP_NODELAY a small segment could wait for an earlier one to be acknowledged, and that
  // delay would be counted as server time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A send may accept only part of the data, so the pointer and the remaining count advance until
// nothing is left. MSG_NOSIGNAL makes a closed peer show up as a failed call instead of SIGPIPE.
void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads one HTTP/1.1 answer with a content-length; returns the body's length.
size_t read_answer(int fd, std::string& buf) {
  std::string head;
  size_t end;
  buf.resize(1 << 20);
  // The blank line may be split between two reads, so the search runs over everything gathered so
  // far.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    head.append(buf.data(), static_cast<size_t>(n));
  }
  size_t at = head.find("content-length: ");
  if (at == std::string::npos) at = head.find("Content-Length: ");
  if (at == std::string::npos) std::abort();
  // The header name, colon and space are 16 characters; stoull then stops at the carriage return
  // after the digits.
  size_t length = std::stoull(head.substr(at + 16));
  // The reads above may already have taken part of the body. With 1000 bytes gathered and the
  // blank line at 196, 1000 - 196 - 4 = 800 body bytes are already in.
  size_t have = head.size() - end - 4;
  while (have < length) {
    // Capping the read at what is still owed keeps it from running past this answer on a
    // connection that is used again.
    ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length - have), 0);
    if (n <= 0) std::abort();
    have += static_cast<size_t>(n);
  }
  return length;
}

// The media router on loopback over a disk store holding one 256 MiB object.
struct MediaServer {
  MediaServer() {
    nolt::log::install({.filter = nolt::log::Filter::parse("warn").value(), .colour = false});
    runtime = std::move(*nolt::async::Runtime::start());
    root = fs::temp_directory_path() / fmt::format("nolt_cdn_bench_{}", ::getpid());
    fs::remove_all(root);
    auto store = std::make_shared<const cdn_store::CdnStore>(cdn_store::LocalStore(root.string()));
    object = std::make_shared<std::string>(kWhole, '\0');
    // The fixed seed gives the same bytes, and so the same key, in each process. kWhole is a
    // multiple of 8, so the 8-byte copies fill the object exactly.
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kWhole; i += 8) {
      uint64_t v = rng();
      std::memcpy(object->data() + i, &v, 8);
    }
    key = sha256_hex(*object) + ".bin";
    auto put = runtime->block_on(store->put_object(key, object));
    if (!put) std::abort();
    path = cdn_store::local_object_path(root.string(), key);

    auto tracker = local::new_activity_tracker(false);
    http_transport::CdnStore cdn{std::make_shared<cdn::CdnRoutes>(store, tracker), tracker};
    boost::asio::ip::tcp::acceptor acceptor(runtime->executor(),
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 let the kernel choose a free port; it has to be read here, before the acceptor is
    // moved into the listener.
    port = acceptor.local_endpoint().port();
    listener.emplace(
        http_transport::spawn_http_listener(runtime->executor(), "bench CDN", std::move(acceptor),
                                  http_transport::hosted_cdn_router(cdn, nullptr, http_transport::Router())));
  }
  ~MediaServer() { fs::remove_all(root); }

  // Members are destroyed in reverse order, so the listener goes before the runtime whose executor
  // it was spawned on. Keep runtime declared ahead of listener.
  std::unique_ptr<nolt::async::Runtime> runtime;
  fs::path root;
  std::shared_ptr<std::string> object;
  std::string key;
  std::string path;
  uint16_t port = 0;
  std::optional<http_transport::ListenerTask> listener;
};

// The first caller pays for filling, hashing and storing the object. Benchmarks call this before
// their timing loop, so that cost stays out of the figures.
MediaServer& server() {
  static MediaServer s;
  return s;
}

void BM_CdnGetWhole(benchmark::State& state) {
  auto& s = server();
  std::string request = fmt::format("GET /cdn/{} HTTP/1.1\r\nHost: bench\r\n\r\n", s.key);
  std::string buf;
  int fd = connect_loopback(s.port);
  for (auto _ : state) {
    send_all(fd, request.data(), request.size());
    if (read_answer(fd, buf) != kWhole) std::abort();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWhole));
}

void BM_CdnGetRanged1MiB(benchmark::State& state) {
  auto& s = server();
  std::mt19937_64 rng(3);
  std::string buf;
  int fd = connect_loopback(s.port);
  for (auto _ : state) {
    // The range end is inclusive, hence the - 1 below. The largest start is 267386879, which ends
    // at 268435454, still inside the 268435456-byte object.
    uint64_t start = rng() % (kWhole - kRange);
    std::string request =
        fmt::format("GET /cdn/{} HTTP/1.1\r\nHost: bench\r\nRange: bytes={}-{}\r\n\r\n", s.key,
                    start, start + kRange - 1);
    send_all(fd, request.data(), request.size());
    if (read_answer(fd, buf) != kRange) std::abort();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRange));
}

// A connected loopback pair whose reading end drains everything in a thread of its own.
struct DrainedPair {
  // The address keeps port 0, so getsockname supplies the port the kernel picked. Connecting
  // before accept on one thread works because the listen backlog completes the handshake.
  DrainedPair() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    reader = connect_loopback(ntohs(a.sin_port));
    writer = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~DrainedPair() {
    ::close(writer);
    ::close(reader);
  }
  // Starts draining `n` bytes; join() waits for them.
  void drain(size_t n) {
    // Call this before writing: with nobody reading, the socket buffers would fill and the writer
    // would block. Each drain needs a join before the next one, since assigning to a joinable
    // std::thread terminates the process.
    thread = std::thread([this, n] {
      std::string buf(1 << 20, '\0');
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::recv(reader, buf.data(), std::min(buf.size(), n - got), 0);
        if (r <= 0) std::abort();
        got += static_cast<size_t>(r);
      }
    });
  }
  void join() { thread.join(); }
  int reader, writer;
  std::thread thread;
};

void BM_PlainReadWriteLoop(benchmark::State& state) {
  auto& s = server();
  DrainedPair pair;
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    pair.drain(kWhole);
    int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      send_all(pair.writer, buf.data(), static_cast<size_t>(n));
    ::close(fd);
    // Joining inside the timed part makes the iteration last until the final byte is received, not
    // merely handed to the kernel.
    pair.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWhole));
}

void BM_SendfileLoop(benchmark::State& state) {
  auto& s = server();
  DrainedPair pair;
  for (auto _ : state) {
    pair.drain(kWhole);
    int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    // sendfile advances off itself and may send less than asked, so the loop continues from
    // wherever it stopped.
    off_t off = 0;
    while (static_cast<size_t>(off) < kWhole) {
      if (::sendfile(pair.writer, fd, &off, kWhole - static_cast<size_t>(off)) <= 0) std::abort();
    }
    ::close(fd);
    pair.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWhole));
}

void BM_CdnUpload64MiB(benchmark::State& state) {
  auto& s = server();
  std::string body = s.object->substr(0, kUpload);
  std::string buf;
  int fd = connect_loopback(s.port);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    std::memcpy(body.data(), &n, sizeof n);  // new bytes each time: no deduplication
    std::string head = fmt::format(
        "POST /cdn/upload HTTP/1.1\r\nHost: bench\r\nx-extension: bin\r\nContent-Length: "
        "{}\r\n\r\n",
        body.size());
    state.ResumeTiming();
    send_all(fd, head.data(), head.size());
    send_all(fd, body.data(), body.size());
    read_answer(fd, buf);
    state.PauseTiming();
    // The key is recomputed from the changed body while the clock is paused. Removing the object
    // keeps the disk from gaining 64 MiB per iteration.
    fs::remove(cdn_store::local_object_path(s.root.string(), sha256_hex(body) + ".bin"));
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}

// The store's part of an upload alone: sweep, directories, temporary file, four fsyncs, rename.
void BM_LocalPut64MiB(benchmark::State& state) {
  auto& s = server();
  cdn_store::LocalStore store(s.root.string());
  auto body = std::make_shared<std::string>(s.object->substr(0, kUpload));
  // Starts far above the upload benchmark's counter, which begins at 1, so the two do not produce
  // the same bodies and keys.
  uint64_t n = 1 << 30;
  for (auto _ : state) {
    state.PauseTiming();
    ++n;
    std::memcpy(body->data(), &n, sizeof n);
    // Hashed while paused, so the caller's digest is not part of the measured put.
    std::string key = sha256_hex(*body) + ".bin";
    state.ResumeTiming();
    if (!s.runtime->block_on(store.put(key, body))) std::abort();
    state.PauseTiming();
    fs::remove(cdn_store::local_object_path(s.root.string(), key));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}

void BM_Sha256WriteFsync64MiB(benchmark::State& state) {
  auto& s = server();
  std::string body = s.object->substr(0, kUpload);
  std::string path = (s.root / "baseline.bin").string();
  for (auto _ : state) {
    // DoNotOptimize keeps the unused digest from being dropped.
    benchmark::DoNotOptimize(sha256_hex(body));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    size_t at = 0;
    while (at < body.size())
      at += static_cast<size_t>(::write(fd, body.data() + at, body.size() - at));
    ::fsync(fd);
    ::close(fd);
    // Deleting the file is untimed, and the next iteration creates it anew.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}

// Wall time is used because much of the work runs on other threads, whose CPU time the benchmark
// thread's own clock would miss.
BENCHMARK(BM_CdnGetWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadWriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendfileLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CdnGetRanged1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CdnUpload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalPut64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256WriteFsync64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
