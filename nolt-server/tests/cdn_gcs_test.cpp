// The bucket backend against tools/gcs-fake: uploads and their retries, error classes and
// messages, reads and their length checks, the inventory, over HTTP and HTTPS.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/async/spawn.h"
#include "common/core/metrics.h"
#include "common/testing/run_io.h"
#include "common/testing/scoped_env.h"
#include "common/testing/tls_certs.h"
#include "nolt-server/src/cdn_store/gcs.h"
#include "nolt-server/src/cdn_store/gcs_errors.h"
#include "nolt-server/src/cdn_store/inventory.h"

// Runs GcsStore against a Python fake bucket service that each fixture starts as a child process.
// A test usually puts objects or queues faults through the fake's control paths, runs one store
// operation to completion, then compares the result, the exact error text, the growth of the error
// counters and the requests in the fake's log. Counters and gauges belong to the whole process, so
// error checks take a snapshot before the operation and look only at the difference. The fake has
// to be listening before its key file can be written, and both have to exist before a store is
// created.
extern char** environ;

namespace nolt_server::cdn_store {
namespace {

using nolt::testing::run_io;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolt::Result;

// Makes a fresh unencrypted 2048-bit key for every fake, so no key is kept with the tests. The
// data pointer refers to memory owned by the BIO, which is why the text is copied into a string
// before the BIO is freed.
std::string rsa_private_key_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Builds the name an object is stored under: 64 lowercase hex digits of the content's SHA-256, a
// dot and the extension. Uploads refuse a name without a full hash, so tests derive their keys
// here.
std::string sha256_key(std::string_view bytes, std::string_view ext) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex + "." + std::string(ext);
}

uint64_t errors(cdn_store::GcsErrorClass c) {
  return nolt::metrics::registry()
      .counter("vadr2_cdn_gcs_errors_total", {{"class", to_string(c)}})
      .value();
}

// Counts of every class, to compare before and after one operation.
std::map<std::string, uint64_t> error_counts() {
  std::map<std::string, uint64_t> m;
  // Walks the enumerators by number, which relies on `read` being the last one and on the values
  // having no gaps. A class added after `read` would be left out of every comparison.
  for (int i = 0; i <= static_cast<int>(cdn_store::GcsErrorClass::read); ++i) {
    auto c = static_cast<cdn_store::GcsErrorClass>(i);
    m[std::string(to_string(c))] = errors(c);
  }
  return m;
}
// Keeps just the classes whose counter moved, with the amount. An empty map therefore means that
// no error was counted, and an exact comparison also catches a class that should not have grown.
std::map<std::string, uint64_t> grown(const std::map<std::string, uint64_t>& before) {
  std::map<std::string, uint64_t> d;
  for (const auto& [k, v] : error_counts()) {
    if (v != before.at(k)) d[k] = v - before.at(k);
  }
  return d;
}

// The fake as a child process, its key file and a store pointed at it.
class GcsFake {
 public:
  // The order of the steps matters: the fake receives the path of its key file at start, but the
  // file is written last, because its token_uri contains the port that the fake reports once it is
  // running.
  explicit GcsFake(const fs::path& dir, bool tls = false, int page_size = 2) : dir_(dir) {
    fs::create_directories(dir);
    key_file_ = (dir / "key.json").string();
    std::vector<std::string> args = {"/usr/bin/python3", NOLT_GCS_FAKE, "--key-file",
                                     key_file_,          "--page-size", std::to_string(page_size)};
    if (tls) {
      // The certificate is issued for localhost, so the HTTPS base URL further down uses that
      // name. The plain variant uses 127.0.0.1.
      auto pair = nolt::testing::self_signed({"localhost"});
      std::ofstream(dir / "cert.pem") << pair->cert_pem;
      std::ofstream(dir / "tls_key.pem") << pair->key_pem;
      args.insert(args.end(), {"--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                               (dir / "tls_key.pem").string()});
    }
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, through which it reports its
    // port.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // These pointers refer into the strings of `args`, so `args` must not change until the spawn
    // call has returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent has closed its own copy of the write end by now. If the child exits without
    // printing anything, fgets reports end of file instead of waiting forever.
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {};
    EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    int port = 0;
    EXPECT_EQ(std::sscanf(line, "ready port=%d", &port), 1) << line;
    base_ =
        fmt::format("{}://{}:{}", tls ? "https" : "http", tls ? "localhost" : "127.0.0.1", port);
    // The service-account file that the store loads. Its token_uri points back at the fake, so
    // token requests reach the same process as uploads and reads.
    nlohmann::json key = {{"type", "service_account"},
                          {"client_email", "media@nolt-test.iam.example"},
                          {"private_key", rsa_private_key_pem()},
                          {"private_key_id", "k1"},
                          {"token_uri", base_ + "/token"}};
    std::ofstream(key_file_) << key.dump();
  }
  // Waiting after the signal reaps the child, so no zombie or running server is left when the next
  // test starts its own fake.
  ~GcsFake() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  const std::string& base() const { return base_; }
  const std::string& key_file() const { return key_file_; }

  // Creates a store with pauses short enough for tests. `backoff` is the first pause between
  // upload attempts and `limit` bounds the wait for an answer. Reads are also capped at 5 s: the
  // default of 10 s gives a read limit of 5 s, while 1000 ms gives 1 s for both.
  std::shared_ptr<GcsStore> store(std::chrono::milliseconds backoff = 20ms,
                                  std::chrono::milliseconds limit = 10s) const {
    cdn_store::GcsSettings s;
    s.base_url = base_;
    s.upload_backoff = backoff;
    s.retry.initial = 1ms;
    s.retry.cap = 8ms;
    s.read = std::min<std::chrono::milliseconds>(limit, 5s);
    s.upload_total = limit;
    auto store = GcsStore::create("nolt-media", key_file_, s);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // store that was created.
    EXPECT_TRUE(store.has_value()) << store.error().to_string();
    return *store;
  }

  // Talks to the fake directly, past the store under test. Only the arrival of an answer is
  // checked, not its status, and a body that can't be read comes back as an empty string. The
  // request and client are captured by reference, which works because run_io returns only when the
  // coroutine is done.
  std::string control(std::string method, std::string path, std::string body = {}) const {
    nolt::http::Client client;
    nolt::http::Request req{.method = std::move(method),
                            .url = base_ + path,
                            .headers = {},
                            .body = std::move(body),
                            .source = {},
                            .content_length = {},
                            .limits = {.connect = {}, .read = {}, .total = 10s}};
    return run_io([&]() -> asio::awaitable<std::string> {
      auto answer = co_await client.send(req);
      EXPECT_TRUE(answer.has_value());
      auto text = co_await answer->read_all(1 << 24);
      co_return text.value_or("");
    }());
  }
  void faults(const nlohmann::json& list) const { control("POST", "/_fake/faults", list.dump()); }
  void put(const std::string& name, const std::string& bytes) const {
    control("PUT", "/_fake/objects/" + name, bytes);
  }
  nlohmann::json log() const { return nlohmann::json::parse(control("GET", "/_fake/log")); }
  // Collects the fake's own timestamps, in seconds, for one kind of request. The number of entries
  // tells how many attempts were made, and the differences between them give the pauses.
  std::vector<double> times_of(std::string_view op) const {
    std::vector<double> t;
    for (const auto& e : log()) {
      if (e["op"] == op) t.push_back(e["t"].get<double>());
    }
    return t;
  }

 private:
  fs::path dir_;
  std::string key_file_;
  std::string base_;
  pid_t pid_ = -1;
};

class GcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the error counters before a test takes its first snapshot of them.
    register_gcs_error_metrics();
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart, so no two fakes share a key file.
    fake_.emplace(fs::path(::testing::TempDir()) / fmt::format("gcs_{}_{}", ::getpid(), n_++));
  }
  static inline int n_ = 0;
  std::optional<GcsFake> fake_;
};

// The bytes are copied into a shared buffer, so the upload coroutine can hold them for all its
// attempts without depending on the caller's string.
Result<void> upload(const GcsStore& store, const std::string& key, const std::string& bytes) {
  return run_io(store.upload(key, std::make_shared<const std::string>(bytes)));
}

// Flattens the outcomes of a read into one comparable value. `kind` tells how the read began and
// `error` how it ended, so "found" together with an error means that the body failed after it had
// started. `size` stays 0 for missing objects and failed reads.
struct Read {
  std::string kind;  // "found", "not found", "unsatisfiable", "error"
  std::string bytes, error;
  uint64_t start = 0, length = 0, size = 0;
};
Read read(const GcsStore& store, const std::string& key,
          std::optional<cdn_store::ByteRange> range) {
  return run_io([&]() -> asio::awaitable<Read> {
    Read r;
    auto got = co_await store.get(key, range);
    if (!got) {
      r.kind = "error";
      r.error = got.error().to_string();
      co_return r;
    }
    if (std::holds_alternative<cdn_store::NotFound>(*got)) r.kind = "not found";
    if (auto* u = std::get_if<cdn_store::Unsatisfiable>(&*got)) {
      r.kind = "unsatisfiable";
      r.size = u->size;
    }
    if (auto* f = std::get_if<cdn_store::Found>(&*got)) {
      r.kind = "found";
      r.start = f->start, r.length = f->length, r.size = f->size;
      // A piece has three outcomes: an error, which ends the loop and keeps the bytes received so
      // far; an empty optional, which is the normal end; or data to append.
      while (true) {
        auto piece = co_await f->body->next();
        if (!piece) {
          r.error = piece.error().to_string();
          break;
        }
        if (!*piece) break;
        r.bytes += **piece;
      }
    }
    co_return r;
  }());
}

TEST_F(GcsTest, UploadSendsTheMetadataBytesAndReadsComeBack) {
  auto store = fake_->store();
  std::string bytes = "123456789";
  std::string key = sha256_key(bytes, "png");
  ASSERT_TRUE(upload(*store, key, bytes).has_value());

  auto stored = nlohmann::json::parse(fake_->control("GET", "/_fake/objects/" + key));
  // The metadata must arrive byte for byte as the helper builds it, so a change in its formatting
  // fails here even if the JSON would mean the same.
  EXPECT_EQ(stored.value("metadata", ""), gcs_upload_metadata(key, "image/png", bytes));
  EXPECT_EQ(stored.value("media_head", ""), "\r\nContent-Type: image/png");
  EXPECT_EQ(stored.value("size", 0), 9);
  EXPECT_TRUE(store->boundary().starts_with("nolt_"));
  // The prefix "nolt_" has 5 characters and is followed by 32 more, 37 in total.
  EXPECT_EQ(store->boundary().size(), 5u + 32u);

  Read whole = read(*store, key, std::nullopt);
  EXPECT_EQ(whole.kind, "found");
  EXPECT_EQ(whole.bytes, bytes);
  EXPECT_EQ(whole.size, 9u);
  // The end of a bounded range is exclusive: {2, 5} covers offsets 2, 3 and 4 of "123456789",
  // which is "345". `size` still reports the whole object, 9.
  Read part = read(*store, key, cdn_store::Bounded{2, 5});
  EXPECT_EQ(part.bytes, "345");
  EXPECT_EQ(part.start, 2u);
  EXPECT_EQ(part.size, 9u);
  EXPECT_EQ(read(*store, key, cdn_store::Suffix{4}).bytes, "6789");
  EXPECT_EQ(read(*store, key, cdn_store::From{8}).bytes, "9");
  EXPECT_EQ(run_io(store->object_size(key)).value(), std::optional<uint64_t>(9));
  // A missing object is a successful answer without a value, not an error.
  EXPECT_EQ(run_io(store->object_size(sha256_key("x", "png"))).value(), std::nullopt);

  // The same bytes again: the service refuses the conditional create, the object is there.
  auto before = error_counts();
  EXPECT_TRUE(upload(*store, key, bytes).has_value());
  // A refused create whose object exists counts as success, so no error class may grow.
  EXPECT_TRUE(grown(before).empty());
}

TEST_F(GcsTest, UploadOutcomes) {
  // 1000 bytes: "x" and 333 three-byte "€"; byte 600 falls inside a character.
  std::string multibyte = "x";
  while (multibyte.size() < 1000) multibyte += "\xe2\x82\xac";
  // Error text keeps at most 600 bytes of the answer body and never splits a character. The "€"
  // characters start at offsets 1, 4, 7 and so on; the one at 598 covers bytes 598 to 600 and
  // would be cut, so the text ends after 598 bytes and the ellipsis follows.
  std::string cut403 = multibyte.substr(0, 598) + "…";
  // `classes` is the exact growth expected across all error classes, and `uploads` counts the
  // upload requests that reached the fake, retries included. `seeded` stores the object before the
  // upload starts.
  struct Case {
    std::string name;
    nlohmann::json faults;
    std::string error;  // "{key}" stands for the key
    std::map<std::string, uint64_t> classes;
    size_t uploads;
    bool seeded = false;
  };
  std::string rejection = R"({"error": {"code": 412, "message": "Precondition Failed"}})";
  // Statuses 408, 429 and 503, a reset connection and an unreadable 2xx body lead to another
  // attempt, each counted in its class. Five attempts are the budget, so five 429 answers add 5 to
  // http_429 and 1 to budget_exhausted. 403 and 404 end the upload at once. A 412 triggers a
  // metadata lookup: if the object is there, the upload succeeded, otherwise the rejection text is
  // reported. A refused token is retried before anything is uploaded, hence one upload request.
  std::vector<Case> cases = {
      {"503 then 200", {{{"op", "upload"}, {"status", 503}}}, "", {{"http_5xx", 1}}, 2},
      {"five 429",
       {{{"op", "upload"}, {"status", 429}},
        {{"op", "upload"}, {"status", 429}},
        {{"op", "upload"}, {"status", 429}},
        {{"op", "upload"}, {"status", 429}},
        {{"op", "upload"}, {"status", 429}}},
       "CDN GCS upload retry budget exhausted for {key}",
       {{"http_429", 5}, {"budget_exhausted", 1}},
       5},
      {"408 then 200", {{{"op", "upload"}, {"status", 408}}}, "", {{"http_408", 1}}, 2},
      {"412 with the object there", nlohmann::json::array(), "", {}, 1, true},
      {"412 then 404",
       {{{"op", "upload"}, {"status", 412}, {"body", "held"}}},
       "CDN GCS upload got 412 but no stored object — not a dedup hit (encryption enforcement or "
       "bucket misconfig?): held",
       {{"precondition_no_object", 1}},
       1},
      {"412 then 500",
       {{{"op", "upload"}, {"status", 412}, {"body", "held"}},
        {{"op", "metadata"}, {"status", 500}, {"body", "boom"}}},
       "412 existence check for {key}: discrimination failed (returned 500: boom); rejection was: "
       "held",
       {{"existence_check", 1}},
       1},
      {"403 with a long body",
       {{{"op", "upload"}, {"status", 403}, {"body", multibyte}}},
       "CDN GCS upload failed (403): " + cut403,
       {{"http_4xx", 1}},
       1},
      {"2xx with an unreadable body",
       {{{"op", "upload"}, {"status", 200}, {"body", "{}"}, {"unreadable", true}}},
       "",
       {{"transport", 1}},
       2},
      {"404 with an unreadable body",
       {{{"op", "upload"}, {"status", 404}, {"body", "gone"}, {"unreadable", true}}},
       "CDN GCS upload failed (404): ",
       {{"http_4xx", 1}},
       1},
      {"reset then 200", {{{"op", "upload"}, {"reset", true}}}, "", {{"transport", 1}}, 2},
      {"token refused then 200",
       {{{"op", "token"}, {"status", 400}, {"body", "no"}}},
       "",
       {{"token", 1}},
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case from the fake, since the upload count below is taken from the whole
    // log.
    fake_->control("POST", "/_fake/reset");
    // A new store holds no token yet, which the refused-token case needs to reach the token
    // request at all.
    auto store = fake_->store();
    // Different bytes for each case give different keys, so no case finds an object of an earlier
    // one by accident.
    std::string bytes = fmt::format("object {}", n++);
    std::string key = sha256_key(bytes, "png");
    if (c.seeded) fake_->put(key, bytes);
    fake_->faults(c.faults);
    auto before = error_counts();
    auto r = upload(*store, key, bytes);
    std::string expected = c.error;
    // The key is known only at run time, so the first "{key}", 5 characters long, is replaced
    // here. Texts without it stay as they are.
    if (auto at = expected.find("{key}"); at != expected.npos) expected.replace(at, 5, key);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), expected);
    EXPECT_EQ(grown(before), c.classes);
    EXPECT_EQ(fake_->times_of("upload").size(), c.uploads);
  }
}

