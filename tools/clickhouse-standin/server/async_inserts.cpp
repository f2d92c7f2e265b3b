#include "tools/clickhouse-standin/server/async_inserts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tools/clickhouse-standin/sql/error.h"

namespace clickhouse_standin {
namespace {

// The settings that steer the queue; every other setting shapes the insert and so its buffer.
constexpr std::string_view kQueueSettings[] = {
    "async_insert",
    "wait_for_async_insert",
    "wait_for_async_insert_timeout",
    "async_insert_max_data_size",
    "async_insert_max_query_number",
    "async_insert_busy_timeout_ms",
    "async_insert_busy_timeout_max_ms",
    "async_insert_busy_timeout_min_ms",
    "async_insert_use_adaptive_busy_timeout",
    "async_insert_busy_timeout_increase_rate",
    "async_insert_busy_timeout_decrease_rate",
    "async_insert_stale_timeout_ms",
    "async_insert_poll_timeout_ms",
};

// The paces kept at most, and how long an idle statement's pace outlives its last buffer.
constexpr size_t kPaceLimit = 4096;
constexpr auto kPaceKept = std::chrono::minutes(1);

bool steers_queue(std::string_view name) {
  return std::find(std::begin(kQueueSettings), std::end(kQueueSettings), name) !=
         std::end(kQueueSettings);
}

// The last value given for `name` (a later URL setting wins).
const std::string* last_value(const Settings& settings, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : settings)
    if (n == name) found = &v;
  return found;
}

// Only the spellings every engine takes; anything else is left for the engine to judge.
std::optional<bool> bool_value(const std::string& v) {
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

template <class Number>
std::optional<Number> number_value(const std::string& v) {
  Number n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The glob that names every file of a buffer: "/proc/self/fd/D/{1,2,3}".
std::string glob_of(int dir_fd, const std::vector<std::unique_ptr<InsertData>>& files) {
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ",") + f->name();
  return fmt::format("/proc/self/fd/{}/{{{}}}", dir_fd, names);
}

}  // namespace

std::optional<AsyncInsertSettings> AsyncInsertSettings::of(const Settings& settings) {
  const std::string* on = last_value(settings, "async_insert");
  if (!on || bool_value(*on) != true) return std::nullopt;
  AsyncInsertSettings s;
  bool parsed = true;
  auto take = [&](std::string_view name, auto parse, auto&& into) {
    if (const auto* v = last_value(settings, name)) {
      auto value = parse(*v);
      parsed = parsed && value;
      if (value) into(*value);
    }
  };
  using std::chrono::milliseconds;
  take("wait_for_async_insert", bool_value, [&](bool b) { s.wait = b; });
  take("async_insert_max_data_size", number_value<uint64_t>,
       [&](uint64_t n) { s.max_data_size = n; });
  take("async_insert_use_adaptive_busy_timeout", bool_value, [&](bool b) { s.adaptive = b; });
  take("async_insert_busy_timeout_min_ms", number_value<uint64_t>,
       [&](uint64_t n) { s.busy_timeout_min = milliseconds(n); });
  // async_insert_busy_timeout_ms is the older name of the maximum.
  for (std::string_view name : {"async_insert_busy_timeout_ms", "async_insert_busy_timeout_max_ms"})
    take(name, number_value<uint64_t>, [&](uint64_t n) { s.busy_timeout_max = milliseconds(n); });
  take("async_insert_busy_timeout_increase_rate", number_value<double>,
       [&](double r) { s.increase_rate = r; });
  take("async_insert_busy_timeout_decrease_rate", number_value<double>,
       [&](double r) { s.decrease_rate = r; });
  take("wait_for_async_insert_timeout", number_value<uint64_t>,
       [&](uint64_t n) { s.wait_timeout = std::chrono::seconds(n); });
  if (!parsed) return std::nullopt;
  return s;
}

Settings AsyncInsertSettings::insert_settings(const Settings& settings) {
  Settings kept;
  for (const auto& s : settings)
    if (!steers_queue(s.first)) kept.push_back(s);
  return kept;
}

struct AsyncInserts::Buffer {
  std::string statement;
  Write write;
  std::vector<std::unique_ptr<InsertData>> files;
  size_t bytes = 0;
  std::chrono::milliseconds busy_timeout;
  bool due = false;  // to be written now, without waiting out the busy timeout
  Signal due_signal;
  Signal done;  // the outcome is in
  std::shared_ptr<const Outcome> outcome;

