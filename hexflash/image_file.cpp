// SPDX-License-Identifier: MIT
// The image file's checks: a regular file, unchanged from the count to its last page.
#include "image_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the count relied on. A rebuild that rewrites the image in place changes its size or
// modification time; one that renames a new file over the path leaves our open file alone.
struct ImageVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
};

ImageVersion counted_version;

// False when the file cannot be examined.
bool note_version(int fd, ImageVersion& version)
{
    struct stat info { };
    if (fstat(fd, &info) != 0)
        return false;
    version = { info.st_dev, info.st_ino, info.st_size, info.st_mtim };
    return true;
}

bool same_version(ImageVersion const& a, ImageVersion const& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size
        && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// errno says why; a read error that left it 0 is an I/O error.
int report_unreadable(char const* path)
{
    int const error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "error: Unable to read %s: %s\n", path, std::strerror(error));
    return -1;
}

int report_changed(char const* path)
{
    std::fprintf(stderr, "error: Hex file %s changed during the upload\n", path);
    return -1;
}

int check_unchanged(std::FILE* image, char const* path)
{
    ImageVersion now;
    if (!note_version(fileno(image), now))
        return report_unreadable(path);
    if (!same_version(now, counted_version))
        return report_changed(path);
    return 0;
}

} // namespace

std::FILE* open_image_file(char const* path)
{
    int const fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    (void)fcntl(fd, F_SETFL, 0); // on a regular file, O_NONBLOCK changes nothing
    std::FILE* image = fdopen(fd, "r");
    if (image == nullptr)
        (void)close(fd);
    return image;
}

// Only a regular file holds still between the count and the pages: a pipe or a directory
// would give the target a program of 0xFF bytes or none, a device one that never ends.
int check_image_file(std::FILE* image, char const* path)
{
    struct stat info { };
    if (fstat(fileno(image), &info) == 0 && S_ISREG(info.st_mode))
        return 0;
    std::fprintf(stderr, "error: Hex file %s cannot be read twice (not a regular file)\n", path);
    return -1;
}

int count_image_file(std::FILE* image, char const* path, std::uint32_t& data_length)
{
    if (!note_version(fileno(image), counted_version))
        return report_unreadable(path);
    errno = 0;
    data_length = count_image_bytes(image);
    // A regular file not read yet: the count began at 0, where it must have put the stream
    // back, so that the pages meet the tokens it counted.
    if (std::ferror(image) || std::ftell(image) != 0)
        return report_unreadable(path);
    return 0;
}

int read_image_file_page(std::FILE* image, char const* path,
    std::span<std::uint8_t, page_size> page, std::size_t expected)
{
    if (check_unchanged(image, path) != 0)
        return -1;
    errno = 0;
    std::size_t const delivered = fill_image_page(image, page);
    if (std::ferror(image))
        return report_unreadable(path);
    if (delivered != expected)
        return report_changed(path); // fewer or more: the text changed under the reader
    return check_unchanged(image, path);
}
