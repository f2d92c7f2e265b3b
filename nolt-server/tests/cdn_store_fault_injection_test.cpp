// The disk media store under faults: what a failed, abandoned or racing put leaves behind, the
// sweep of stale temporaries, a file truncated under a reader, deduplication, and uploads
// streamed in before their key is known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/core/log.h"
#include "common/testing/run_io.h"
#include "nolt-server/src/cdn_store/local.h"

namespace nolt_server::cdn_store {
namespace {

using nolt::testing::run_io;

namespace fs = std::filesystem;
using nolt::Result;
using namespace std::chrono_literals;

// Exercises LocalStore on a real directory that each test creates and removes. Objects enter
// either through a put, which writes a temporary and renames it, or through a streamed upload,
// which has no name until its key is given; both end at the same path. After each fault the tests
// look at the directory itself, because a returned error alone doesn't show what was left behind.
// Most tests share this key: 64 hex digits and an extension, whose first four digits place it
// under 01/23.
const std::string kKey = "0123abcd" + std::string(56, 'e') + ".png";

// The content depends only on the length and the seed, so two calls with the same arguments give
// equal bytes. The deduplication test relies on that.
std::shared_ptr<const std::string> bytes_of(size_t n, char seed = 1) {
  auto s = std::make_shared<std::string>(n, '\0');
  for (size_t i = 0; i < n; ++i) (*s)[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that doesn't exist yields an empty list instead of an
  // exception. The names are sorted because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_temp(const fs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.ends_with(".tmp")) return true;
  }
  return false;
}

// Reads a whole object through the store, chunk by chunk.
struct ReadAll {
  // Keeps the size of each piece, so that a test can check the chunking as well as the content.
  std::vector<size_t> chunks;
  std::string bytes;
  std::string error;
};
// The key is taken by value and lives in the coroutine's frame, while the store is a reference and
// must outlive the read. If the body fails midway, the pieces received so far stay in the result
// beside the error.
asio::awaitable<ReadAll> read_all(const cdn_store::LocalStore& store, std::string key,
                                  std::optional<cdn_store::ByteRange> range = {}) {
  ReadAll out;
  auto read = co_await store.get(key, range);
  if (!read) {
    out.error = read.error().to_string();
    co_return out;
  }
  auto* found = std::get_if<cdn_store::Found>(&*read);
  if (!found) {
    out.error = std::holds_alternative<cdn_store::NotFound>(*read) ? "not found" : "unsatisfiable";
    co_return out;
  }
  while (true) {
    auto piece = co_await found->body->next();
    if (!piece) {
      out.error = piece.error().to_string();
      co_return out;
    }
    if (!*piece) co_return out;
    out.chunks.push_back((*piece)->size());
    out.bytes += **piece;
  }
}

class CdnStoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / fmt::format("cdn_store_{}_{}", ::getpid(), counter_++);
    // A directory left by an earlier process with the same id would add files to the listings, so
    // it is removed first.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Spelled out from the first four digits of kKey and not computed by the store's code, so a
  // change of the layout shows up as a failure.
  fs::path shard() const { return root_ / "01" / "23"; }
  fs::path object() const { return shard() / kKey; }
  Result<void> put(const cdn_store::LocalStore& store, std::shared_ptr<const std::string> bytes) {
    return run_io(store.put(kKey, std::move(bytes)));
  }