  void make_due() {
    due = true;
    due_signal.notify_all();
  }
};

AsyncInserts::AsyncInserts(const std::string& spool_dir) {
  std::filesystem::create_directories(spool_dir);
  // A spool left by a process that stopped without writing it holds nothing anyone waits for.
  for (const auto& entry : std::filesystem::directory_iterator(spool_dir))
    std::filesystem::remove_all(entry.path());
  dir_fd_ = ::open(spool_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw std::system_error(errno, std::generic_category(), spool_dir);
}

AsyncInserts::~AsyncInserts() {
  open_.clear();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::unique_ptr<InsertData> AsyncInserts::new_file() {
  return std::make_unique<InsertData>(dir_fd_, std::to_string(next_file_++));
}

boost::asio::awaitable<std::shared_ptr<const AsyncInserts::Outcome>> AsyncInserts::add(
    std::string statement, Write write, std::unique_ptr<InsertData> data,
    const AsyncInsertSettings& settings) {
  auto& slot = open_[statement];
  if (!slot) {
    slot = std::make_shared<Buffer>();
    slot->statement = statement;
    slot->write = std::move(write);
    slot->busy_timeout = busy_timeout(statement, settings);
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, drive(slot),
                          boost::asio::detached);
  }
  std::shared_ptr<Buffer> buffer = slot;
  buffer->bytes += data->size();
  buffer->files.push_back(std::move(data));
  if (buffer->bytes >= settings.max_data_size) {
    open_.erase(statement);
    buffer->make_due();
  }
  if (!settings.wait) co_return nullptr;
  auto deadline = std::chrono::steady_clock::now() + settings.wait_timeout;
  while (!buffer->outcome) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      raise(code::TIMEOUT_EXCEEDED, "Wait for async insert timeout ({} ms) exceeded)",
            std::chrono::duration_cast<std::chrono::milliseconds>(settings.wait_timeout).count());
    co_await buffer->done.wait(left);
  }
  co_return buffer->outcome;
}

std::chrono::milliseconds AsyncInserts::busy_timeout(const std::string& statement,
                                                     const AsyncInsertSettings& settings) {
  using std::chrono::milliseconds;
  if (!settings.adaptive) return settings.busy_timeout_max;
  const auto now = std::chrono::steady_clock::now();
  if (pace_.size() >= kPaceLimit)
    std::erase_if(pace_, [&](const auto& kv) { return now - kv.second.last_due > kPaceKept; });
  auto [it, first] = pace_.try_emplace(statement);
  Pace& pace = it->second;
  const auto low = settings.busy_timeout_min, high = std::max(low, settings.busy_timeout_max);
  if (first) {
    pace.timeout = low;
  } else if (now - pace.last_due < pace.timeout) {
    pace.timeout = milliseconds(static_cast<int64_t>(
        static_cast<double>(pace.timeout.count()) * (1 + settings.increase_rate)));
  } else {
    pace.timeout = milliseconds(static_cast<int64_t>(
        static_cast<double>(pace.timeout.count()) * (1 - settings.decrease_rate)));
  }
  pace.timeout = std::clamp(pace.timeout, low, high);
  return pace.timeout;
}

boost::asio::awaitable<void> AsyncInserts::drive(std::shared_ptr<Buffer> buffer) {
  if (!buffer->due) co_await buffer->due_signal.wait(buffer->busy_timeout);
  // Whichever way it became due, later inserts start a new buffer.
  if (auto it = open_.find(buffer->statement); it != open_.end() && it->second == buffer)
    open_.erase(it);
  if (auto it = pace_.find(buffer->statement); it != pace_.end())
    it->second.last_due = std::chrono::steady_clock::now();
  writing_.push_back(buffer);
  auto outcome = std::make_shared<Outcome>();
  outcome->inserts = buffer->files.size();
  for (const auto& f : buffer->files) outcome->files.push_back(f->path());
  try {
    outcome->answer = co_await buffer->write(glob_of(dir_fd_, buffer->files));
  } catch (const std::exception& e) {
    outcome->answer.ok = false;
    outcome->answer.error = e.what();
  }
  buffer->files.clear();
  buffer->outcome = std::move(outcome);
  buffer->done.notify_all();
  std::erase(writing_, buffer);
}

boost::asio::awaitable<void> AsyncInserts::flush_all() {
  std::vector<std::shared_ptr<Buffer>> pending;
  for (auto& [_, b] : open_) pending.push_back(b);
  pending.insert(pending.end(), writing_.begin(), writing_.end());
  flush_soon();
  for (auto& b : pending)
    while (!b->outcome) co_await b->done.wait(std::chrono::hours(24));
}

void AsyncInserts::flush_soon() {
  auto open = std::move(open_);
  open_.clear();
  for (auto& [_, b] : open) b->make_due();
}

}  // namespace clickhouse_standin