TEST_F(GcsTest, BackoffDoublesBetweenAttempts) {
  auto store = fake_->store(50ms);
  nlohmann::json faults = nlohmann::json::array();
  // Four failures use up all but the last of the five attempts, so the upload still succeeds and
  // leaves four pauses to measure.
  for (int i = 0; i < 4; ++i) faults.push_back({{"op", "upload"}, {"status", 503}});
  fake_->faults(faults);
  std::string bytes = "backoff";
  ASSERT_TRUE(upload(*store, sha256_key(bytes, "bin"), bytes).has_value());
  auto t = fake_->times_of("upload");
  ASSERT_EQ(t.size(), 5u);
  for (size_t i = 1; i < t.size(); ++i) {
    double pause = t[i] - t[i - 1];
    // With a first pause of 50 ms the expected values are 0.05, 0.1, 0.2 and 0.4 s. The lower
    // bound allows 5% for timing differences, and the upper bound adds half a second for a busy
    // machine.
    double expected = 0.05 * (1 << (i - 1));
    EXPECT_GE(pause, expected * 0.95) << i;
    EXPECT_LT(pause, expected + 0.5) << i;
  }
}

TEST_F(GcsTest, SlowAnswersAreTimeBounded) {
  auto store = fake_->store(20ms, 1000ms);
  std::string bytes = "slow";
  std::string key = sha256_key(bytes, "bin");
  // The token comes first, then an upload answer slower than the limit: one transport class.
  ASSERT_TRUE(upload(*store, sha256_key("warm", "bin"), "warm").has_value());
  fake_->faults({{{"op", "upload"}, {"delay_ms", 2500}}, {{"op", "media"}, {"delay_ms", 2500}}});
  auto before = error_counts();
  // Each delayed answer is given up after 1 s and followed by a quick retry, so upload and read
  // together take little more than 2 s. Waiting for both answers in full would take 5 s, beyond
  // the 4.5 s checked at the end.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(upload(*store, key, bytes).has_value());
  EXPECT_EQ(grown(before), (std::map<std::string, uint64_t>{{"transport", 1}}));
  // A read waits at most the read limit for the answer, then retries.
  EXPECT_EQ(read(*store, key, std::nullopt).bytes, bytes);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);  // not 2 × 2.5 s
}

