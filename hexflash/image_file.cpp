// SPDX-License-Identifier: MIT
// The image file's checks: a regular file, unchanged from the count to its last page.
#include "image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::FILE* hex_file = nullptr;
int image_fd = -1; // beneath hex_file
char const* image_path = "";
// What the count relied on: the file's device, inode, size and modification time. A rebuild
// that rewrites the image in place changes its size or modification time; one that renames a
// new file over the path leaves our open file alone.
struct stat counted_version;
// The data bytes the count found and those handed out in pages so far.
std::uint32_t counted_bytes = 0;
std::uint32_t delivered_bytes = 0;

// False when the file cannot be examined.
bool examine(struct stat& info)
{
    return fstat(image_fd, &info) == 0;
}

bool same_version(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// errno says why; a read error that left it 0 is an I/O error.
int report_unreadable()
{
    int const error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "error: Unable to read %s: %s\n", image_path, std::strerror(error));
    return -1;
}

int report_changed()
{
    std::fprintf(stderr, "error: Hex file %s changed during the upload\n", image_path);
    return -1;
}

int check_unchanged()
{
    struct stat now;
    if (!examine(now))
        return report_unreadable();
    if (!same_version(now, counted_version))
        return report_changed();
    return 0;
}

} // namespace

int open_image(char const* path)
{
    image_path = path;
    int const fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        (void)fcntl(fd, F_SETFL, 0); // on a regular file, O_NONBLOCK changes nothing
        // Only a regular file holds still between the count and the pages: a pipe or a
        // directory would give the target a program of 0xFF bytes or none, a device one that
        // never ends.
        struct stat info;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            std::fprintf(
                stderr, "error: Hex file %s cannot be read twice (not a regular file)\n", path);
            (void)close(fd);
            return -1;
        }
        hex_file = fdopen(fd, "r");
        if (hex_file == nullptr)
            (void)close(fd);
        else
            image_fd = fd;
    }
    if (hex_file == nullptr) {
        std::fprintf(stderr, "error: Unable to open %s\n", path);
        return -1;
    }
    return fd;
}

int count_image(std::uint32_t& data_length, std::uint32_t& page_count)
{
    if (!examine(counted_version))
        return report_unreadable();
    parse_state = 0;
    errno = 0;
    counted_bytes = count_image_bytes(hex_file);
    // A regular file not read yet: the count began at 0, where it must have put the stream
    // back, so that the pages meet the tokens it counted.
    if (std::ferror(hex_file) || std::ftell(hex_file) != 0)
        return report_unreadable();
    constexpr auto page_bytes = static_cast<std::uint32_t>(page_size);
    data_length = counted_bytes;
    page_count = counted_bytes / page_bytes + (counted_bytes % page_bytes != 0 ? 1U : 0U);
    return 0;
}

int next_image_page(std::span<std::uint8_t, page_size> page)
{
    std::uint32_t const left = counted_bytes - delivered_bytes;
    std::size_t const expected = left < page_size ? left : page_size;
    if (check_unchanged() != 0)
        return -1;
    errno = 0;
    std::size_t const delivered = fill_image_page(hex_file, page);
    if (std::ferror(hex_file))
        return report_unreadable();
    if (delivered != expected)
        return report_changed(); // fewer or more: the text changed under the reader
    delivered_bytes += static_cast<std::uint32_t>(delivered);
    return check_unchanged();
}
