/*
 * Runs one consumer coroutine over six producer coroutines that meet in the shared Slots. A
 * producer fills its slot and signals a change; EventLoop::run picks a filled slot, and handle
 * empties it and wakes the producer where further events of that kind can follow. A handler
 * returns nothing to keep the loop going or an Ending to leave it. The holds, failure counters and
 * clock readings are touched by the consumer alone, which awaits one handler at a time. On
 * leaving, the producers are ended first; an orderly ending then stops the stack and answers the
 * requester last.
 */
#include "local-runtime/src/supervisor/event_loop.h"

#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/write.hpp>

#include "common/async/deadline.h"
#include "common/async/notify.h"
#include "common/core/constant_time.h"
#include "common/core/duration_text.h"
#include "common/core/os_error.h"
#include "common/core/utf8.h"
#include "local-runtime/src/file_io.h"
#include "local-runtime/src/supervisor/holds.h"

namespace nolt_local::supervisor {

namespace asio = boost::asio;
using nolt::Result;
using nolt::async::Clock;
using Activity = nolt::local::v1::GetActivityResponse;
using std::chrono::milliseconds;

std::optional<SupervisorEvent> select_supervisor_event(
    const std::array<bool, kSupervisorEventCount>& ready, size_t start) {
  for (size_t k = 0; k < kSupervisorEventCount; ++k) {
    // With start 4 and just sigterm and control ready, the order tried is 4, 5, 0, so sigterm
    // wins. A fixed start would favour the low indexes whenever several sources are ready.
    size_t i = (start + k) % kSupervisorEventCount;
    if (ready[i]) return static_cast<SupervisorEvent>(i);
  }
  return std::nullopt;
}

void LoopSources::warn(std::string_view line) {
  write_warning(line);
}

size_t LoopSources::random_start() {
  // The engine is seeded once per thread and keeps its state between calls.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, kSupervisorEventCount - 1)(engine);
}

namespace {

// Indexed like StackComponent and Slots::exits, so the order must stay the same in all three.
constexpr std::array<std::string_view, 3> kComponentNames = {"nolt-server", "ClickHouse",
                                                             "PostgreSQL"};

// The event each source has ready. A source fills its slot and waits until the loop took it, so
// at most one event per source is pending.
struct Slots {
  bool sigterm = false;
  std::optional<Result<ControlStream>> control;
  bool tick = false;
  std::array<std::optional<Result<ExitStatus>>, 3> exits;
  nolt::async::Notify changed;
  nolt::async::Notify control_taken;
  nolt::async::Notify tick_taken;
  // Written by the loop before it signals tick_taken, and read by watch_ticks after that signal to
  // schedule the next tick.
  Clock::time_point tick_taken_at{};

  // The positions must match the values of SupervisorEvent, because select_supervisor_event casts
  // the index it finds straight to that enum.
  std::array<bool, kSupervisorEventCount> ready() const {
    return {sigterm,
            control.has_value(),
            tick,
            exits[0].has_value(),
            exits[1].has_value(),
            exits[2].has_value()};
  }
};

// The source tasks beside the loop. end() cancels them and returns once each has ended, so none
// touches the slots or the sources afterwards (the stop then owns the child handles alone).
class Producers {
 public:
  void spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
    // The signals live on the heap because the slot bound to a task refers to its signal, which
    // must stay in place when the vector grows.
    auto& signal = signals_.emplace_back(std::make_unique<asio::cancellation_signal>());
    ++live_;
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [this](std::exception_ptr) {
                     // A cancelled task may end with an exception; it is dropped, as just the
                     // number of running tasks matters here. The handler uses this object, so
                     // end() has to finish before the object is destroyed.
                     if (--live_ == 0) ended_.notify_one();
                   }));
  }
  asio::awaitable<void> end() {
    // Terminal is the cancellation type that a coroutine started by co_spawn accepts by default.
    for (auto& signal : signals_) signal->emit(asio::cancellation_type::terminal);
    while (live_ > 0) co_await ended_.wait();
  }

 private:
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  size_t live_ = 0;
  nolt::async::Notify ended_;
};