  static inline int counter_ = 0;
  fs::path root_;
};

TEST_F(CdnStoreFaultTest, StoresUnderTheShardAndReadsBackIn64KiBChunks) {
  cdn_store::LocalStore store(root_.string());
  EXPECT_EQ(local_object_path(root_.string(), kKey), object().string());
  auto bytes = bytes_of(200000);
  ASSERT_TRUE(put(store, bytes).has_value());
  EXPECT_EQ(names_in(shard()), std::vector<std::string>{kKey});

  ReadAll whole = run_io(read_all(store, kKey));
  EXPECT_EQ(whole.error, "");
  // 200000 bytes are three chunks of 65536, 196608 together, and a rest of 3392.
  EXPECT_EQ(whole.chunks, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(whole.bytes, *bytes);

  // An end past the object is cut to its size, so this range returns the last ten bytes, 199990 to
  // 199999. A start equal to the size, as in the next check, has no byte to return and is
  // unsatisfiable.
  ReadAll tail = run_io(read_all(store, kKey, cdn_store::Bounded{199990, 300000}));
  EXPECT_EQ(tail.bytes, bytes->substr(199990));
  EXPECT_EQ(run_io(read_all(store, kKey, cdn_store::From{200000})).error, "unsatisfiable");
  EXPECT_EQ(run_io(read_all(store, "0a1b" + std::string(60, '0') + ".png")).error, "not found");
}

TEST_F(CdnStoreFaultTest, SecondPutOfTheSameBytesKeepsTheFileAndItsTime) {
  cdn_store::LocalStore store(root_.string());
  ASSERT_TRUE(put(store, bytes_of(1000)).has_value());
  // An old time makes a rewrite visible: any new write of the file would move its modification
  // time to the present. The first entry is the access time, the second the modification time.
  timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, object().c_str(), old_times, 0), 0);

