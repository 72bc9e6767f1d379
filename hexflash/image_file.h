// SPDX-License-Identifier: MIT
// The image file as the upload's page source. It is read twice, once to count and once page
// by page, so it must be a regular file and stay as it was counted until its last page. The
// unit holds the stream (hex_file), its path for messages and the version counted: one image
// per process.
#pragma once

#include "hex_image.h"

#include <cstdint>
#include <span>

// Opens the image like fopen(path, "r"), but a FIFO without a writer fails the regular-file
// check instead of blocking the open for ever. Returns the stream's descriptor, which the
// caller closes at its end (never the stream: a signal handler may do it); or -1 after
// printing "error: Unable to open <path>" or "error: Hex file <path> cannot be read twice (not
// a regular file)".
int open_image(char const* path);

// Counts the data bytes of the image just opened (count_image_bytes from the start code on)
// and notes the file as counted. Returns 0 with the count in data_length and the 256-byte
// pages they fill in page_count, or -1 after printing "error: Unable to read <path>:
// <reason>".
int count_image(std::uint32_t& data_length, std::uint32_t& page_count);

// Fills the next page (fill_image_page), provided that the file is still the one counted,
// before the read and after it, and that the page holds the data bytes the count promised
// for it, the rest being padding. Returns 0, or -1 after printing "error: Hex file <path>
// changed during the upload" or "error: Unable to read <path>: <reason>".
int next_image_page(std::span<std::uint8_t, page_size> page);
