// SHA-256 against the examples of FIPS 180-2 (appendix B) and the NIST
// test vectors, and the same digest whatever pieces the bytes come in.

#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrun {
namespace {

std::string hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Vector {
    std::string message;
    const char* digest;
};

TEST(Sha256, GivesTheStandardsDigests) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits in the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(hex(Sha256::of(bytesOf(v.message))), v.digest) << v.message.size() << " bytes";
    }
}

// Around the block's end: 55 bytes pad in one block, 56 to 64 in two.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    for (const std::size_t size : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        std::vector<std::uint8_t> message(size);
        for (std::size_t k = 0; k < size; ++k) message[k] = static_cast<std::uint8_t>(k * 7 + 3);
        const Sha256Digest whole = Sha256::of(message);
        for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, size / 2, size - 1}) {
            Sha256 pieces;
            pieces.update(std::span(message).first(cut));
            pieces.update(std::span(message).subspan(cut));
            EXPECT_EQ(pieces.finish(), whole) << size << " cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace kestrun