TEST_F(GcsTest, RefusesAKeyThatIsNoFullHashBeforeAnyRequest) {
  auto store = fake_->store();
  auto r = upload(*store, "abc.png", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "abc.png is not a full SHA-256 key");
  // An empty log shows that creating the store sends nothing either, and that the key is checked
  // before a token is fetched.
  EXPECT_TRUE(fake_->log().empty());
}

TEST_F(GcsTest, ReadOutcomes) {
  auto store = fake_->store();
  std::string fifty(50, 'f');
  std::string key = sha256_key(fifty, "bin");
  std::string empty_key = sha256_key("", "bin");
  fake_->put(key, fifty);
  fake_->put(empty_key, "");
  // `size` keeps its default of 0 where no size is reported. `ranged_read` is false where the
  // answer must come without a media request.
  struct Case {
    std::string name;
    std::string key;
    std::optional<cdn_store::ByteRange> range;
    nlohmann::json faults;
    std::string kind, bytes, error;
    std::map<std::string, uint64_t> classes;
    uint64_t size = 0;
    bool ranged_read = true;
  };
  // A start past the end and a suffix of 0 are unsatisfiable and report the size, 50, but a suffix
  // of an empty object is found with no bytes. Unlike an upload, a read that succeeds after a
  // retry counts no error. The three stream faults show up after the read has begun, so the kind
  // is "found" and the error comes from the body.
  std::vector<Case> cases = {
      {"from past the end",
       key,
       cdn_store::From{100},
       nlohmann::json::array(),
       "unsatisfiable",
       "",
       "",
       {},
       50},
      {"suffix 0 without a ranged read",
       key,
       cdn_store::Suffix{0},
       nlohmann::json::array(),
       "unsatisfiable",
       "",
       "",
       {},
       50,
       false},
      {"suffix of an empty object",
       empty_key,
       cdn_store::Suffix{10},
       nlohmann::json::array(),
       "found",
       "",
       "",
       {},
       0},
      {"missing",
       sha256_key("nothing", "bin"),
       std::nullopt,
       nlohmann::json::array(),
       "not found",
       "",
       "",
       {}},
      {"503 then 200 is retried",
       key,
       cdn_store::Bounded{0, 5},
       {{{"op", "media"}, {"status", 503}}},
       "found",
       "fffff",
       "",
       {},
       50},
      {"403 without a range",
       key,
       std::nullopt,
       {{{"op", "media"}, {"status", 403}, {"body", "no"}}},
       "error",
       "",
       "Failed to read object: the service answered 403: no",
       {{"read", 1}}},
      {"short stream",
       key,
       cdn_store::Bounded{0, 10},
       {{{"op", "media"}, {"range_extra", 5}}},
       "found",
       "ffffffffff",
       "object ended before its promised length",
       {{"read", 1}},
       50},
      {"long stream",
       key,
       cdn_store::Bounded{0, 10},
       {{{"op", "media"}, {"range_less", 5}}},
       "found",
       "",
       "object yielded past its promised length",
       {{"read", 1}},
       50},
      {"cut mid-body",
       key,
       std::nullopt,
       {{{"op", "media"}, {"cut", 20}}},
       "found",
       "",
       "reading the answer body: connection closed before the body ended",
       {{"read", 1}},
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->faults(c.faults);
    // The log grows across the cases, because the fake is not reset here. The count before the
    // read is the baseline.
    size_t media_before = fake_->times_of("media").size();
    auto before = error_counts();
    Read r = read(*store, c.key, c.range);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, c.error);
    // When a found body fails, the bytes that arrived before the error are not compared.
    if (c.error.empty() || c.kind != "found") {
      EXPECT_EQ(r.bytes, c.bytes);
    }
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(grown(before), c.classes);
    if (!c.ranged_read) {
      EXPECT_EQ(fake_->times_of("media").size(), media_before);
    }
  }
}

