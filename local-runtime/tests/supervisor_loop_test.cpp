// The supervisor's event loop on a manual clock, with fake sources: scripted connections and
// accept failures, a scripted activity source, triggerable SIGTERM and component exits, and a
// counted stop. The test thread advances the clock and runs the loop's handlers in between.
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "common/async/notify.h"
#include "common/core/os_error.h"
#include "common/core/unique_fd.h"
#include "local-runtime/src/supervisor/event_loop.h"

namespace nolt_local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Activity = nolt::local::v1::GetActivityResponse;
using nolt::Result;

constexpr std::string_view kBearer = "s3cr3t-bearer-0123456789abcdef";
constexpr std::string_view kInit = "0b7f1c2e-8d3a-4c5b-9e6f-112233445566";
constexpr std::string_view kOpen = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// A manual clock whose wall clock can be stepped apart from the monotonic one.
class SkewClock final : public nolt::async::Clock {
 public:
  time_point now() const override { return inner_.now(); }
  // Only the wall clock gets the offset. now() and sleep_until() stay with the inner clock, so a
  // shift makes the two clocks disagree without waking a sleeper.
  int64_t epoch_ms() const override { return inner_.epoch_ms() + wall_offset_ms; }
  asio::awaitable<void> sleep_until(time_point t) const override { return inner_.sleep_until(t); }
  void advance(duration d) { inner_.advance(d); }
  int64_t wall_offset_ms = 0;

 private:
  nolt::async::ManualClock inner_;
};

// Idle for long enough to be shut down, but held back by one open connection. Tests that are not
// about idleness use this so that the loop keeps running.
Activity busy() {
  Activity a;
  a.set_keepalive_idle_for_ms(3600000);
  a.set_frontend_connections(1);
  return a;
}
// The default is exactly the 3600000 ms at which shutdown becomes due; one less is not enough.
Activity idle(uint64_t idle_ms = 3600000) {
  Activity a;
  a.set_keepalive_idle_for_ms(idle_ms);
  return a;
}

// Each source that can wait pairs plain state with a Notify. The test changes the state first and
// then notifies, and the waiting side checks the state before it sleeps, so a trigger that comes
// early is not lost.
struct FakeSources final : supervisor::LoopSources {
  explicit FakeSources(asio::io_context& io) : io(io) {}

  Result<void> listen_sigterm() override { return listen_result; }
  // The flag is never cleared, so a signal sent before the loop starts is seen at the first check,
  // and a repeated call returns at once.
  asio::awaitable<void> sigterm() override {
    while (!sigterm_sent) co_await sigterm_wake.wait();
  }
  asio::awaitable<Result<supervisor::ControlStream>> accept() override {
    while (accepts.empty() && !flood) co_await accept_wake.wait();
    // Counts failed accepts as well as good ones, since both come out of the same queue.
    ++accepted;
    // In flood mode this returns without ever having to wait, so the control source is ready
    // whenever the loop asks.
    if (flood) co_return flood_connection();
    auto next = std::move(accepts.front());
    accepts.pop_front();
    co_return next;
  }
  asio::awaitable<Result<supervisor::ExitStatus>> component_exit(
      supervisor::StackComponent c) override {
    // The component's numeric value is the index into both arrays, which have room for three.
    size_t i = static_cast<size_t>(c);
    while (!exits[i]) co_await exit_wake[i].wait();
    // The stored status is copied and stays in place, so asking again gives the same answer.
    co_return *exits[i];
  }
  asio::awaitable<Result<Activity>> poll_activity() override {
    ++polls;
    // The first hang_polls calls wait on a Notify that nobody else can reach. Such a poll can only
    // be ended from outside, which is what the loop's time limit has to do.
    if (polls <= hang_polls) {
      nolt::async::Notify never;
      co_await never.wait();
    }
    co_return activity();
  }
  asio::awaitable<Result<void>> stop_and_publish_stopped() override {
    ++stops;
    co_return stop_result;
  }
  void warn(std::string_view line) override { warnings.emplace_back(line); }

