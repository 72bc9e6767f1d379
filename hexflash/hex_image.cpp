// SPDX-License-Identifier: MIT
// The ASCII-hex image format: tokens as "%7s" reads them, data bytes as "%x" converts them.
#include "hex_image.h"

#include "text_prefix.h"

#include <array>
#include <string_view>

int parse_state = 0;

namespace {

enum State : int { BeforeStart = 0, AfterStart = 1, InData = 2, AfterEnd = 3 };

constexpr std::string_view start_code { "\x02", 1 };
constexpr std::string_view end_code { "\x03", 1 };
constexpr std::string_view valid_address { "$A0000," };
constexpr std::string_view address_prefix { "$A" };

// What a token is, decided in one place for both passes: should they tell tokens apart
// differently, the count would no longer match the bytes delivered.
enum class Kind { StartCode, EndCode, ValidAddress, OtherAddress, Data, Other };

// Filled by read_token: the text and length by the read, the kind (and byte) by classify.
struct Token {
    std::array<char, 8> text;
    std::size_t length;
    Kind kind;
    std::uint8_t byte; // the value of a data token
};

// The tokens known by their whole text.
struct Marker {
    std::string_view text;
    Kind kind;
};
constexpr Marker markers[] = { { start_code, Kind::StartCode }, { end_code, Kind::EndCode },
    { valid_address, Kind::ValidAddress } };

// A data token is two characters from whose start "%x" reads a number; the byte is the
// low eight bits of that number. The kinds exclude one another, so the order of the tests
// does not matter.
void classify(Token& token)
{
    std::string_view const text { token.text.data(), token.length };
    unsigned int value;
    for (auto const& marker : markers) {
        // The same text, told by begins_with's loop rather than string_view's memcmp.
        if (text.size() == marker.text.size() && begins_with(text, marker.text)) {
            token.kind = marker.kind;
            return;
        }
    }
    if (begins_with(text, address_prefix))
        token.kind = Kind::OtherAddress;
    else if (text.size() == 2 && std::sscanf(token.text.data(), "%x", &value) == 1) {
        token.kind = Kind::Data;
        token.byte = static_cast<std::uint8_t>(value & 0xFFu);
    } else
        token.kind = Kind::Other;
}

// Reads and classifies one token; false at end of file or on a read error. The length comes
// from the stream position, not strlen, so a token holding a NUL byte keeps its true length.
bool read_token(std::FILE* image, Token& token)
{
    int before;
    int after;
    // The token is filled here, not read: fscanf stores the text.
    // cppcheck-suppress ctuuninitvar
    if (std::fscanf(image, " %n%7s%n", &before, token.text.data(), &after) != 1)
        return false;
    token.length = static_cast<std::size_t>(after - before);
    classify(token);
    return true;
}

} // namespace

std::uint32_t count_image_bytes(std::FILE* image)
{
    long const start = std::ftell(image);
    int state = parse_state;
    std::uint32_t count = 0;
    Token token;
    while (read_token(image, token)) {
        if (token.kind == Kind::EndCode) { // in every state, again after the first
            std::puts("info: End of hex file found");
            state = AfterEnd;
            continue;
        }
        switch (state) {
        case BeforeStart:
            if (token.kind == Kind::StartCode) {
                std::puts("info: Start of hex file found");
                state = AfterStart;
            }
            break;
        case AfterStart:
            if (token.kind == Kind::ValidAddress) {
                std::puts("info: Valid address info found");
                state = InData;
            } else if (token.kind == Kind::OtherAddress) {
                std::puts("info: Invalid address info found");
                state = InData;
            } else if (token.kind == Kind::Data) {
                ++count;
                state = InData;
            }
            break;
        case InData:
            if (token.kind == Kind::Data)
                ++count;
            break;
        default:
            break;
        }
    }
    (void)std::fseek(image, start, SEEK_SET); // the caller checks where the stream stands
    return count;
}

int next_image_byte(std::FILE* image, std::uint8_t* byte)
{
    Token token;
    while (read_token(image, token)) {
        if (parse_state == AfterEnd)
            return -1; // the token just read is dropped
        if (token.kind == Kind::EndCode) {
            parse_state = AfterEnd;
        } else if (parse_state == BeforeStart) {
            if (token.kind == Kind::StartCode)
                parse_state = AfterStart;
        } else if (token.kind == Kind::Data) { // after the start, and in data
            parse_state = InData;
            *byte = token.byte;
            return 0;
        } else if (token.kind == Kind::ValidAddress) {
            // Unlike the count, only the valid address ends the start; both take data alike.
            parse_state = InData;
        }
    }
    return -1;
}

int read_image_page(std::FILE* image, std::span<std::uint8_t, page_size> page)
{
    (void)fill_image_page(image, page);
    return 0;
}

std::size_t fill_image_page(std::FILE* image, std::span<std::uint8_t, page_size> page)
{
    std::size_t delivered = 0;
    for (std::uint8_t& slot : page) {
        std::uint8_t byte = 0;
        bool const got = next_image_byte(image, &byte) == 0;
        slot = got ? byte : std::uint8_t { 0xFF };
        delivered += got ? 1 : 0;
    }
    return delivered;
}
