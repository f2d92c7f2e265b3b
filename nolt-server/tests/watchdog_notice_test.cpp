#include "nolt-server/src/notifier/watchdog_notice.h"

#include <gtest/gtest.h>

#include "common/protobuf/reader.h"

namespace nolt {
namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
  return out;
}

TEST(WatchdogNotice, EachEventCarriesItsFields) {
  struct Case {
    const char* what;
    NotifyRunLifecycleRequest notice;
    std::string bytes;
  };
  const Case cases[] = {
      {"initialized: no exit code, no status",
       nolt_server::notifier::initialized_notice("p", "r", "n"),
       "08 01 12 01 70 1a 01 72 22 01 6e"},
      {"terminated with exit 0: field 5 present with 0, no status",
       nolt_server::notifier::terminated_notice("p", "r", "n", 0),
       "08 02 12 01 70 1a 01 72 22 01 6e 28 00"},
      {"terminated without a name from the store: no field 4",
       nolt_server::notifier::terminated_notice("p", "r", std::nullopt, 3),
       "08 02 12 01 70 1a 01 72 28 03"},
      {"terminated with a negative exit code: ten bytes",
       nolt_server::notifier::terminated_notice("p", "r", "", -1),
       "08 02 12 01 70 1a 01 72 28 ff ff ff ff ff ff ff ff ff 01"},
      {"restored after a clean exit",
       nolt_server::notifier::restored_notice("p", "r", "n", 0, RUN_STATUS_CLASS_FINISHED),
       "08 03 12 01 70 1a 01 72 22 01 6e 28 00 30 06"},
      {"restored live run: no exit code",
       nolt_server::notifier::restored_notice("p", "r", "n", std::nullopt, RUN_STATUS_CLASS_STUCK),
       "08 03 12 01 70 1a 01 72 22 01 6e 30 02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "prefix";
    ASSERT_TRUE(
        nolt_server::notifier::encode_notify_run_lifecycle_request(c.notice, out).has_value());
    ASSERT_TRUE(out.starts_with("prefix"));
    const std::string body = out.substr(6);
    EXPECT_EQ(hex(body), c.bytes);
    auto back = protobuf::decode_message<NotifyRunLifecycleRequest>(body);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->SerializeAsString(), body);
  }
}

}  // namespace
}  // namespace nolt
