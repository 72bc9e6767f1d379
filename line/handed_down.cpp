// SPDX-License-Identifier: MIT
// Finding the line's lock among the descriptors a caller handed down.
#include "handed_down.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool holds_exclusive_flock(int fd)
{
    std::array<char, 64> path; // filled by snprintf
    (void)std::snprintf(path.data(), path.size(), "/proc/self/fdinfo/%d", fd);
    int const info = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return false;
    std::array<char, 2048> text; // filled by the read
    ssize_t const got = read(info, text.data(), text.size() - 1);
    (void)close(info);
    if (got <= 0)
        return false;
    text[static_cast<std::size_t>(got)] = '\0';
    return shows_exclusive_flock(text.data());
}

} // namespace

bool line_handed_down(struct stat const& device, int own)
{
    DIR* const descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        return false;
    bool found = false;
    while (dirent const* const entry = readdir(descriptors)) {
        int fd = 0;
        char const* digit = entry->d_name;
        for (; *digit >= '0' && *digit <= '9' && fd < 1'000'000; ++digit)
            fd = fd * 10 + (*digit - '0');
        struct stat file; // filled by fstat
        // "." and "..", and the directory's own descriptor, are no device.
        if (*digit == '\0' && digit != entry->d_name && fd != own && fstat(fd, &file) == 0
            && file.st_dev == device.st_dev && file.st_ino == device.st_ino
            && holds_exclusive_flock(fd))
            found = true;
    }
    (void)closedir(descriptors);
    return found;
}

bool shows_exclusive_flock(char const* fdinfo)
{
    // Only the holder's open file lists its lock; waiters are never listed here.
    return std::strstr(fdinfo, ": FLOCK  ADVISORY  WRITE ") != nullptr;
}
