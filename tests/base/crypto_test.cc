/*
 * Tests for the crypto helpers: SHA-256 digests, Base64 in the standard and URL-safe alphabets,
 * hex, random identifiers, and constant-time comparison. A decoder returns an empty result on bad
 * input, which EXPECT_FALSE checks.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace tallwick::crypto {
namespace {

TEST(Sha256, StreamingEqualsOneShotAndKnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding the input in pieces, one of them empty, gives the same digest as hashing it at once.
    Sha256 h;
    h.update("a");
    h.update("");
    h.update("bc");
    EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
}

TEST(Base64, RoundTripsBothAlphabets) {
    const std::string bytes("\xfb\xff\x00\x01" "ab", 6);
    EXPECT_EQ(base64_encode(bytes), "+/8AAWFi");
    EXPECT_EQ(base64url_encode(bytes), "-_8AAWFi");
    EXPECT_EQ(base64_decode("+/8AAWFi"), bytes);
    EXPECT_EQ(base64url_decode("-_8AAWFi"), bytes);
    EXPECT_EQ(base64_decode("YQ=="), "a");
    EXPECT_EQ(base64_decode(""), "");
}

TEST(Base64, StrictDecodingRefusesSloppyText) {
    // Each input breaks the strict form: padding, data after padding, the alphabet, or white
    // space.
    for (const char* bad : {"YQ", "YQ=", "Y===", "YQ==YQ==", "-_8A", "YR==", "Y Q==", "YQ=\n"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
    // The URL-safe decoder refuses the standard alphabet's + and /.
    EXPECT_FALSE(base64url_decode("+/8A"));
}

TEST(Hex, RoundTripsAndRejectsOddOrForeignDigits) {
    EXPECT_EQ(hex_encode("\x01\xab"), "01ab");
    EXPECT_EQ(hex_decode("01AB"), "\x01\xab");
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
}

TEST(Random, UuidsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = random_uuid();
        ASSERT_EQ(id.size(), 36u);
        // Position 14 holds the version digit, and position 19 the variant, which is one of 8, 9,
        // a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(random_bytes(32).size(), 32u);
}

TEST(ConstantTime, ComparesContentAndLength) {
    EXPECT_TRUE(constant_time_equals("token", "token"));
    EXPECT_FALSE(constant_time_equals("token", "tokem"));
    // A longer string with the same prefix is unequal.
    EXPECT_FALSE(constant_time_equals("token", "token2"));
    EXPECT_TRUE(constant_time_equals("", ""));
}

}  // namespace
}  // namespace tallwick::crypto
