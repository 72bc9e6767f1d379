// SPDX-License-Identifier: MIT
// The image file an upload reads twice, once to count and once page by page: it must be a
// regular file and stay as it was counted until its last page has been read.
#pragma once

#include "hex_image.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// Opens the image like fopen(path, "r"), but a FIFO without a writer fails the regular-file
// check instead of blocking the open for ever. Returns the stream, or nullptr; prints
// nothing.
std::FILE* open_image_file(char const* path);

// Returns 0 when the image is a regular file, or -1 after printing "error: Hex file <path>
// cannot be read twice (not a regular file)".
int check_image_file(std::FILE* image, char const* path);

// Counts the data bytes of the image just opened (count_image_bytes, parse_state as the
// caller set it) and notes the file as counted. Returns 0 with the count in data_length, or
// -1 after printing "error: Unable to read <path>: <reason>".
int count_image_file(std::FILE* image, char const* path, std::uint32_t& data_length);

// Fills the next page (fill_image_page), provided that the file is still the one counted,
// before the read and after it, and that the page holds the data bytes the count promised
// for it (expected), the rest being padding. Returns 0, or -1 after printing "error: Hex file
// <path> changed during the upload" or "error: Unable to read <path>: <reason>".
int read_image_file_page(std::FILE* image, char const* path,
    std::span<std::uint8_t, page_size> page, std::size_t expected);