  // A connected pair: the loop gets one end, the test keeps the other.
  nolt::UniqueFd connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    supervisor::ControlStream server(io);
    // The stream takes over fds[0] here, and the returned UniqueFd owns fds[1], so each end has
    // exactly one owner.
    server.assign(asio::local::stream_protocol(), fds[0]);
    accepts.emplace_back(std::move(server));
    // Comes after the push, so that the woken accept() finds the connection in the queue.
    accept_wake.notify_one();
    return nolt::UniqueFd(fds[1]);
  }
  // One notification is enough for n failures, because accept() looks at the queue before it waits
  // and so takes the rest without being woken.
  void fail_accepts(size_t n) {
    for (size_t i = 0; i < n; ++i) accepts.emplace_back(std::unexpected(nolt::os_error(EMFILE)));
    accept_wake.notify_one();
  }
  // Makes a connection that already holds a complete, valid ensure request. The bytes stay
  // readable after the client end is closed, so the loop serves the request and fails only when it
  // writes the reply.
  Result<supervisor::ControlStream> flood_connection() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string line =
        R"({"supervisor_bearer":")" + std::string(kBearer) + R"(","command":"ensure"})" + "\n";
    EXPECT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fds[1]);  // the reply then meets a closed peer
    supervisor::ControlStream server(io);
    server.assign(asio::local::stream_protocol(), fds[0]);
    return server;
  }
  void send_sigterm() {
    sigterm_sent = true;
    sigterm_wake.notify_one();
  }
  void exit(supervisor::StackComponent c, Result<supervisor::ExitStatus> status) {
    exits[static_cast<size_t>(c)] = std::move(status);
    exit_wake[static_cast<size_t>(c)].notify_one();
  }
  // Compares the start of the line only, so a test can leave out a tail such as the system's error
  // text.
  bool warned(std::string_view prefix) const {
    for (const auto& w : warnings) {
      if (w.starts_with(prefix)) return true;
    }
    return false;
  }

  asio::io_context& io;
  Result<void> listen_result;
  bool sigterm_sent = false;
  nolt::async::Notify sigterm_wake;
  std::deque<Result<supervisor::ControlStream>> accepts;
  nolt::async::Notify accept_wake;
  bool flood = false;
  size_t accepted = 0;
  std::array<std::optional<Result<supervisor::ExitStatus>>, 3> exits;
  std::array<nolt::async::Notify, 3> exit_wake;
  // Called anew for each poll that answers, so a test can install a function whose result changes
  // over time.
  std::function<Result<Activity>()> activity = [] { return busy(); };
  int hang_polls = 0;  // the first ones never answer
  int polls = 0;
  int stops = 0;
  Result<void> stop_result;
  std::vector<std::string> warnings;
};

supervisor::EnsureOutput endpoints() {
  supervisor::EnsureOutput e;
  e.protocol_min = e.protocol_max = 2;
  e.native_socket = "/run/x/grpc.sock";
  e.upload_socket = "/run/x/upload.sock";
  e.dashboard_origin = "http://127.0.0.1:20123";
  e.cdn_origin = "http://127.0.0.1:20124";
  e.server_bearer = "server-bearer";
  return e;
}

// The loop under test: start() spawns it, step() moves the clock and runs what became ready.
struct Loop {
  // Declared first because sources is built from it, and because the streams queued there must be
  // destroyed before their io_context.
  asio::io_context io;
  SkewClock clock;
  FakeSources sources{io};
  supervisor::LoopSettings settings{std::string(kBearer), endpoints(),
                                    supervisor::SupervisorTimings{}};
  // Empty while the loop is running. Once it is set, the inner Result tells an orderly end from a
  // failure.
  std::optional<Result<void>> result;

