/*
 * Checks the SHA-256 helper against known digests, through the one-shot call and through piecewise
 * updates.
 */
#include "support/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace zorv_test {
namespace {

TEST(sha256, known_digests) {
    EXPECT_EQ(sha256::of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256::of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room for the padding and length, which spill into a second block.
    EXPECT_EQ(sha256::of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Fed in uneven pieces across block boundaries.
    std::string million(1000000, 'a');
    sha256 h;
    // 997 is 15 * 64 + 37, so block offsets shift; the last piece is 9 bytes.
    for (std::size_t at = 0; at < million.size(); at += 997)
        h.update(million.data() + at, std::min<std::size_t>(997, million.size() - at));
    EXPECT_EQ(h.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace zorv_test
