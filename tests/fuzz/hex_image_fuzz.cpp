// SPDX-License-Identifier: MIT
// Any image: the count equals the bytes the byte reader delivers, and counting puts the
// stream and the tokenizer state back.
#include "hex_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The counting pass reports framing on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::uint8_t> text(data, data + size);
    text.push_back(0); // fmemopen wants a non-empty buffer
    std::FILE* image = fmemopen(text.data(), size == 0 ? 1 : size, "r");
    if (image == nullptr)
        std::abort();
    parse_state = 0;
    std::uint32_t const count = count_image_bytes(image);
    if (std::ftell(image) != 0 || parse_state != 0)
        std::abort();

    std::uint32_t delivered = 0;
    std::uint8_t byte = 0;
    while (next_image_byte(image, &byte) == 0)
        ++delivered;
    if (delivered != count)
        std::abort();
    std::fclose(image);
    return 0;
}