TEST_F(GcsTest, InventoryCountsEveryPageOrNothing) {
  auto store = fake_->store();
  // Both gauges are looked up once and read again after each pass, so they show what the latest
  // inventory published.
  auto objects = nolt::metrics::registry().gauge("vadr2_cdn_gcs_objects");
  auto bytes = nolt::metrics::registry().gauge("vadr2_cdn_gcs_bytes");

  run_io(run_bucket_inventory(*store));
  EXPECT_EQ(objects.value(), 0);
  EXPECT_EQ(bytes.value(), 0);

  // The objects have 10, 20, 30, 40 and 50 bytes, 150 in total.
  for (int i = 0; i < 5; ++i) fake_->put(fmt::format("o{}", i), std::string(10 * (i + 1), 'x'));
  run_io(run_bucket_inventory(*store));
  EXPECT_EQ(objects.value(), 5);
  EXPECT_EQ(bytes.value(), 150);
  // The empty bucket took one request, and five objects in pages of two take three more.
  EXPECT_EQ(fake_->times_of("list").size(), 1u + 3u);  // pages of two

  auto before = error_counts();
  // The first page succeeds and the second is refused. Both gauges must then read NaN, not the
  // partial total of the first page, so a failed pass can't be taken for a smaller bucket.
  fake_->faults({{{"op", "list"}, {"page", 2}, {"status", 403}, {"body", "denied"}}});
  run_io(run_bucket_inventory(*store));
  EXPECT_TRUE(std::isnan(objects.value()));
  EXPECT_TRUE(std::isnan(bytes.value()));
  EXPECT_EQ(grown(before), (std::map<std::string, uint64_t>{{"read", 1}}));

  // The fault applied once, so the next pass lists everything and replaces NaN with real totals.
  run_io(run_bucket_inventory(*store));
  EXPECT_EQ(objects.value(), 5);
  EXPECT_EQ(bytes.value(), 150);
}