  // Capturing starts after the first put, whose own "stored" message would otherwise fail the
  // check in the loop.
  nolt::log::ScopedCapture capture;
  ASSERT_TRUE(put(store, bytes_of(1000)).has_value());
  struct stat st;
  ASSERT_EQ(::stat(object().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  bool dedup_logged = false;
  for (const auto& e : capture.events()) {
    if (e.message == "CDN resource already exists (dedup)" && e.field("key") == kKey)
      dedup_logged = true;
    EXPECT_NE(e.message, "CDN resource stored");
  }
  EXPECT_TRUE(dedup_logged);
}

// The age is cut to whole seconds and must exceed 3600, so 3600.9 s stays and 3601 s goes. The
// name must end in ".tmp", with the dot, and a file dated in the future has a negative age and
// stays.
TEST_F(CdnStoreFaultTest, SweepRemovesOnlyTemporariesOfAWholeHourAndOneSecond) {
  auto clock = std::make_shared<nolt::async::ManualClock>(1'700'000'000'000);
  cdn_store::LocalStore store(root_.string(), clock);
  fs::create_directories(shard());
  struct Aged {
    std::string name;
    int64_t age_ms;
    bool stays;
  };
  const Aged files[] = {
      {"a.tmp", 3'600'900, true},  // 3600.9 s: whole seconds 3600
      {"b.tmp", 3'601'000, false},     {"c.tmp", 90'000'000, false},
      {"x.tmp.bak", 90'000'000, true}, {".tmp", 90'000'000, false},  // four bytes is long enough
      {"tmp", 90'000'000, true},       {"future.tmp", -5'000, true},
  };
  for (const Aged& f : files) {
    std::ofstream(shard() / f.name) << "left over";
    int64_t mtime_ms = 1'700'000'000'000 - f.age_ms;
    // Splits milliseconds into seconds and nanoseconds. For a.tmp, 1699996399100 ms becomes
    // 1699996399 s and 100000000 ns; without the fraction its age would be 3601 s and it would be
    // swept.
    timespec t[2] = {{mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000},
                     {mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (shard() / f.name).c_str(), t, 0), 0);
  }
  // The sweep is part of a put into the same shard and has finished when the put returns.
  ASSERT_TRUE(put(store, bytes_of(10)).has_value());
  for (const Aged& f : files) EXPECT_EQ(fs::exists(shard() / f.name), f.stays) << f.name;
}

TEST_F(CdnStoreFaultTest, FileWhereTheShardDirectoryGoes) {
  cdn_store::LocalStore store(root_.string());
  fs::create_directories(root_ / "01");
  std::ofstream(shard()) << "not a directory";
  auto r = put(store, bytes_of(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Failed to create dir: ")) << r.error().message();
  EXPECT_EQ(names_in(root_ / "01"), std::vector<std::string>{"23"});
}

TEST_F(CdnStoreFaultTest, RenameOntoADirectoryLeavesNoTemporary) {
  cdn_store::LocalStore store(root_.string());
  // The directory appears at the object's path while the put writes its temporary, after the
  // existence check has passed.
  std::atomic<bool> done = false;
  // Polls for the temporary, whose appearance shows that the put is past its existence check, and
  // then blocks the final path with a directory. A file can't be renamed onto a directory, so the
  // last step of the put fails.
  std::thread racer([&] {
    while (!done) {
      if (has_temp(shard())) {
        fs::create_directories(object());
        std::ofstream(object() / "occupant") << "x";
        return;
      }
      std::this_thread::yield();
    }
  });
  // 64 MiB keeps the put writing long enough for the other thread to notice the temporary.
  auto r = put(store, bytes_of(64 << 20));
  // Ends the polling if no temporary was ever seen. The join has to come before the assertions,
  // since a failed ASSERT returns from the test and destroying a joinable thread terminates the
  // process.
  done = true;
  racer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Failed to store file: ")) << r.error().message();
  EXPECT_FALSE(has_temp(shard()));
  EXPECT_TRUE(fs::is_directory(object()));
}

TEST_F(CdnStoreFaultTest, AbandonedPutRemovesItsTemporary) {
  using namespace asio::experimental::awaitable_operators;
  cdn_store::LocalStore store(root_.string());
  auto bytes = bytes_of(64 << 20);
  size_t winner = run_io([&]() -> asio::awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    // The operator cancels the side that is still running once the other succeeds, and resumes
    // after both have ended. Index 1 is the timer, so the put was cancelled while it was writing,
    // and its cleanup must be complete when run_io returns.
    auto r = co_await (store.put(kKey, bytes) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(has_temp(shard()));
  EXPECT_FALSE(fs::exists(object()));
}

TEST_F(CdnStoreFaultTest, TruncatedUnderAReaderEndsWithEarlyEof) {
  cdn_store::LocalStore store(root_.string());
  ASSERT_TRUE(put(store, bytes_of(4 << 20)).has_value());
  // The reader reads ahead at most 1 MiB: what it read before the truncation still arrives,
  // the next read finds the file short.
  auto [delivered, error] = run_io([&]() -> asio::awaitable<std::pair<size_t, std::string>> {
    auto read = co_await store.get(kKey, std::nullopt);
    auto& found = std::get<cdn_store::Found>(*read);
    size_t bytes = 0;
    auto piece = co_await found.body->next();
    bytes += (*piece)->size();
    // The new length lies below the 1 MiB already read, so the next read from the file starts past
    // its end and gets nothing.
    EXPECT_EQ(::truncate(object().c_str(), 100000), 0);
    while (true) {
      piece = co_await found.body->next();
      if (!piece || !*piece) break;
      EXPECT_EQ((*piece)->size(), 65536u);
      bytes += (*piece)->size();
    }
    std::string text = piece ? std::string("no error") : piece.error().to_string();
    auto after = co_await found.body->next();
    EXPECT_TRUE(after.has_value() && !*after);  // nothing after the error
    co_return std::pair{bytes, text};
  }());
  // Sixteen full pieces of 65536 bytes arrive, the first one included. The error comes only after
  // the buffered data is used up.
  EXPECT_EQ(delivered, size_t{1} << 20);
  EXPECT_EQ(error, "early eof");
}

TEST_F(CdnStoreFaultTest, ConcurrentPutsOfOneKeyAllSucceed) {
  cdn_store::LocalStore store(root_.string());
  auto bytes = bytes_of(1 << 20);
  asio::io_context io;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 12; ++i) {
    // All twelve puts share one context and one thread, so they interleave where they suspend.
    // Each counts only if it neither threw nor returned an error, so losing the race to another
    // put must also be a success.
    asio::co_spawn(io, store.put(kKey, bytes), [&](std::exception_ptr e, Result<void> r) {
      if (!e && r) ++ok;
    });
  }
  io.run();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(names_in(shard()), std::vector<std::string>{kKey});
  EXPECT_EQ(run_io(read_all(store, kKey)).bytes, *bytes);
}

TEST_F(CdnStoreFaultTest, RootRemovedWhileRunningIsCreatedAgain) {
  cdn_store::LocalStore store(root_.string());
  fs::remove_all(root_);
  ASSERT_TRUE(put(store, bytes_of(10)).has_value());
  EXPECT_TRUE(fs::exists(object()));
}

// Appends `bytes` in pieces of `piece` bytes to a new upload of the store.
asio::awaitable<std::unique_ptr<cdn_store::ObjectUpload>> streamed(
    const cdn_store::LocalStore& store, const std::string& bytes, size_t piece) {
  auto upload = co_await store.begin_upload();
  EXPECT_TRUE(upload) << "the test root holds unnamed files";
  // A null upload means that the store can't stream here, for example because the root is missing.
  // It is returned as null for the caller to handle.
  if (!upload) co_return nullptr;
  // The last piece may be shorter, because substr stops at the end. The view points into `bytes`,
  // which must stay alive until each append has finished.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    auto appended = co_await upload->append(std::string_view(bytes).substr(at, piece));
    EXPECT_TRUE(appended) << appended.error().to_string();
  }
  co_return upload;
}

// Every regular file under the root, wherever it is.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> files;
  // Throws if the root is missing, unlike names_in, and looks into every subdirectory, so a stray
  // file is found outside the shard too.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root).string());
  }
  return files;
}

TEST_F(CdnStoreFaultTest, StreamedUploadIsStoredAsAPutAndDedups) {
  cdn_store::LocalStore store(root_.string());
  auto bytes = bytes_of(3 << 20);
  ASSERT_TRUE(run_io([&]() -> asio::awaitable<Result<void>> {
    auto upload = co_await streamed(store, *bytes, 1 << 20);
    EXPECT_TRUE(files_under(root_).empty()) << "nothing is named before the key is known";
    co_return co_await upload->store(kKey);
  }()));
  EXPECT_EQ(files_under(root_), std::vector<std::string>{fs::relative(object(), root_).string()});
  EXPECT_EQ(run_io(read_all(store, kKey)).bytes, *bytes);
  struct stat before {};
  ASSERT_EQ(::stat(object().c_str(), &before), 0);

  ASSERT_TRUE(run_io([&]() -> asio::awaitable<Result<void>> {
    auto upload = co_await streamed(store, *bytes, 1 << 20);
    co_return co_await upload->store(kKey);
  }()));
  struct stat after {};
  ASSERT_EQ(::stat(object().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The same inode proves that the file was not replaced by an identical one, which the content
  // could not show.
  EXPECT_EQ(after.st_ino, before.st_ino) << "a dedup leaves the first file in place";
  EXPECT_EQ(names_in(shard()), std::vector<std::string>{kKey});
}

TEST_F(CdnStoreFaultTest, UploadDroppedBeforeItIsStoredLeavesNothing) {
  cdn_store::LocalStore store(root_.string());
  auto bytes = bytes_of(2 << 20);
  // The returned upload is discarded at once, and its destructor has to clean up without store()
  // having been called.
  run_io([&]() -> asio::awaitable<void> { co_await streamed(store, *bytes, 1 << 16); }());
  EXPECT_TRUE(files_under(root_).empty());
  // The shard directories are created only when an upload is stored, so a dropped one doesn't
  // leave empty directories either.
  EXPECT_FALSE(fs::exists(shard()));
  // Nothing of the dropped upload stays open in this process either.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Linux shows an open file without a name under the directory it was created in, so a leaked
    // descriptor still matches the root's prefix. A descriptor that is gone by now gives an empty
    // path, which doesn't match.
    auto target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_FALSE(target.starts_with(root_.string())) << target;
  }
}

// A put creates a missing root again, but begin_upload returns null and leaves it missing, so the
// caller has to choose another way to store the object.
TEST_F(CdnStoreFaultTest, UploadIntoAMissingRootIsLeftToTheCaller) {
  fs::remove_all(root_);
  cdn_store::LocalStore store(root_.string());
  EXPECT_EQ(run_io(store.begin_upload()), nullptr);
}

}  // namespace
}  // namespace nolt_server::cdn_store
