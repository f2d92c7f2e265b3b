// The control records run from cases/control_records.txt, golden writer outputs, and the client
// against a scripted peer on a real Unix socket.
#include "local-runtime/src/supervisor/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "local-runtime/src/secrets.h"
#include "local-runtime/tests/test_util.h"

namespace nolt_local {
namespace {

using namespace std::chrono_literals;

// One block of the case file. has_value decides which outcome is expected, so a case may expect an
// empty value; line is where its record key stood and only serves failure messages.
struct RecordCase {
  int line = 0;
  std::string record, input, value, error;
  bool has_value = false;
};

// Reads blocks of "key text" lines separated by blank lines. Lines starting with # are skipped
// even inside a block, and an unknown key is ignored. A file that cannot be opened records a
// failure and yields an empty list.
std::vector<RecordCase> load_cases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<RecordCase> cases;
  RecordCase c;
  std::string line;
  int n = 0;
  // Stores the block only if it named a record, then clears it. Several blank lines in a row
  // therefore add no empty cases, and no field leaks from one case into the next.
  auto flush = [&] {
    if (!c.record.empty()) cases.push_back(c);
    c = RecordCase{};
  };
  while (std::getline(in, line)) {
    ++n;
    if (line.starts_with('#')) continue;
    if (line.empty()) {
      flush();
      continue;
    }
    // Only the first space separates, so the text may itself contain spaces: "error unknown record
    // x" gives the key "error" and the text "unknown record x". A line without a space is all key,
    // with empty text.
    auto space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "record") c.record = rest, c.line = n;
    if (key == "input") c.input = rest;
    if (key == "value") c.value = rest, c.has_value = true;
    if (key == "error") c.error = rest;
  }
  // The last block is stored here, since the file need not end with a blank line.
  flush();
  return cases;
}

// A failed decode is returned as it stands and encode never runs, so the caller sees either the
// decoder's own error or the re-encoded text.
template <typename T, typename Enc>
nolt::Result<std::string> round_trip(nolt::Result<T> r, Enc encode) {
  return encode(NOLT_TRY(std::move(r)));
}

// Decoding and encoding again lets one line of text check both directions: the expected value is
// the writer's form of the record, which may differ from the input. The encoders are found through
// the namespace of their argument, hence no supervisor:: in front of them.
nolt::Result<std::string> decode_and_encode(const std::string& record, const std::string& text) {
  if (record == "ControlRequest") {
    return round_trip(
        supervisor::decode_control_request(text),
        [](const auto& v) -> nolt::Result<std::string> { return encode_control_request(v); });
  }
  if (record == "ControlResponse") {
    return round_trip(supervisor::decode_control_response(text),
                      [](const auto& v) { return encode_control_response(v); });
  }
  if (record == "EnsureOutput") {
    return round_trip(supervisor::decode_ensure_output(text),
                      [](const auto& v) { return encode_ensure_output(v); });
  }
  if (record == "ReadyMessage") {
    return round_trip(
        supervisor::decode_ready_message(text),
        [](const auto& v) -> nolt::Result<std::string> { return encode_ready_message(v); });
  }
  if (record == "SupervisorSecret") {
    return round_trip(supervisor::decode_supervisor_secret(text),
                      [](const auto& v) -> nolt::Result<std::string> {
                        // The text is formatted by hand here. The doubled braces stand for single
                        // ones, so version 1 and bearer t give
                        // {"format_version":1,"supervisor_bearer":"t"}; the bearer is inserted
                        // without JSON escaping.
                        return fmt::format(R"({{"format_version":{},"supervisor_bearer":"{}"}})",
                                           v.format_version, v.supervisor_bearer);
                      });
  }
  // A misspelt record name in the case file comes back as an error and fails its case instead of
  // being passed over.
  return nolt::fail("unknown record {}", record);
}

