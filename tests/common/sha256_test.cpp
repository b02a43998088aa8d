/*
 * Checks qb::sha256_hex against known SHA-256 digests, written as 64 lower-case hex characters.
 */
#include "sha256.h"

#include <gtest/gtest.h>

namespace {

TEST(Sha256Test, KnownDigestsInLowerCaseHex) {
    struct Case {
        const char* label;
        std::string input;
        const char* digest;
    };
    // The 56-byte case leaves no room in its first 64-byte block for the 0x80 byte and the 8-byte
    // length, so padding takes a second block.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Digest from sha256sum; a C-string cut would hash only "a".
        {"embedded NUL", std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qb::sha256_hex(c.input), c.digest);
    }
}

}  // namespace
