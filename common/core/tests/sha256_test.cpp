#include "common/core/sha256.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nolt {
namespace {

// Published test vectors, each fed in pieces: the digest depends on the bytes only, never on
// where the updates split them.
TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string hex;
  };
  const std::string million(1'000'000, 'a');
  const std::vector<Case> cases = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"abcdbcdecdefdefgefghfghighijhijk", "ijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {{million.substr(0, 333'333), million.substr(333'333)},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 sha;
    for (const auto& p : c.pieces) sha.update(p);
    EXPECT_EQ(sha.finish_hex(), c.hex) << c.pieces.size() << " pieces";
  }
}

// With no provider allowed to offer SHA-256 the digest cannot start: the process ends saying
// why instead of handing out a wrong digest.
TEST(Sha256DeathTest, AnUnusableLibraryEndsTheProcessWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EVP_set_default_properties(nullptr, "provider=none-such");
        Sha256 sha;
        sha.update("abc");
      },
      "SHA-256 unavailable: EVP_DigestInit_ex failed: error:");
}

}  // namespace
}  // namespace nolt
