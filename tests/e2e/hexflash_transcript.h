// SPDX-License-Identifier: MIT
// Test images for hexflash and the standard output of an upload as the tests expect it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace e2e {

inline constexpr char closing[] = "info: Closing hex file\ninfo: Closing serial port\n";
inline constexpr char banner[] = "**************************\n"
                                 "**Programming Successful**\n"
                                 "**************************\n";

// Data byte i of a test image: no two pages alike, every byte value present.
inline std::uint8_t image_byte(std::size_t i)
{
    return static_cast<std::uint8_t>((i * 7 + i / 256 * 3 + 1) & 0xFF);
}

// Writes an image of `length` data bytes in a regular frame to path.
inline void write_image(std::string const& path, std::size_t length)
{
    std::string text = "\x02\n$A0000,\n";
    for (std::size_t i = 0; i < length; ++i) {
        char token[4];
        std::snprintf(token, sizeof token, "%02X", image_byte(i));
        text += token;
        text += i % 16 == 15 ? "\n" : " ";
    }
    text += "\n\x03\n";
    std::ofstream(path, std::ios::binary) << text;
}

inline std::size_t pages_of(std::size_t length)
{
    return (length + 255) / 256;
}

// Standard output up to the connect attempt, for an image with a valid frame.
inline std::string head(std::size_t length)
{
    return "info: Hex file opened\n"
           "info: Serial port opened at reset baud\n"
           "info: Start of hex file found\n"
           "info: Valid address info found\n"
           "info: End of hex file found\n"
           "info: Program length is "
        + std::to_string(length) + " bytes\ninfo: " + std::to_string(pages_of(length))
        + " pages to be programmed\n"
          "info: Waiting for target to reset\n"
          "info: Serial port closed\n"
          "info: Serial port re-opened at data baud\n"
          "info: Connecting to target\n";
}

// Standard output up to the first page.
inline std::string connected(std::size_t length)
{
    return head(length)
        + "info: Connected\n"
          "info: Sending program length to programmer\n"
          "info: Program size accepted\n";
}

inline std::string sending(std::size_t page, std::size_t of)
{
    return "info: Sending page " + std::to_string(page) + " of " + std::to_string(of) + "\n";
}

// The whole standard output of an upload that the target accepts at once.
inline std::string transcript(std::size_t length)
{
    std::string out = connected(length);
    for (std::size_t page = 1; page <= pages_of(length); ++page)
        out += sending(page, pages_of(length));
    return out + closing + banner;
}

} // namespace e2e
