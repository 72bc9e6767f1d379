// SPDX-License-Identifier: MIT
// transcript_lines IMAGE: prints hexflash's standard output for an upload of IMAGE that the
// target accepts at once, as the end-to-end tests expect it, for the documents' copies.
#include "hex_image.h"
#include "hexflash_transcript.h"

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: transcript_lines IMAGE\n", stderr);
        return 2;
    }
    std::FILE* image = std::fopen(argv[1], "r");
    if (image == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // The bytes the upload sends, counted by the program's own reader, which prints nothing.
    parse_state = 0;
    std::size_t length = 0;
    std::uint8_t byte = 0;
    while (next_image_byte(image, &byte) == 0)
        ++length;
    (void)std::fclose(image);
    std::fputs(e2e::transcript(length).c_str(), stdout);
    return 0;
}
