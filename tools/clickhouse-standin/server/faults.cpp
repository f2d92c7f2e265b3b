/*
 * Builds Fault objects from JSON, keeps them in the order they were added, and picks the ones that
 * apply to a statement. Firing hands out copies, so removing a fault does not disturb a request
 * already acting on it. Held requests are coroutines sharing two id lists and one signal: hold()
 * enters an id in held_, release() copies ids to released_, and wait_held() watches the length of
 * held_.
 */
#include "tools/clickhouse-standin/server/faults.h"

#include <algorithm>
#include <stdexcept>

namespace clickhouse_standin {
namespace {

// Read in both directions: from_json looks up the name, to_json the action. An action without a
// row here could not be requested and would be written out as an empty string.
constexpr std::pair<std::string_view, Fault::Action> kActions[] = {
    {"delay", Fault::Action::delay},
    {"hang", Fault::Action::hang},
    {"error", Fault::Action::error},
    {"reset", Fault::Action::reset},
    {"slow_read", Fault::Action::slow_read},
    {"hold", Fault::Action::hold},
    {"cut", Fault::Action::cut},
    {"answer", Fault::Action::answer}};

std::string from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // The first digit of a pair waits here, with -1 meaning none is pending. "4a" stores 4, then
  // appends 4 * 16 + 10 = 74. Blanks are skipped even inside a pair.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int d = digit(c);
    if (d < 0) throw std::invalid_argument("\"body_hex\" must hold hexadecimal digits");
    if (hi < 0) {
      hi = d;
    } else {
      out += static_cast<char>(hi * 16 + d);
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("\"body_hex\" must hold whole bytes");
  return out;
}

}  // namespace

Fault Fault::from_json(const nlohmann::json& j) {
  Fault f;
  if (!j.is_object() || !j.contains("match") || !j["match"].is_string())
    throw std::invalid_argument("a fault needs a string \"match\"");
  f.match = j["match"];
  std::string action = j.value("action", "");
  auto it = std::find_if(std::begin(kActions), std::end(kActions),
                         [&](const auto& a) { return a.first == action; });
  if (it == std::end(kActions))
    throw std::invalid_argument(
        "\"action\" must be delay, hang, error, reset, slow_read, hold, cut or answer");
  f.action = it->second;
  f.delay_ms = j.value("delay_ms", int64_t{0});
  f.code = j.value("code", 0);
  f.message = j.value("message", std::string("injected fault"));
  // The default depends on the action, so the action has to be resolved before this line.
  f.status = j.value("status", f.action == Action::answer ? 200u : 500u);
  if (j.contains("body_hex"))
    f.body = from_hex(j["body_hex"].get<std::string>());
  else
    f.body = j.value("body", std::string());
  f.format = j.value("format", std::string("TabSeparated"));
  f.chunk_bytes = std::max<size_t>(1, j.value("chunk_bytes", size_t{1}));
  f.body_bytes = j.value("body_bytes", size_t{0});
  f.times = j.value("times", int64_t{-1});
  if (f.action == Action::error && f.code <= 0)
    throw std::invalid_argument("an error fault needs a positive \"code\"");
  if (f.delay_ms < 0) throw std::invalid_argument("\"delay_ms\" must not be negative");
  return f;
}

nlohmann::json Fault::to_json() const {
  std::string_view action;
  for (const auto& [n, a] : kActions)
    if (a == this->action) action = n;
  return {{"id", id},
          {"match", match},
          {"action", action},
          {"delay_ms", delay_ms},
          {"code", code},
          {"message", message},
          {"status", status},
          {"chunk_bytes", chunk_bytes},
          {"body_bytes", body_bytes},
          {"body", body},
          {"format", format},
          {"times", times}};
}

int64_t Faults::add(Fault f) {
  f.id = next_id_++;
  faults_.push_back(f);
  return f.id;
}

void Faults::clear() {
  faults_.clear();
}

bool Faults::remove(int64_t id) {
  return std::erase_if(faults_, [&](const Fault& f) { return f.id == id; }) > 0;
}

// Among matching faults with the same action the one added first wins. The later one is skipped
// before its count is touched, so with two error faults of times 1 the first matching statement
// gets the first and the next statement gets the second. An empty match fits every statement.
std::vector<Fault> Faults::fire(std::string_view statement) {
  std::vector<Fault> out;
  for (auto& f : faults_) {
    if (f.times == 0 || statement.find(f.match) == std::string_view::npos) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Fault& o) { return o.action == f.action; }))
      continue;
    // A negative count is left alone and so never runs out. The copy handed out carries the count
    // after this use.
    if (f.times > 0) --f.times;
    out.push_back(f);
  }
  std::erase_if(faults_, [](const Fault& f) { return f.times == 0; });
  return out;
}

boost::asio::awaitable<void> Faults::hold(int64_t fault_id) {
  held_.push_back(fault_id);
  changed_.notify_all();
  for (;;) {
    // The time limit only bounds one wait; a wake-up without a released entry for this fault goes
    // round again.
    co_await changed_.wait(std::chrono::hours(24));
    auto r = std::find(released_.begin(), released_.end(), fault_id);
    if (r != released_.end()) {
      // One entry frees one request, so requests held by the same fault each take their own.
      released_.erase(r);
      break;
    }
  }
  held_.erase(std::find(held_.begin(), held_.end(), fault_id));
  changed_.notify_all();
}

boost::asio::awaitable<bool> Faults::wait_held(size_t count, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so wake-ups that leave too few requests held do not extend the
  // timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (held_.size() < count) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    co_await changed_.wait(deadline - now);
  }
  co_return true;
}

size_t Faults::release(std::optional<int64_t> fault_id) {
  size_t n = 0;
  // held_ is not shortened here: each request removes its own entry when it resumes, and held()
  // counts it until then.
  for (int64_t id : held_) {
    if (fault_id && id != *fault_id) continue;
    released_.push_back(id);
    ++n;
  }
  changed_.notify_all();
  return n;
}

}  // namespace clickhouse_standin