// How the loop ends: an orderly stop (no error), answered to `requester` when a "stop" asked.
struct Ending {
  // When set, run returns this error without calling stop_and_publish_stopped.
  std::optional<nolt::Error> error;
  std::optional<ControlStream> requester;
};

Ending failed(nolt::Error error) {
  return Ending{std::move(error), std::nullopt};
}

// One line through the framing limit: up to and with its newline, or what came before the end.
asio::awaitable<Result<std::string>> read_request_line(ControlStream& stream) {
  std::string line;
  std::array<char, 8192> buffer;
  while (line.size() < kControlLineLimit) {
    // Asks for no more than the room left, so the line ends at 4097 bytes at most, one more than a
    // valid request may have. on_accept detects an oversized request by that extra byte.
    size_t want = std::min(buffer.size(), kControlLineLimit - line.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data(), want),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(nolt::os_error(ec.value()));
    // The newline search starts at the new bytes, since the earlier ones are known to contain
    // none.
    size_t from = line.size();
    line.append(buffer.data(), n);
    if (auto nl = line.find('\n', from); nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  if (!nolt::utf8::is_valid(line)) {
    co_return nolt::fail("stream did not contain valid UTF-8", nolt::ErrorKind::io);
  }
  co_return line;
}

class EventLoop {
 public:
  // The arguments are kept by reference, and timings_ points into settings, so they must outlive
  // the loop.
  EventLoop(LoopSources& sources, const Clock& clock, const LoopSettings& settings)
      : sources_(sources), clock_(clock), settings_(settings), timings_(settings.timings) {}

  asio::awaitable<Result<void>> run() {
    // A fresh stack has this hold from the start, so it cannot be shut down as idle before a first
    // client had time to use it.
    add_hold(holds_, std::string(kEnsureHold), clock_.now(), timings_.ensure_hold);
    // These baselines must be set before the first tick, which measures its steps against them.
    previous_instant_ = clock_.now();
    previous_wall_ms_ = clock_.epoch_ms();
    // Comes before the tasks are spawned, so a failure can return at once with no producer left
    // running on this frame.
    NOLT_CO_TRY(sources_.listen_sigterm());
    auto executor = co_await asio::this_coro::executor;
    Producers producers;
    producers.spawn(executor, watch_sigterm());
    producers.spawn(executor, watch_control());
    producers.spawn(executor, watch_ticks());
    for (size_t i = 0; i < 3; ++i) producers.spawn(executor, watch_exit(i));

    std::optional<Ending> ending;
    while (!ending) {
      auto event = select_supervisor_event(slots_.ready(), sources_.random_start());
      if (!event) {
        // Nothing is ready, so the loop sleeps until post signals and then looks at the slots
        // again.
        co_await slots_.changed.wait();
        continue;
      }
      ending = co_await handle(*event);
    }
    // Needed on the error path too, because the tasks refer to slots_ and to the local producers
    // object.
    co_await producers.end();
    if (ending->error) co_return std::unexpected(std::move(*ending->error));

    auto stopped = co_await sources_.stop_and_publish_stopped();
    if (ending->requester) {
      ControlResponse answer;
      answer.ok = stopped.has_value();
      answer.detail = stopped ? "local stack stopped" : stopped.error().to_string();
      co_await send_control_reply(*ending->requester, answer);
    }
    // The result is that of the stop itself; a reply that could not be delivered does not change
    // it.
    co_return stopped;
  }

 private:
  void post(auto fill) {
    // The slot is filled before the signal, so the woken loop finds the event.
    fill();
    slots_.changed.notify_one();
  }

  asio::awaitable<void> watch_sigterm() {
    co_await sources_.sigterm();
    post([&] { slots_.sigterm = true; });
  }
  asio::awaitable<void> watch_control() {
    while (true) {
      auto accepted = co_await sources_.accept();
      // A failed accept is posted as well, because on_accept counts failures in a row.
      post([&] { slots_.control.emplace(std::move(accepted)); });
      co_await slots_.control_taken.wait();
    }
  }
  // The first tick comes at once; each next one a full tick after the previous was taken, so a
  // late tick pushes the rest on instead of bunching up.
  asio::awaitable<void> watch_ticks() {
    Clock::time_point next = clock_.now();
    while (true) {
      co_await clock_.sleep_until(next);
      post([&] { slots_.tick = true; });
      co_await slots_.tick_taken.wait();
      next = slots_.tick_taken_at + timings_.tick;
    }
  }
  asio::awaitable<void> watch_exit(size_t i) {
    auto exited = co_await sources_.component_exit(static_cast<StackComponent>(i));
    post([&] { slots_.exits[i].emplace(std::move(exited)); });
  }

  asio::awaitable<std::optional<Ending>> handle(SupervisorEvent event) {
    switch (event) {
      case SupervisorEvent::sigterm:
        sources_.warn("supervisor received SIGTERM; stopping the local stack");
        // The flag stays set, as this event ends the loop; the same holds for the exit slots
        // below.
        co_return Ending{};
      case SupervisorEvent::control: {
        // The value is moved out and the slot emptied before the producer is woken, otherwise its
        // next connection could be overwritten or reset.
        Result<ControlStream> accepted = std::move(*slots_.control);
        slots_.control.reset();
        slots_.control_taken.notify_one();
        co_return co_await on_accept(std::move(accepted));
      }
      case SupervisorEvent::tick:
        slots_.tick = false;
        slots_.tick_taken_at = clock_.now();
        slots_.tick_taken.notify_one();
        co_return co_await on_tick();
      default: {
        // Maps the event to a component index: postgresql_exit is 5 and server_exit is 3, which
        // gives 2, PostgreSQL.
        size_t i = static_cast<size_t>(event) - static_cast<size_t>(SupervisorEvent::server_exit);
        Result<ExitStatus>& exited = *slots_.exits[i];
        // A failed wait for the exit also ends the loop, with the error of the wait in place of an
        // exit status.
        if (!exited) co_return failed(std::move(exited).error());
        co_return failed(nolt::Error::format("{} exited unexpectedly: {}", kComponentNames[i],
                                             format_exit_status(*exited)));
      }
    }
  }

  asio::awaitable<std::optional<Ending>> on_accept(Result<ControlStream> accepted) {
    if (!accepted) {
      // The count covers failures in a row. With a tolerance of 3, the first three are warned
      // about and followed by a pause, and the fourth ends the loop.
      if (accept_failures_ >= timings_.tolerated_accept_failures) {
        co_return failed(
            nolt::Error::format("supervisor control socket keeps failing: {}", accepted.error()));
      }
      ++accept_failures_;
      sources_.warn(fmt::format("supervisor control accept failed: {}", accepted.error()));
      co_await clock_.sleep_for(timings_.accept_pause);
      co_return std::nullopt;
    }
    accept_failures_ = 0;
    ControlStream& stream = *accepted;
    // The loop handles nothing else while it reads, so this deadline bounds how long a silent
    // client can hold up ticks and exit events.
    auto line = co_await nolt::async::with_deadline(clock_, timings_.control_read,
                                                    read_request_line(stream));
    if (!line) co_return std::nullopt;  // silent, broken or not UTF-8: no answer

    Result<ControlRequest> request = line->size() > kControlLineMax
                                         ? Result<ControlRequest>(nolt::fail("request too long"))
                                         : decode_control_request(*line);
    // g++ 12 destroys a temporary argument of a co_await twice: the answer is a named local.
    ControlResponse answer;
    // The bearer is checked before the command is looked at. Oversized, malformed and
    // unauthenticated requests get the same answer, so the reply does not tell them apart.
    if (!request ||
        !nolt::constant_time_equal(request->supervisor_bearer, settings_.supervisor_bearer)) {
      answer.detail = "authentication required";
    } else if (request->command == "stop") {
      // The stream moves into the Ending and stays open, so that run can report the outcome once
      // the stop has finished.
      co_return Ending{std::nullopt, std::move(stream)};
    } else if (request->command == "ensure") {
      // The hold is placed before the reply goes out, so a client told that the stack is ready
      // already has its time reserved.
      add_request_hold(holds_, *request, clock_.now(), timings_);
      answer = {true, "local stack is ready", settings_.endpoints};
    } else {
      answer.detail = "unsupported supervisor command";
    }
    co_await send_control_reply(stream, answer);
    co_return std::nullopt;
  }

  asio::awaitable<void> send_control_reply(ControlStream& stream, const ControlResponse& answer) {
    auto text = encode_control_response(answer);
    Result<void> sent;
    if (!text) {
      sent = std::unexpected(std::move(text).error());
    } else {
      // Socket writes go out with MSG_NOSIGNAL: a client that hung up is a write error here.
      *text += '\n';
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*text),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) sent = std::unexpected(nolt::os_error(ec.value()));
    }
    if (!sent) {
      sources_.warn(fmt::format("supervisor control reply was not delivered: {}", sent.error()));
    }
    // The connection serves one request; closing it also shows the client the end of the stream
    // when no reply was written.
    boost::system::error_code ignored;
    stream.close(ignored);
  }

  asio::awaitable<std::optional<Ending>> on_tick() {
    const auto instant = clock_.now();
    const int64_t wall_ms = clock_.epoch_ms();
    const auto monotonic_step =
        std::chrono::duration_cast<milliseconds>(instant - previous_instant_);
    std::optional<milliseconds> wall_step;
    // A wall clock that went backwards leaves the step empty, which clock_jumped counts as a jump.
    if (wall_ms >= previous_wall_ms_) wall_step = milliseconds(wall_ms - previous_wall_ms_);
    if (clock_jumped(monotonic_step, wall_step, timings_.clock_jump)) {
      add_hold(holds_, std::string(kPostWakeHold), instant, timings_.post_wake_hold);
    }
    // Updated before the poll, so the next tick measures from the start of this one and a failed
    // poll cannot leave old baselines behind.
    previous_instant_ = instant;
    previous_wall_ms_ = wall_ms;

    auto polled = co_await nolt::async::with_deadline(clock_, timings_.activity_poll,
                                                      sources_.poll_activity());
    if (!polled && nolt::async::is_deadline_expiry(polled.error())) {
      polled = nolt::fail("server lifecycle request timed out");
    }
    // Read again because the poll may have taken a while; the earlier instant would let holds that
    // ran out meanwhile still count.
    const auto now = clock_.now();
    if (!polled) {
      if (!first_failure_) first_failure_ = now;
      // Whole seconds since the first failure of the current run are compared, so 29.9 s counts as
      // 29 and does not yet reach a limit of 30 s.
      if (std::chrono::floor<std::chrono::seconds>(now - *first_failure_) >= timings_.unreachable) {
        co_return failed(nolt::Error::format("local server has been unreachable for {}: {}",
                                             nolt::duration_text(timings_.unreachable),
                                             polled.error()));
      }
      sources_.warn(
          fmt::format("local activity poll failed; idle shutdown deferred: {}", polled.error()));
      // Without an answer the holds are left as they are and idleness is not judged.
      co_return std::nullopt;
    }
    first_failure_.reset();
    // Fulfilled holds go first, so a hold that the server reports as used does not block the
    // shutdown check of the same tick.
    remove_fulfilled_holds(holds_, *polled);
    expire_holds(holds_, now);
    if (!idle_shutdown_due(*polled, holds_, now, timings_.idle_timeout)) co_return std::nullopt;
    std::string ingest = polled->has_last_committed_ingest_ago_ms()
                             ? fmt::format("{}ms ago", polled->last_committed_ingest_ago_ms())
                             : "none since ready";
    sources_.warn(fmt::format(
        "local stack reached idle shutdown after {}ms without keepalive activity (last committed "
        "ingest {})",
        polled->keepalive_idle_for_ms(), ingest));
    co_return Ending{};
  }

  LoopSources& sources_;
  const Clock& clock_;
  const LoopSettings& settings_;
  const SupervisorTimings& timings_;
  Slots slots_;
  SupervisorHolds holds_;
  Clock::time_point previous_instant_{};
  int64_t previous_wall_ms_ = 0;
  std::optional<Clock::time_point> first_failure_;
  size_t accept_failures_ = 0;
};

}  // namespace

asio::awaitable<Result<void>> run_event_loop(LoopSources& sources, const Clock& clock,
                                             const LoopSettings& settings) {
  EventLoop loop(sources, clock, settings);
  co_return co_await loop.run();
}

}  // namespace nolt_local::supervisor
