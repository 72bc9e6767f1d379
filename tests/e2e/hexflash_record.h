// SPDX-License-Identifier: MIT
// What sim_target records of an upload, as the tests expect it: the pages it must receive and
// the events of an exchange, in the record read without the line settings.
#pragma once

#include "hexflash_transcript.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace e2e {

inline std::string hex_of(std::vector<std::uint8_t> const& bytes)
{
    std::string hex;
    for (std::uint8_t const byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// The pages as the target must receive them: the image's bytes, 0xFF up to a whole page.
inline std::vector<std::uint8_t> padded_image(std::size_t length)
{
    std::vector<std::uint8_t> bytes(pages_of(length) * 256, 0xFF);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = image_byte(i);
    return bytes;
}

inline std::string page_event(std::vector<std::uint8_t> const& image, std::size_t page)
{
    std::vector<std::uint8_t> const bytes(image.begin() + static_cast<long>((page - 1) * 256),
        image.begin() + static_cast<long>(page * 256));
    return "page " + std::to_string(page) + " " + hex_of(bytes);
}

inline std::string length_event(std::size_t pages)
{
    char line[32];
    std::snprintf(line, sizeof line, "length 00 %02zx %02zx %02zx", pages & 0xFF,
        (pages >> 8) & 0xFF, (pages >> 16) & 0xFF);
    return line;
}

// The record of an exchange up to the first page: reset, connect and length.
inline std::vector<std::string> opening_events(std::size_t pages)
{
    return { "reset", "connect", "reply connect RDY\\n", length_event(pages),
        "reply length SOK\\n" };
}

inline std::string end_event(std::size_t transmissions)
{
    return "end closed received=" + std::to_string(6 + transmissions * 256);
}

// The record of an upload of `length` data bytes that the target accepts at once.
inline std::vector<std::string> accepted_events(std::size_t length)
{
    std::size_t const pages = pages_of(length);
    std::vector<std::uint8_t> const expected = padded_image(length);
    std::vector<std::string> record = opening_events(pages);
    for (std::size_t page = 1; page <= pages; ++page) {
        record.push_back(page_event(expected, page));
        record.push_back("reply page:" + std::to_string(page) + " POK\\n");
    }
    record.push_back("reply final RUN\\n");
    record.push_back(end_event(pages));
    return record;
}

} // namespace e2e
