/*
 * Checks the base64 encoder and decoder against each other, against a simple second encoder and
 * against fixed texts. Round trips alone would miss a mistake made alike in both directions, which
 * the other two comparisons catch. The decoder is used in two forms: one returns an optional, the
 * other writes to a caller's buffer and reports an error with its position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "peer/base64.h"

namespace quorva {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The sizes leave all three remainders modulo 3, and so every form of padding.
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 63u, 64u, 65u, 1000u, 100001u}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        auto encoded = base64Encode(bytes);
        EXPECT_EQ(encoded.size(), base64EncodedSize(size));
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(*decoded, bytes) << size;
    }
}

// Every length around the encoder's blocks of 24 bytes, every byte value in
// every position of a group, against the definition: 6 bits per character.
TEST(Base64, EncodesAsTheDefinitionSays) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Packs up to three bytes into 24 bits, missing ones as zero, and writes n + 1 characters
    // before padding. For "f", n is 1 and the group 0x660000: the top six bits are 25, \"Z\", the
    // next six 32, \"g\", then \"==\" follows.
    auto plain = [&](const std::string& bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
            std::uint32_t group = 0;
            for (std::size_t k = 0; k < 3; ++k)
                group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
            for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
        }
        return out;
    };
    std::mt19937 rng(11);
    for (std::size_t size = 0; size <= 200; ++size) {
        std::string bytes(size, '\0');
        // 97 is odd, so no byte value repeats within these lengths, and adding the size shifts the
        // pattern from one length to the next.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 97 + size) % 256);
        EXPECT_EQ(base64Encode(bytes), plain(bytes)) << size;
        for (auto& b : bytes) b = static_cast<char>(rng());
        EXPECT_EQ(base64Encode(bytes), plain(bytes)) << size;
    }
    // 768 is 3 * 256: each group holds one value three times, which puts every byte value in all
    // three positions.
    std::string every(768, '\0');
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<char>(i / 3);
    EXPECT_EQ(base64Encode(every), plain(every));
}

TEST(Base64, LongTextWithLineBreaksDecodes) {
    std::string bytes(50000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    auto encoded = base64Encode(bytes);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    EXPECT_EQ(base64Decode(wrapped), bytes);
    // The 66668 encoded characters become 878 lines, 68424 characters with their breaks. The
    // middle, 34212, is place 48 of a 78-character line, so this replaces a data character and not
    // a line break.
    wrapped[wrapped.size() / 2] = '-';
    EXPECT_FALSE(base64Decode(wrapped));
}

TEST(Base64, DecodesInPlaceBehindItsOwnText) {
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 5);
    // The output begins `offset` bytes before the text. Four characters read give three bytes
    // written, so the gap grows as decoding goes on. The offsets include ones that are no multiple
    // of four.
    for (std::size_t offset : {32u, 33u, 70u}) {
        std::string buffer(offset, '{');
        buffer += base64Encode(bytes);
        std::optional<Base64Error> error;
        auto* out = reinterpret_cast<std::uint8_t*>(buffer.data());
        // This overwrites the encoded text, so afterwards only the first n bytes of the buffer
        // count.
        std::size_t n = base64Decode(std::string_view(buffer).substr(offset), out, error);
        ASSERT_FALSE(error);
        EXPECT_EQ(std::string(buffer.data(), n), bytes) << offset;
    }
}

// Covers two, one and no padding characters. The bytes fb ff begin with the six-bit values 62 and
// 63, the two that map to \"+\" and \"/\".
TEST(Base64, KnownTexts) {
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

// The optional keeps an empty text, which decodes to an empty string, apart from a decoding error.
TEST(Base64, DecodingRules) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;  // nullopt: decoding error
    } cases[] = {
        {"", std::string()},
        {"Zm9vYmFy", std::string("foobar")},
        {"Zm9vYg==", std::string("foob")},
        {"Zm9vYmE=", std::string("fooba")},
        {"Zm9v\r\nYmFy", std::string("foobar")},          // line breaks are skipped
        {"Zm9vYmFy\n", std::string("foobar")},
        {"Zm9vYg=\n=", std::string("foob")},
        {"\nZg==\r\n", std::string("f")},
        {"Zm9vYg", std::nullopt},                        // padding cut off
        {"Zm9vYg=", std::nullopt},
        {"Zm9vYmFy=", std::nullopt},
        {"-_8=", std::nullopt},                          // URL-safe alphabet
        {"Zm9v YmFy", std::nullopt},                     // stray space
        {"Zm9v\tYmFy", std::nullopt},
        {"Zg==Zg==", std::nullopt},                      // data after padding
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm9vYmFy\\", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = base64Decode(c.text);
        EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
    }
}

TEST(Base64, ErrorNamesTheOffendingPosition) {
    std::string text(1000, 'A');
    // The position counts from 0 over the whole input, and lies far enough in that one counted
    // within a block would show.
    text[600] = '*';
    std::string out(base64MaxDecodedSize(text.size()), '\0');
    std::optional<Base64Error> error;
    base64Decode(text, reinterpret_cast<std::uint8_t*>(out.data()), error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "illegal base64 data at input byte 600");
}

}  // namespace
}  // namespace quorva
