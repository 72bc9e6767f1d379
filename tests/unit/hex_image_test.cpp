// SPDX-License-Identifier: MIT
// The image reader through its real interface, on tmpfile() streams.
#include "hex_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A tmpfile() holding the text, rewound.
std::FILE* image(std::string const& text)
{
    // The caller owns the stream and closes it with fclose, which also deletes the temporary file.
    // The rewind is needed twice over: writing leaves the position at the end, and a stream open
    // for update must be repositioned between a write and a read.
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

// Drains the stream from its current position until next_image_byte returns something other than
// 0, so the result also depends on the parse_state the caller has set. The stream stays open.
std::vector<std::uint8_t> delivered(std::FILE* f)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t byte = 0;
    while (next_image_byte(f, &byte) == 0)
        bytes.push_back(byte);
    return bytes;
}

// '0x' and '0X' are data tokens only where the C library's "%x" takes them as the value 0
// (glibc does, musl rejects them); the format gives them no meaning of its own.
#ifdef __GLIBC__
constexpr bool hex_prefix_is_data = true;
#else
constexpr bool hex_prefix_is_data = false;
#endif

// Makes count two-digit tokens, sixteen to a line, whose values run 00 to FF and then start again:
// token 255 is FF, token 256 is 00, and the last of 300 is 2B, as 299 & 0xFF is 0x2B. The mask
// also keeps a token at two digits, so it fits the buffer with its NUL.
std::string data_tokens(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char token[4];
        std::snprintf(token, sizeof token, "%02X", i & 0xFF);
        text += token;
        text += i % 16 == 15 ? "\n" : " ";
    }
    return text;
}

class HexImage : public ::testing::Test {
protected:
    // parse_state is a global that the reader carries from call to call. This reset covers the
    // start of a test only; loops that read an image to its end must reset it again for the next
    // case.
    void SetUp() override { parse_state = 0; }
};

TEST_F(HexImage, CountMatchesDeliveredBytes)
{
    struct Case {
        char const* name;
        std::string text;
        std::vector<std::uint8_t> bytes;
    };
    // The expected bytes show how words are cut. A word holds at most seven characters, so
    // "$A0000," is complete and a glued 1F becomes the next word, while "abcdefghij" splits into
    // "abcdefg" and "hij". Data needs exactly two characters: 123 and 7 give nothing, 1G gives 01,
    // G1 nothing, and -F gives F1, which is -15 in eight bits. In "7F\x03" the end code is part of
    // a three-character word, so neither the byte nor the end is seen. The NUL case passes its
    // length, as a plain C string would stop at the first NUL.
    Case const cases[] = {
        { "regular", "\x02 $A0000,\n01 02 FF\n\x03\n", { 0x01, 0x02, 0xFF } },
        { "empty file", "", {} },
        { "no start code", "$A0000, 01 02 \x03", {} },
        { "end code before start", "\x03 \x02 01", {} },
        { "odd tokens", "\x02 $A0000, 1G -1 G1 123 7 +7 -F -0 A, 1x +G -- \x03",
            { 0x01, 0xFF, 0x07, 0xF1, 0x00, 0x0A, 0x01 } },
        { "case and hex", "\x02 3f 3F aB \x03", { 0x3F, 0x3F, 0xAB } },
        { "address glued to data", "\x02 $A0000,1F \x03", { 0x1F } },
        { "long word split by seven", "\x02 $A0000, abcdefghij 12 \x03", { 0x12 } },
        { "start glued to address", "\x02$A0000, 01 02 \x03", {} },
        { "data before address", "\x02 01 $A0000, 02 \x03", { 0x01, 0x02 } },
        { "invalid address", "\x02 $A0100, 05 \x03", { 0x05 } },
        { "end glued to data reads on", "\x02 $A0000, 01 7F\x03 02", { 0x01, 0x02 } },
        { "seven chars then end code", "\x02 $A0000, 01 abcdefg\x03 02", { 0x01 } },
        { "data after end code", "\x02 01 \x03 02 \x03 03", { 0x01 } },
        { "no end code", "\x02 01\t02\v03\f04\r05", { 1, 2, 3, 4, 5 } },
        { "NUL inside a token", std::string("\x02 A\0 \x02\0 01 \x03", 12), { 0x0A, 0x01 } },
        { "0x follows the C library", "\x02 0x 0X 01 \x03",
            hex_prefix_is_data ? std::vector<std::uint8_t> { 0x00, 0x00, 0x01 }
                               : std::vector<std::uint8_t> { 0x01 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        parse_state = 0;
        std::FILE* f = image(c.text);
        // Order matters: the count runs first and must put position and state back, since
        // delivered() then reads the same stream from where the count left it.
        EXPECT_EQ(count_image_bytes(f), c.bytes.size());
        EXPECT_EQ(std::ftell(f), 0L);
        EXPECT_EQ(parse_state, 0);
        EXPECT_EQ(delivered(f), c.bytes);
        std::fclose(f);
    }
}

// Checks standard output alone, with the messages in the order their codes stand in the text. The
// returned count is the business of CountMatchesDeliveredBytes.
TEST_F(HexImage, CountPrintsFramingMessagesInOrder)
{
    struct Case {
        char const* name;
        char const* text;
        char const* messages;
    };
    // "$A0000" without its comma is reported as invalid. Only the first address gets a message.
    // After an end code a further end code is still reported, but a start code no longer is.
    constexpr Case cases[] = {
        { "regular", "\x02 $A0000, 01 \x03",
            "info: Start of hex file found\ninfo: Valid address info found\n"
            "info: End of hex file found\n" },
        { "invalid and missing comma", "\x02 $A0000 01 \x03",
            "info: Start of hex file found\ninfo: Invalid address info found\n"
            "info: End of hex file found\n" },
        { "second address silent", "\x02 $A0000, $A0000, 01",
            "info: Start of hex file found\ninfo: Valid address info found\n" },
        { "two end codes", "\x02 01 \x03 02 \x03",
            "info: Start of hex file found\ninfo: End of hex file found\n"
            "info: End of hex file found\n" },
        { "end before start", "\x03 \x02 \x02 01", "info: End of hex file found\n" },
        { "empty", "", "" },
        // Where 0x is no data token, the address record after it is still the first.
        { "0x before the address", "\x02 0x $A0100, \x03",
            hex_prefix_is_data ? "info: Start of hex file found\ninfo: End of hex file found\n"
                               : "info: Start of hex file found\ninfo: Invalid address info found\n"
                                 "info: End of hex file found\n" },
    };
    // There is no reset of parse_state in this loop: count_image_bytes puts back the state it
    // found, so the 0 from SetUp holds for the next case too.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* f = image(c.text);
        testing::internal::CaptureStdout();
        (void)count_image_bytes(f);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.messages);
        std::fclose(f);
    }
}