TEST_F(GcsTest, InventoryTaskListsAtOnceThenEveryPeriod) {
  auto store = fake_->store();
  // The six-hour period runs on this manual clock, while the HTTP requests run in real time on
  // `io`. The test therefore moves the clock by hand and runs the context between the steps.
  auto clock = std::make_shared<nolt::async::ManualClock>();
  asio::io_context io;
  auto task = nolt::async::spawn(io.get_executor(), cdn_bucket_inventory_task(store, clock, 6h));
  auto listings = [&] { return fake_->times_of("list").size(); };
  while (listings() < 1) io.run_for(10ms);
  // One second short of the period, 100 ms of real time must bring no second listing. The single
  // second added afterwards completes the six hours.
  clock->advance(6h - 1s);
  io.run_for(100ms);
  EXPECT_EQ(listings(), 1u);
  clock->advance(1s);
  while (listings() < 2) io.run_for(10ms);
  task.abort();
  // Gives the aborted task time to unwind while the context and the clock still exist.
  io.run_for(50ms);
}

TEST_F(GcsTest, MalformedKeyFilesStopTheStore) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "the key file is not a JSON object"},
      {R"({"client_email":"a","private_key_id":"k","token_uri":"t"})",
       "the key file has no private_key string"},
      {R"({"client_email":"a","private_key":"nope","private_key_id":"k","token_uri":"t"})",
       "private_key is not a PEM private key"},
  };
  for (const Case& c : cases) {
    std::string path = (fs::path(::testing::TempDir()) / "bad_key.json").string();
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the store reads it.
    std::ofstream(path) << c.text;
    auto store = GcsStore::create("b", path, {});
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(),
              fmt::format("reading the service-account key file {}: {}", path, c.error));
  }
  auto missing = GcsStore::create("b", "/nonexistent/key.json", {});
  ASSERT_FALSE(missing.has_value());
}

// The certificate is self-signed, so the store can trust it only through SSL_CERT_FILE. The
// variable is set just while the store is created, which means the certificates have to be loaded
// then and not at the first request. The fake comes first because its constructor writes cert.pem.
TEST(GcsTls, TrustsTheFakeThroughSslCertFile) {
  register_gcs_error_metrics();
  GcsFake fake(fs::path(::testing::TempDir()) / fmt::format("gcs_tls_{}", ::getpid()), true);
  auto store = [&] {
    nolt::testing::ScopedEnv env(
        {{"SSL_CERT_FILE",
          fs::path(::testing::TempDir()) / fmt::format("gcs_tls_{}", ::getpid()) / "cert.pem"}});
    return fake.store();
  }();
  std::string bytes = "over tls";
  std::string key = sha256_key(bytes, "txt");
  ASSERT_TRUE(upload(*store, key, bytes).has_value());
  EXPECT_EQ(read(*store, key, std::nullopt).bytes, bytes);
}

}  // namespace
}  // namespace nolt_server::cdn_store