  // co_spawn only queues the coroutine; settle() then runs it until it has to wait. By the time
  // start() returns, the first activity poll has already been made.
  void start() {
    asio::co_spawn(io, run_event_loop(sources, clock, settings),
                   [this](std::exception_ptr e, Result<void> r) {
                     // An exception from the loop comes out of poll_one inside settle() and so
                     // fails the test that is running.
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    settle();
  }
  // Runs ready handlers, at most `limit` of them (a flood never runs dry).
  void settle(size_t limit = 20000) {
    for (size_t n = 0; n < limit; ++n) {
      // An io_context that has run out of work counts as stopped and runs nothing more until it is
      // restarted, hence a restart before each poll. The function returns early only after two
      // polls in a row found nothing.
      io.restart();
      if (io.poll_one() == 0) {
        io.restart();
        if (io.poll_one() == 0) return;
      }
    }
  }
  // Time moves only here, in one jump, and the handlers run afterwards. A step of several seconds
  // therefore looks to the loop like one late wake-up, not like several ticks.
  void step(std::chrono::milliseconds d = 1s) {
    clock.advance(d);
    settle();
  }
  // Whole ticks until the loop ends or `seconds` have passed; the seconds it took.
  int run_seconds(int seconds) {
    // One step is one second, so a loop that ends in the tenth step gives 10. A loop still running
    // at the end gives -1.
    for (int s = 1; s <= seconds; ++s) {
      step();
      if (result) return s;
    }
    return -1;
  }
  // Gives an empty string both while the loop runs and after an orderly end, so callers that need
  // the difference look at result as well.
  std::string error() const { return result && !*result ? result->error().to_string() : ""; }
};

// extra goes straight after the command's closing quote and so has to start with its own comma, as
// in ,"init_hold_id":"...".
std::string request_line(std::string_view bearer, std::string_view command,
                         std::string_view extra = "") {
  return fmt::format(R"({{"supervisor_bearer":"{}","command":"{}"{}}})", bearer, command, extra) +
         "\n";
}

void send(const nolt::UniqueFd& fd, std::string_view text) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error that the assertion reports; without
  // it SIGPIPE would end the whole test program.
  ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// What the loop wrote before it closed the connection; none when it still holds it open.
std::optional<std::string> reply(const nolt::UniqueFd& fd) {
  std::string out;
  char buf[8192];
  while (true) {
    // Never blocks: a connection that is still open with nothing to read fails at once and gives
    // no value, even if some bytes were read before. An empty string therefore means closed
    // without a reply.
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return out;
    return std::nullopt;
  }
}

TEST(SupervisorLoop, IdleShutdownAfterTheEnsureHold) {
  struct Case {
    std::string name;
    Activity activity;
    int stops_at;  // the second of the stop, -1 for none within 30 s
  };
  Activity grace = idle(), work = idle(), draining = idle(), connection = idle();
  grace.set_frontend_reconnect_grace_remaining_ms(500);
  work.set_in_flight_work(2);
  draining.set_ingest_bookkeeping_draining(true);
  connection.set_frontend_connections(1);
  // The loop starts with an "ensure" hold of 10 s, so a stack that is idle from the beginning
  // stops at second 10 and not before. A result of -1 means that the condition held the stop back
  // for all 30 s.
  const std::vector<Case> cases = {
      {"idle for the timeout", idle(), 10},
      {"one millisecond short", idle(3599999), -1},
      {"a frontend connection", connection, -1},
      {"reconnect grace", grace, -1},
      {"work in flight", work, -1},
      {"bookkeeping draining", draining, -1},
  };
  for (const auto& c : cases) {
    Loop loop;
    // Installed before start(), because the first poll is made in there.
    loop.sources.activity = [&] { return c.activity; };
    loop.start();
    EXPECT_EQ(loop.sources.polls, 1) << c.name << ": the first tick comes at once";
    EXPECT_EQ(loop.run_seconds(30), c.stops_at) << c.name;
    EXPECT_EQ(loop.sources.stops, c.stops_at < 0 ? 0 : 1) << c.name;
    if (c.stops_at > 0) {
      ASSERT_TRUE(loop.result && loop.result->has_value()) << c.name << loop.error();
      EXPECT_TRUE(loop.sources.warned(
          "local stack reached idle shutdown after 3600000ms without keepalive activity (last "
          "committed ingest none since ready)"));
    }
  }
}

TEST(SupervisorLoop, HoldsFromEnsureRequests) {
  struct Case {
    std::string name;
    std::string ids;        // members added to the "ensure" request
    std::string fulfilled;  // listed by the server from second 20 on
    int stops_at;
  };
  const std::string init = fmt::format(R"(,"init_hold_id":"{}")", kInit);
  const std::string open = fmt::format(R"(,"open_hold_id":"{}")", kOpen);
  // The request is sent at second 5, so a 10 s hold ends at 15 and a 120 s hold at 125. A
  // fulfilled init hold goes with the first poll that lists it, at 20, when the starting hold has
  // long run out.
  const std::vector<Case> cases = {
      {"plain ensure renews the ensure hold", "", "", 15},
      {"init hold runs 120 s", init, "", 125},
      {"both ids: only the init hold", init + open, "", 125},
      {"open hold runs 120 s", open, "", 125},
      {"fulfilled init hold ends at once", init, std::string(kInit), 20},
      // The server reports bare hold ids; "open:{uuid}" is never one of them.
      {"open holds run their time", open, std::string(kOpen), 125},
  };
  for (const auto& c : cases) {
    Loop loop;
    int second = 0;
    // second is captured by reference, so each poll sees the second that the test has reached.
    loop.sources.activity = [&] {
      Activity a = idle();
      if (!c.fulfilled.empty() && second >= 20) a.add_fulfilled_hold_ids(c.fulfilled);
      return a;
    };
    loop.start();
    for (; second < 5; ++second) loop.step();
    auto client = loop.sources.connect();
    send(client, request_line(kBearer, "ensure", c.ids));
    loop.settle();
    auto answer = reply(client);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_TRUE(answer->starts_with(R"({"ok":true,"detail":"local stack is ready","endpoints":)"))
        << *answer;
    int stopped = -1;
    // The limit of 130 lies beyond the latest expected stop at 125, so a hold that runs too long
    // shows up as -1.
    while (second < 130 && !loop.result) {
      // Counted up before the step, so that the poll made during the step sees the same second as
      // the clock.
      ++second;
      loop.step();
      if (loop.result) stopped = second;
    }
    EXPECT_EQ(stopped, c.stops_at) << c.name;
  }
}

TEST(SupervisorLoop, UnreachableServer) {
  struct Case {
    std::string name;
    std::function<bool(int)> fails;  // by second
    int ends_at;
  };
  // The time runs from the first failure of an unbroken series. Failing from second 0 ends the
  // loop at 60. With a success at 59 the next series starts at 60 and ends the loop at 120.
  const std::vector<Case> cases = {
      {"60 s of failures end the loop", [](int) { return true; }, 60},
      {"a success at 59 s resets the count", [](int s) { return s != 59; }, 120},
      {"one failure only", [](int s) { return s == 3; }, -1},
  };
  for (const auto& c : cases) {
    Loop loop;
    int second = 0;
    loop.sources.activity = [&]() -> Result<Activity> {
      if (c.fails(second)) return nolt::fail("connect to nolt-server: refused");
      // A good poll reports a stack in use, so that idle shutdown cannot end the loop in place of
      // the failures.
      return busy();
    };
    loop.start();
    int ended = -1;
    while (second < 130 && !loop.result) {
      ++second;
      loop.step();
      if (loop.result) ended = second;
    }
    EXPECT_EQ(ended, c.ends_at) << c.name;
    EXPECT_EQ(loop.sources.stops, 0) << c.name << ": the caller stops after a failure";
    if (c.ends_at > 0) {
      EXPECT_EQ(loop.error(),
                "local server has been unreachable for 60s: connect to nolt-server: refused");
    }
    EXPECT_TRUE(loop.sources.warned(
        "local activity poll failed; idle shutdown deferred: connect to nolt-server: refused"));
  }
}

// The server's own time-out is reported as it stands, even in the words of the loop's bound.
TEST(SupervisorLoop, ServerTimeOutIsNotThePollBound) {
  Loop loop;
  loop.sources.activity = []() -> Result<Activity> {
    // The error has the timeout kind, so the loop cannot recognise its own poll limit by the kind
    // of error alone.
    return nolt::fail("deadline expired", nolt::ErrorKind::timeout);
  };
  loop.start();
  EXPECT_TRUE(
      loop.sources.warned("local activity poll failed; idle shutdown deferred: deadline expired"));
  EXPECT_FALSE(loop.sources.warned(
      "local activity poll failed; idle shutdown deferred: server lifecycle request timed out"));
}

TEST(SupervisorLoop, ActivityPollBoundedAndLateTicksPushOn) {
  Loop loop;
  // Only the first poll hangs; the second one answers, and the ticks can be counted from there.
  loop.sources.hang_polls = 1;
  loop.start();
  // The poll started at 0 s and is given 2 s: nothing is reported at 1.999 s, and the warning
  // comes with the next millisecond.
  loop.step(1999ms);
  EXPECT_FALSE(loop.sources.warned("local activity poll failed"));
  loop.step(1ms);
  EXPECT_TRUE(loop.sources.warned(
      "local activity poll failed; idle shutdown deferred: server lifecycle request timed out"));
  // The tick due at 1 s is taken late, at 2 s; the next comes a full second after that.
  EXPECT_EQ(loop.sources.polls, 2);
  // Now at 2.999 s. A tick made up for the one that was missed would already have raised the count
  // to 3.
  loop.step(999ms);
  EXPECT_EQ(loop.sources.polls, 2);
  loop.step(1ms);
  EXPECT_EQ(loop.sources.polls, 3);
}

TEST(SupervisorLoop, PostWakeHoldOnAClockJump) {
  struct Case {
    std::string name;
    std::chrono::milliseconds monotonic;
    int64_t wall_shift_ms;  // added to the wall clock before the tick
    bool post_wake;
  };
  // The wall clock moves by the monotonic step plus the shift. A shift of 5001 with a 1 s step
  // gives 6001 ms against 1000, which is 5001 ms ahead and over the limit; 5000 gives exactly 5 s
  // and is not. In the second case 1000 - 2000 leaves the wall clock 1 s behind where it was.
  const std::vector<Case> cases = {
      {"steady clocks", 1s, 0, false},
      {"wall clock went back", 1s, -2000, true},
      {"monotonic step over 5 s", 6s, 0, true},
      {"wall ahead of monotonic by over 5 s", 1s, 5001, true},
      {"wall ahead by exactly 5 s", 1s, 5000, false},
      {"monotonic ahead of wall by over 5 s", 6s, -5500, true},
  };
  for (const auto& c : cases) {
    Loop loop;
    bool is_idle = false;
    loop.sources.activity = [&] { return is_idle ? idle() : busy(); };
    loop.start();
    // The stack is in use for these 11 s, so the starting hold runs out at second 10 without a
    // stop. From then on only a post-wake hold can delay one.
    loop.run_seconds(11);  // past the first ensure hold
    ASSERT_FALSE(loop.result);
    is_idle = true;
    loop.clock.wall_offset_ms += c.wall_shift_ms;
    loop.step(c.monotonic);
    // Without a jump, this first idle tick stops the stack. With one, the same tick adds a hold
    // and the loop is still running.
    EXPECT_EQ(!loop.result, c.post_wake) << c.name;
    if (c.post_wake) {
      EXPECT_EQ(loop.run_seconds(20), 10) << c.name << ": post-wake lasts 10 s";
    }
    // The post-wake hold only delays the stop, so both kinds of case end with exactly one.
    EXPECT_EQ(loop.sources.stops, 1) << c.name;
  }
}

// Bytes in, reply out. A refused request or an unknown command leaves the loop going; a stop is
// answered once the stack's stop has run, with its outcome, and ends the loop.
TEST(SupervisorLoop, ControlRequests) {
  struct Case {
    std::string name;
    std::string sent;
    std::optional<std::string> answer;  // none: closed without one
    std::optional<Result<void>> stop;   // a stop request: what the stack's stop answers
  };
  const std::string auth = R"({"ok":false,"detail":"authentication required"})"
                           "\n";
  const std::string unsupported = R"({"ok":false,"detail":"unsupported supervisor command"})"
                                  "\n";
  // A correct prefix of the bearer, so a comparison that looked only at the characters sent would
  // let it in.
  std::string bearer_short(kBearer.substr(0, kBearer.size() - 1));
  std::string long_line = request_line(kBearer, "ensure");
  // The spaces go in front of the closing brace and the newline, where JSON allows them, so the
  // line stays valid and only its length is at issue. The 4097 bytes include the newline.
  long_line.insert(long_line.size() - 2, std::string(4097 - long_line.size(), ' '));
  std::string max_line = request_line(kBearer, "status");
  max_line.insert(max_line.size() - 2, std::string(4096 - max_line.size(), ' '));
  // An overlong line, bad JSON and an empty request get the same answer as a wrong bearer, while
  // bytes that are not UTF-8 get none. The 4096-byte line reaches the command check, which shows
  // that it was read whole and its bearer accepted.
  const std::vector<Case> cases = {
      {"bearer one character short", request_line(bearer_short, "ensure"), auth},
      {"wrong bearer", request_line(std::string(kBearer.size(), 'x'), "ensure"), auth},
      {"4097-byte line", long_line, auth},
      {"4096-byte line is read", max_line, unsupported},
      {"not JSON", "hello\n", auth},
      {"nothing before the end", "", auth},
      {"unknown command", request_line(kBearer, "restart"), unsupported},
      {"not UTF-8", "{\"supervisor_bearer\":\"\xff\xfe\"}\n", std::nullopt},
      {"stop", request_line(kBearer, "stop"),
       R"({"ok":true,"detail":"local stack stopped"})"
       "\n",
       Result<void>{}},
      {"stop that failed", request_line(kBearer, "stop"),
       R"({"ok":false,"detail":"ClickHouse did not stop within 20s"})"
       "\n",
       nolt::fail("ClickHouse did not stop within 20s")},
  };
  for (const auto& c : cases) {
    Loop loop;
    if (c.stop) loop.sources.stop_result = *c.stop;
    loop.start();
    auto client = loop.sources.connect();
    if (!c.sent.empty()) send(client, c.sent);
    ::shutdown(client.get(), SHUT_WR);
    // The client has closed its sending side by now, so the case that sends nothing meets the end
    // of the stream and does not have to wait for the read limit.
    loop.settle();
    auto answer = reply(client);
    ASSERT_TRUE(answer) << c.name << ": connection not closed";
    // An expected answer of none is compared as the empty string, because reply() gives that for a
    // connection closed without a word.
    EXPECT_EQ(*answer, c.answer.value_or("")) << c.name;
    if (c.stop) {
      EXPECT_EQ(loop.sources.stops, 1) << c.name;
      ASSERT_TRUE(loop.result) << c.name << ": the loop goes on after a stop";
      // The loop's own result follows the outcome of the stop: a stop that failed is reported to
      // the client and also ends the loop with an error.
      EXPECT_EQ(loop.result->has_value(), c.stop->has_value()) << c.name;
      continue;
    }
    EXPECT_FALSE(loop.result) << c.name << ": the loop goes on";
    // The start made the first poll, so a second one after this step proves that the refused
    // request left the ticks going.
    loop.step();
    EXPECT_EQ(loop.sources.polls, 2) << c.name;
  }
}

TEST(SupervisorLoop, SilentConnectionClosedAfterTwoSeconds) {
  Loop loop;
  loop.start();
  auto client = loop.sources.connect();
  loop.settle();
  // The connection was taken at 0 s and has 2 s to send its request. The tick due at 1 s waits all
  // that time and runs once the connection is closed, at 2 s.
  loop.step(1999ms);
  EXPECT_FALSE(reply(client)) << "still waiting for the request";
  EXPECT_EQ(loop.sources.polls, 1) << "no tick while a connection is served";
  loop.step(1ms);
  EXPECT_EQ(reply(client), "");
  EXPECT_EQ(loop.sources.polls, 2) << "the due tick runs afterwards";
}

TEST(SupervisorLoop, SigtermAndComponentExits) {
  struct Case {
    std::string name;
    std::function<void(FakeSources&)> trigger;
    std::string error;  // empty: orderly
  };
  // ExitStatus is built from a raw wait status: an exit code sits in the second byte, so 3 << 8
  // means exit code 3, while a plain 9 means killed by signal 9. Even a clean exit with 0 is an
  // error here, because no component may end by itself.
  const std::vector<Case> cases = {
      {"SIGTERM", [](FakeSources& s) { s.send_sigterm(); }, ""},
      {"server exited with 3",
       [](FakeSources& s) {
         s.exit(supervisor::StackComponent::server, supervisor::ExitStatus{3 << 8});
       },
       "nolt-server exited unexpectedly: exit status: 3"},
      {"ClickHouse killed",
       [](FakeSources& s) {
         s.exit(supervisor::StackComponent::clickhouse, supervisor::ExitStatus{9});
       },
       "ClickHouse exited unexpectedly: signal: 9 (SIGKILL)"},
      {"PostgreSQL exited cleanly",
       [](FakeSources& s) {
         s.exit(supervisor::StackComponent::postgresql, supervisor::ExitStatus{0});
       },
       "PostgreSQL exited unexpectedly: exit status: 0"},
      {"waiting on PostgreSQL failed",
       [](FakeSources& s) {
         s.exit(supervisor::StackComponent::postgresql, std::unexpected(nolt::os_error(ECHILD)));
       },
       nolt::os_error(ECHILD).to_string()},
  };
  for (const auto& c : cases) {
    Loop loop;
    loop.start();
    c.trigger(loop.sources);
    loop.settle();
    ASSERT_TRUE(loop.result) << c.name;
    EXPECT_EQ(loop.error(), c.error) << c.name;
    // After SIGTERM the loop runs the stop itself. When a component has gone it returns the error
    // without stopping the others.
    EXPECT_EQ(loop.sources.stops, c.error.empty() ? 1 : 0) << c.name;
  }
  Loop loop;
  // Sent before the loop starts, to show that an early signal is not lost.
  loop.sources.send_sigterm();
  loop.start();
  EXPECT_TRUE(loop.sources.warned("supervisor received SIGTERM; stopping the local stack"));

  Loop unlistened;
  // When listening for the signal fails, the loop ends with that error during start().
  unlistened.sources.listen_result = nolt::fail("signal handler refused");
  unlistened.start();
  EXPECT_EQ(unlistened.error(), "signal handler refused");
}

TEST(SupervisorLoop, AcceptFailures) {
  struct Case {
    size_t failures;
    bool ends;
  };
  // Fifty failures in a row are tolerated and the fifty-first ends the loop.
  for (const Case& c : std::vector<Case>{{50, false}, {51, true}}) {
    Loop loop;
    loop.start();
    loop.sources.fail_accepts(c.failures);
    // The clock moves 100 ms for each failure, so that a retry which waits on the clock gets its
    // turn.
    for (size_t i = 0; i < c.failures && !loop.result; ++i) loop.step(100ms);
    EXPECT_EQ(static_cast<bool>(loop.result), c.ends) << c.failures;
    if (c.ends) {
      EXPECT_EQ(loop.error(),
                "supervisor control socket keeps failing: " + nolt::os_error(EMFILE).to_string());
      continue;
    }
    // A good accept resets the count: 50 more are tolerated.
    auto client = loop.sources.connect();
    send(client, request_line(kBearer, "ensure"));
    loop.step(100ms);
    EXPECT_TRUE(reply(client).value_or("").starts_with(R"({"ok":true)"));
    // With the first batch this makes 100 failures. A count that was not reset by the accept in
    // between would pass 50 and end the loop.
    loop.sources.fail_accepts(50);
    for (size_t i = 0; i < 50; ++i) loop.step(100ms);
    EXPECT_FALSE(loop.result) << loop.error();
    EXPECT_TRUE(loop.sources.warned("supervisor control accept failed: "));
  }
}

TEST(SupervisorLoop, FloodOfConnectionsStarvesNothing) {
  {
    Loop loop;
    // From here on the control source never runs dry, so ticks and exits get their turn only if
    // the loop shares its choice among the ready sources.
    loop.sources.flood = true;
    loop.start();
    for (int s = 0; s < 5; ++s) loop.step();
    // One poll at the start and one for each of the five steps.
    EXPECT_EQ(loop.sources.polls, 6) << "every tick taken during the flood";
    EXPECT_GT(loop.sources.accepted, 100u);
    EXPECT_TRUE(loop.sources.warned("supervisor control reply was not delivered: "));
    loop.sources.exit(supervisor::StackComponent::clickhouse, supervisor::ExitStatus{9});
    // A small limit on purpose: the exit has to be taken within 2000 handlers although connections
    // keep coming.
    loop.settle(2000);
    ASSERT_TRUE(loop.result) << "the exit was not taken";
    EXPECT_EQ(loop.error(), "ClickHouse exited unexpectedly: signal: 9 (SIGKILL)");
  }
}

}  // namespace
}  // namespace nolt_local