TEST_F(HexImage, PagesArePaddedWithFF)
{
    // The counts lie around the page border: 0 is padding alone, 256 fills one page exactly, 257
    // puts a single byte on the second and 300 puts 44 there.
    for (int const count : { 0, 256, 257, 300 }) {
        SCOPED_TRACE(count);
        parse_state = 0;
        std::FILE* f = image("\x02 $A0000,\n" + data_tokens(count) + "\x03\n");
        ASSERT_EQ(count_image_bytes(f), static_cast<std::uint32_t>(count));
        // Three pages are read even for 300 bytes, which need two, so reading on past the end code
        // must still return 0 and give a page full of FF.
        for (int page_number = 0; page_number < 3; ++page_number) {
            // The page starts as zeros, so an FF in the padding must have been written by
            // read_image_page.
            std::array<std::uint8_t, page_size> page {};
            EXPECT_EQ(read_image_page(f, page), 0);
            for (int i = 0; i < 256; ++i) {
                int const index = page_number * 256 + i;
                // With 300 tokens, index 299 is byte 43 of page 1 and must be 0x2B; index 300 is
                // the first padding byte. Byte 255 is FF as data and as padding alike.
                int const expected = index < count ? index & 0xFF : 0xFF;
                ASSERT_EQ(page[static_cast<std::size_t>(i)], expected) << "byte " << index;
            }
        }
        std::fclose(f);
    }
}

// The upload compares these with the count to notice an image that changed under it.
TEST_F(HexImage, FillTellsHowManyBytesCameFromTheImage)
{
    struct Case {
        int count;
        std::array<std::size_t, 3> per_page;
    };
    // 300 bytes are 256 on the first page and 44 on the second. A page filled by padding alone
    // counts 0.
    constexpr Case cases[]
        = { { 0, { 0, 0, 0 } }, { 256, { 256, 0, 0 } }, { 300, { 256, 44, 0 } } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.count);
        parse_state = 0;
        // The 01 02 after the end code must not be counted as image bytes.
        std::FILE* f = image("\x02 $A0000,\n" + data_tokens(c.count) + "\x03 01 02\n");
        for (std::size_t const expected : c.per_page) {
            std::array<std::uint8_t, page_size> page {};
            EXPECT_EQ(fill_image_page(f, page), expected);
        }
        std::fclose(f);
    }
}

TEST_F(HexImage, CountStartsFromCurrentPositionAndState)
{
    std::FILE* f = image("xx \x02 01 02 \x03");
    // Offset 3 is just past "xx ", at the start code. Neither this position nor the state set
    // below is the default, so a count that went back to 0 instead of the saved values would show.
    std::fseek(f, 3, SEEK_SET);
    parse_state = 2; // already in data: the start code is ignored, both bytes count
    EXPECT_EQ(count_image_bytes(f), 2u);
    EXPECT_EQ(std::ftell(f), 3L);
    EXPECT_EQ(parse_state, 2);
    std::fclose(f);
}

} // namespace