TEST(ControlRecords, CaseFile) {
  auto cases = load_cases(std::string(NOLT_CASES_DIR) + "/control_records.txt");
  // Without this floor an empty or badly cut case file would pass, because the loop below would
  // have nothing to check.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line));
    auto got = decode_and_encode(c.record, c.input);
    // The ASSERT lines guard the access to value or error that follows them, so a case with the
    // wrong outcome ends the test. A mere difference in text is an EXPECT, and the remaining cases
    // still run.
    if (c.has_value) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// The two protocol numbers differ so that swapped fields would show, and the bearer contains a
// quote so that the writer has to escape it.
supervisor::EnsureOutput sample_endpoints() {
  supervisor::EnsureOutput e;
  e.protocol_min = 2;
  e.protocol_max = 3;
  e.installation_uuid = *parse_uuid("11111111-2222-4333-8444-555555555555");
  e.endpoint_generation = *parse_uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  e.native_socket = "/run/nolt/grpc.sock";
  e.upload_socket = "/run/nolt/upload.sock";
  e.dashboard_origin = "http://127.0.0.1:4000";
  e.cdn_origin = "http://127.0.0.1:4001";
  e.server_bearer = "s\"b";
  return e;
}

TEST(ControlRecords, GoldenWriters) {
  // Hold ids that are not set are left out of the request altogether; they are not written as
  // null.
  EXPECT_EQ(supervisor::encode_control_request({"tok", "stop", std::nullopt, std::nullopt}),
            R"({"supervisor_bearer":"tok","command":"stop"})");
  // Parsed from 32 upper-case digits without hyphens, yet written below in lower case with
  // hyphens: the output form does not depend on how the id was spelt.
  auto id = *parse_uuid("6F9619FF8B86D011B42D00C04FC964FF");
  EXPECT_EQ(supervisor::encode_control_request({"tok", "ensure", id, id}),
            R"({"supervisor_bearer":"tok","command":"ensure","init_hold_id":)"
            R"("6f9619ff-8b86-d011-b42d-00c04fc964ff","open_hold_id":)"
            R"("6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
  EXPECT_EQ(supervisor::encode_ready_message({true, "local stack is ready"}),
            R"({"ok":true,"detail":"local stack is ready"})");
  // This writer indents by two spaces and ends without a newline. The bearer s"b appears in the
  // JSON as s\"b.
  EXPECT_EQ(*write_ensure_output_json(sample_endpoints()),
            "{\n"
            "  \"protocol_min\": 2,\n"
            "  \"protocol_max\": 3,\n"
            "  \"installation_uuid\": \"11111111-2222-4333-8444-555555555555\",\n"
            "  \"endpoint_generation\": \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\n"
            "  \"native_socket\": \"/run/nolt/grpc.sock\",\n"
            "  \"upload_socket\": \"/run/nolt/upload.sock\",\n"
            "  \"dashboard_origin\": \"http://127.0.0.1:4000\",\n"
            "  \"cdn_origin\": \"http://127.0.0.1:4001\",\n"
            "  \"server_bearer\": \"s\\\"b\"\n"
            "}");
  // The byte 0xff cannot occur in UTF-8, so encoding the response has to report an error instead
  // of writing a broken line.
  auto bad = sample_endpoints();
  bad.native_socket = "/run/\xff";
  EXPECT_EQ(supervisor::encode_control_response({true, "d", bad}).error().to_string(),
            "path contains invalid UTF-8 characters");
  // The result is the field's position counted from zero in the order printed above: protocol_min
  // is 0 and server_bearer, the ninth, is 8.
  EXPECT_EQ(supervisor::match_ensure_output_field("server_bearer"), 8u);
  EXPECT_EQ(supervisor::match_ensure_output_field("later"), std::nullopt);
  // There are two layers here: decoding null succeeds, and the value it yields is an empty
  // optional.
  EXPECT_EQ(*supervisor::decode_optional_ensure_output("null"), std::nullopt);
}

// A peer on a Unix socket that accepts one connection, reads the request line and then does
// what the case says.
class ScriptedPeer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the connection then waits in the backlog until accept4 takes it.
  ScriptedPeer(std::string path, std::function<void(int)> script) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, which supplies the terminating NUL for a path shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, script] {
      // Fails when the destructor shuts the listening socket down before a client has come; the
      // thread then ends without running the script.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      // A stream socket may deliver the request in pieces, so reading goes on until a newline, the
      // end of the stream or an error.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stored before the script runs and read only after a join, so the two threads need no lock.
      request_ = got;
      script(c);
      ::close(c);
    });
  }
  // The order matters: the shutdown wakes a thread still blocked in accept4, the join waits for
  // it, and only then is the descriptor closed, so the thread never uses a number that has been
  // reused.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Waits for the whole script to finish, not just for the request to arrive.
  std::string request() {
    thread_.join();
    // Joining a thread twice throws, so an empty thread takes the place of the joined one and the
    // destructor has something to join.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Sets just the two paths these client tests work with: where to connect and where the bearer is
// read from.
RunningStack stack_in(const test::TempDir& dir) {
  RunningStack stack;
  stack.control_socket = dir / "control.sock";
  stack.supervisor_secret = dir / "supervisor.json";
  return stack;
}

TEST(SupervisorClient, ScriptedPeerTable) {
  const std::string ok = R"({"ok":true,"detail":"d"})";
  // The newline counts towards the total. The head has 21 characters and the tail 3, so 4096 bytes
  // need 4072 letters of padding.
  auto padded = [](size_t total) {  // a valid answer line of exactly `total` bytes
    std::string head = R"({"ok":true,"detail":")";
    std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string name;
    std::function<void(int)> script;
    std::string error;  // empty: success with detail "d" or the padding
  };
  // The two padded lines fix the limit at 4096 bytes, newline included. In the trailing text case
  // the valid answer is 24 characters long and a space is the 25th, so the first stray letter
  // stands at column 26. The silent peer sleeps 700 ms, well past the 300 ms the client is given.
  std::vector<Case> cases = {
      {"answers", [&](int c) { send_text(c, ok + "\n"); }, ""},
      {"no newline then end", [&](int c) { send_text(c, ok); }, ""},
      {"4096-byte line", [&](int c) { send_text(c, padded(4096)); }, ""},
      {"4097-byte line", [&](int c) { send_text(c, padded(4097)); },
       "supervisor returned an invalid response"},
      {"closes without writing", [](int) {}, "supervisor returned an invalid response"},
      {"silent", [](int) { std::this_thread::sleep_for(700ms); }, "supervisor request timed out"},
      {"trailing text", [&](int c) { send_text(c, ok + " and more\n"); },
       "parse supervisor response: trailing characters at line 1 column 26"},
      {"not UTF-8", [](int c) { send_text(c, "{\"ok\":true,\"detail\":\"\xff\"}\n"); },
       "stream did not contain valid UTF-8"},
      {"missing member", [](int c) { send_text(c, "{\"ok\":true}\n"); },
       "parse supervisor response: missing field `detail` at line 1 column 11"},
  };
  test::TempDir dir;
  auto stack = stack_in(dir);
  ASSERT_TRUE(write_supervisor_secret(stack.supervisor_secret, {1, "bearer-1"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(stack.control_socket.c_str());
    // The socket file of the previous case was unlinked first, because bind fails on a path that
    // already exists.
    ScriptedPeer peer(stack.control_socket, c.script);
    auto r =
        supervisor::send_supervisor_request(stack, "ensure", std::nullopt, std::nullopt, 300ms);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->ok);
      // A missing hold id leaves no trace in the line, and the bearer is the one from the secret
      // file.
      EXPECT_EQ(peer.request(), R"({"supervisor_bearer":"bearer-1","command":"ensure"})"
                                "\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(SupervisorClient, SecretRefusedBeforeAnyConnect) {
  test::TempDir dir;
  auto stack = stack_in(dir);
  const std::string secret = stack.supervisor_secret;
  // No peer listens: a check that let the request through would fail with "connect to ...".
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  // The 0644 file holds "{}", which is no valid secret either, so the error shows that access is
  // checked before content. The symlink points to a good secret and is refused for being a link.
  // In the last case column 47 is the closing quote of "x".
  std::vector<Case> cases = {
      {"format 2",
       [&] {
         dir.write("supervisor.json", secret_file_text("supervisor_bearer", {2, "t"}));
       },
       "unsupported supervisor secret format"},
      {"0644", [&] { dir.write("supervisor.json", "{}", 0644); },
       secret + " grants group or other access"},
      {"symlink",
       [&] {
         dir.write("real.json", secret_file_text("supervisor_bearer", {1, "t"}));
         ASSERT_EQ(::symlink((dir / "real.json").c_str(), secret.c_str()), 0);
       },
       secret + " is not a regular file"},
      {"extra member",
       [&] {
         dir.write("supervisor.json", R"({"format_version":1,"supervisor_bearer":"t","x":1})");
       },
       "unknown field `x`, expected `format_version` or `supervisor_bearer` at line 1 column 47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(secret.c_str());
    // The file of the previous case is gone by now. Otherwise symlink would fail on the existing
    // name, and a later write would go through the link into real.json.
    c.make();
    auto r = supervisor::send_supervisor_request(stack, "stop", std::nullopt, std::nullopt, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  ::unlink(secret.c_str());
  // The counterpart to the table: with a good secret the request does get as far as connecting,
  // which proves that the refusals above came earlier.
  ASSERT_TRUE(write_supervisor_secret(secret, {1, "t"}));
  auto r = supervisor::send_supervisor_request(stack, "stop", std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect to local supervisor");
}

}  // namespace
}  // namespace nolt_local
