// SPDX-License-Identifier: MIT
// The line's lock, and who holds it when we cannot take it.
#include "line_lock.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Far more than any real chain of shells and services; a chain that loops ends here too.
constexpr std::size_t max_ancestors = 64;

void skip_blanks(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

std::string_view take_word(std::string_view& text)
{
    skip_blanks(text);
    std::size_t length = 0;
    while (length < text.size() && text[length] != ' ' && text[length] != '\t')
        ++length;
    std::string_view const word(text.data(), length);
    text.remove_prefix(length);
    return word;
}

// A whole word of digits in base 10 or 16 up to the end or stop. False on anything else.
bool parse_number(std::string_view& text, unsigned long base, char stop, unsigned long& value)
{
    value = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] != stop; ++digits) {
        char const c = text[digits];
        unsigned long digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned long>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned long>(c - 'a') + 10;
        else
            return false;
        value = value * base + digit;
    }
    text.remove_prefix(digits);
    return digits > 0;
}

// Our parent, its parent and so on, up to init; the count found.
std::size_t list_ancestors(std::array<pid_t, max_ancestors>& ancestors)
{
    std::size_t count = 0;
    pid_t pid = getppid();
    while (pid > 1 && count < ancestors.size()) {
        ancestors[count++] = pid;
        // /proc/<pid>/stat: "pid (comm) state ppid ...", the name may hold ") ".
        std::array<char, 64> path {};
        int const length = std::snprintf(path.data(), path.size(), "/proc/%d/stat", pid);
        if (length <= 0)
            break;
        int const fd = open(path.data(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        std::array<char, 512> stat {};
        ssize_t const got = read(fd, stat.data(), stat.size());
        (void)close(fd);
        if (got <= 0)
            break;
        std::string_view text(stat.data(), static_cast<std::size_t>(got));
        std::size_t const name_end = text.rfind(')');
        if (name_end == std::string_view::npos)
            break;
        text.remove_prefix(name_end + 1);
        (void)take_word(text); // the state
        std::string_view parent = take_word(text);
        unsigned long ppid = 0;
        if (!parse_number(parent, 10, '\0', ppid))
            break;
        pid = static_cast<pid_t>(ppid);
    }
    return count;
}

bool held_by_ancestor(int fd)
{
    struct stat device { };
    if (fstat(fd, &device) != 0)
        return false;
    std::array<pid_t, max_ancestors> ancestors {};
    std::size_t const ancestor_count = list_ancestors(ancestors);
    if (ancestor_count == 0)
        return false;
    int const locks = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (locks < 0)
        return false;
    bool found = false;
    std::array<char, 4096> buffer {};
    std::size_t kept = 0; // the start of a line that the last read cut
    for (;;) {
        ssize_t const got = read(locks, buffer.data() + kept, buffer.size() - kept);
        if (got <= 0)
            break;
        std::string_view text(buffer.data(), kept + static_cast<std::size_t>(got));
        for (std::size_t end = text.find('\n'); end != std::string_view::npos;
             end = text.find('\n')) {
            HeldLock lock;
            if (parse_held_flock(std::string_view(text.data(), end), lock)
                && makedev(lock.major, lock.minor) == device.st_dev
                && lock.inode == device.st_ino) {
                for (std::size_t i = 0; i < ancestor_count; ++i)
                    found = found || ancestors[i] == lock.pid;
            }
            text.remove_prefix(end + 1);
        }
        // A line longer than the buffer is no lock line: dropped.
        kept = text.size() < buffer.size() ? text.size() : 0;
        for (std::size_t i = 0; i < kept; ++i)
            buffer[i] = text[i];
    }
    (void)close(locks);
    return found;
}

} // namespace

bool parse_held_flock(std::string_view line, HeldLock& lock)
{
    std::string_view const number = take_word(line); // "1:"
    if (number.empty() || number.back() != ':')
        return false;
    if (take_word(line) != "FLOCK") // a waiter's line reads "->" here
        return false;
    (void)take_word(line); // ADVISORY
    if (take_word(line) != "WRITE")
        return false;
    std::string_view pid = take_word(line);
    unsigned long pid_value = 0;
    if (!parse_number(pid, 10, '\0', pid_value) || !pid.empty())
        return false;
    // The file's id: its file system's major and minor in hex, then its inode in decimal.
    std::string_view id = take_word(line);
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long inode = 0;
    if (!parse_number(id, 16, ':', major) || id.size() < 2)
        return false;
    id.remove_prefix(1);
    if (!parse_number(id, 16, ':', minor) || id.size() < 2)
        return false;
    id.remove_prefix(1);
    if (!parse_number(id, 10, '\0', inode) || !id.empty())
        return false;
    lock.pid = static_cast<pid_t>(pid_value);
    lock.major = static_cast<unsigned int>(major);
    lock.minor = static_cast<unsigned int>(minor);
    lock.inode = inode;
    return true;
}

int lock_line(int fd, unsigned int wait_seconds)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    // A file that takes no lock has no one to share it with.
    if (errno != EWOULDBLOCK || held_by_ancestor(fd))
        return 0;
    if (wait_seconds > 0) {
        (void)alarm(wait_seconds);
        int const locked = flock(fd, LOCK_EX);
        int const error = errno;
        (void)alarm(0);
        if (locked == 0 || error != EINTR)
            return 0;
    }
    errno = EWOULDBLOCK;
    return -1;
}
