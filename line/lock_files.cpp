// SPDX-License-Identifier: MIT
// The lock files of this process's line: claimed, judged when another's, removed at the end.
#include "lock_files.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t lock_path_size = 256;
// microcom creates its file, then writes its number: only so long may a file hold none.
constexpr std::uint64_t numberless_ms = 1000;

struct LockFile {
    std::array<char, lock_path_size> path {};
    bool created = false;
    dev_t device = 0; // of the file created, so that only it is removed
    ino_t inode = 0;
};
std::array<LockFile, 2> lock_files {};
std::size_t lock_file_count = 0;

enum class Claim { Ours, Held, Unusable };

void add_lock_file(char const* folder, char const* path)
{
    char const* name = path;
    for (char const* c = path; *c != '\0'; ++c)
        if (*c == '/')
            name = c + 1;
    LockFile& file = lock_files[lock_file_count];
    int const length
        = std::snprintf(file.path.data(), file.path.size(), "%s/LCK..%s", folder, name);
    if (length > 0 && static_cast<std::size_t>(length) < file.path.size()
        && (lock_file_count == 0 || std::strcmp(lock_files[0].path.data(), file.path.data()) != 0))
        ++lock_file_count;
}

// Whether the file at path, opened as fd, is held: its process lives, or it is no regular
// file, or it holds no number yet. A stale one is removed (only while it is still the one
// read); one that cannot be removed stays held.
bool judge_held(char const* path, int fd, pid_t& holder)
{
    struct stat file { };
    std::array<char, 32> text; // filled by the read
    ssize_t const got
        = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? read(fd, text.data(), text.size()) : -1;
    if (got < 0)
        return true;
    holder = read_lock_pid(std::string_view(text.data(), static_cast<std::size_t>(got)));
    if (holder == 0) {
        timespec now {};
        (void)clock_gettime(CLOCK_REALTIME, &now);
        auto const age_ms = static_cast<std::uint64_t>((now.tv_sec - file.st_mtim.tv_sec) * 1000
            + (now.tv_nsec - file.st_mtim.tv_nsec) / 1'000'000);
        if (age_ms + numberless_ms < 2 * numberless_ms)
            return true; // less than a second old, or from the future
    } else if (holder != getpid() && (kill(holder, 0) == 0 || errno == EPERM)) {
        return true;
    }
    struct stat there { };
    return stat(path, &there) == 0 && there.st_dev == file.st_dev && there.st_ino == file.st_ino
        && unlink(path) != 0;
}

// One file: created, or another's judged; a stale one is taken over.
Claim claim(LockFile& file, pid_t& holder)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(file.path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // Ours from here on, so that a signal's release removes it even before it is written.
            struct stat created { };
            (void)fstat(fd, &created);
            file.device = created.st_dev;
            file.inode = created.st_ino;
            file.created = true;
            std::array<char, 16> number {};
            int const length = std::snprintf(number.data(), number.size(), "%10d\n", getpid());
            bool const written
                = write(fd, number.data(), static_cast<std::size_t>(length)) == length;
            (void)close(fd);
            if (!written) { // a file with no number would hold others off for a second
                file.created = false;
                (void)unlink(file.path.data());
                return Claim::Unusable;
            }
            return Claim::Ours;
        }
        if (errno != EEXIST)
            return Claim::Unusable;
        fd = open(file.path.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            continue; // its holder has just let it go
        bool const held = fd < 0 || judge_held(file.path.data(), fd, holder);
        if (fd >= 0)
            (void)close(fd);
        if (held)
            return Claim::Held;
    }
    return Claim::Held; // taken by another between our two tries
}

} // namespace

void name_lock_files(char const* folder, char const* path)
{
    lock_file_count = 0;
    struct stat device { };
    if (stat(path, &device) != 0 || !S_ISCHR(device.st_mode))
        return;
    std::array<char, PATH_MAX> resolved; // filled by realpath
    if (realpath(path, resolved.data()) != nullptr)
        add_lock_file(folder, resolved.data());
    add_lock_file(folder, path);
}

int claim_lock_files(pid_t& holder)
{
    holder = 0;
    for (std::size_t i = 0; i < lock_file_count; ++i) {
        // A folder we cannot write in may still hold another's file under the other name.
        if (claim(lock_files[i], holder) == Claim::Held) {
            remove_lock_files();
            return -1;
        }
    }
    return 0;
}

void remove_lock_files()
{
    for (std::size_t i = 0; i < lock_file_count; ++i) {
        LockFile& file = lock_files[i];
        struct stat now { };
        if (file.created && stat(file.path.data(), &now) == 0 && now.st_dev == file.device
            && now.st_ino == file.inode)
            (void)unlink(file.path.data());
        file.created = false;
    }
}

pid_t read_lock_pid(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    std::int64_t value = 0; // a 32-bit long would overflow before the test below
    for (; !text.empty() && text.front() >= '0' && text.front() <= '9'; text.remove_prefix(1)) {
        value = value * 10 + (text.front() - '0');
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<pid_t>(value);
}
