// SPDX-License-Identifier: MIT
// ASCII-hex image reader: counts an image's data bytes and hands them out page by page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// Tokenizer state of the byte reader: 0 before the start code, 1 after it, 2 in data,
// 3 after the end code (final). count_image sets it to 0 before counting; only next_image_byte
// changes it afterwards.
extern int parse_state;

inline constexpr std::size_t page_size = 256;

// Returns the number of data bytes from the stream's position to its end, printing an
// "info: " line for each framing marker met. Puts the stream back where it started and
// leaves parse_state as it was. Reports no errors: a read error ends the count early.
std::uint32_t count_image_bytes(std::FILE* image);

// Stores the next data byte and returns 0, or returns -1 when there is none (end of file,
// a read error, or the end code was seen). Prints nothing.
int next_image_byte(std::FILE* image, std::uint8_t* byte);

// Fills the whole page with the next data bytes, 0xFF past the end of the data. Returns 0.
int read_image_page(std::FILE* image, std::span<std::uint8_t, page_size> page);

// Fills the page as read_image_page does and returns how many of its bytes came from the
// image, the rest being padding. Prints nothing.
std::size_t fill_image_page(std::FILE* image, std::span<std::uint8_t, page_size> page);
