// SPDX-License-Identifier: MIT
// The peers' pseudo-terminals, their links, and how their records show bytes and settings.
#include "pty_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int open_master()
{
    // O_NOCTTY keeps this open from giving the process a controlling terminal; O_CLOEXEC keeps the
    // descriptor out of programs it executes.
    int const fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (grantpt(fd) != 0 || unlockpt(fd) != 0)) {
        // close() may overwrite errno, and callers report the reason grantpt or unlockpt failed.
        int const saved = errno;
        (void)close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::string slave_path_of(int master_fd)
{
    // ptsname returns storage that its next call may overwrite, so the name is copied into a
    // string at once.
    char const* const name = ptsname(master_fd);
    return name != nullptr ? name : "";
}

int open_slave(std::string const& path)
{
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

int aim_link(char const* link, std::string const& target)
{
    // symlink refuses an existing name, so the link is built beside the old one, after clearing a
    // leftover, and renamed over it: a program opening it meanwhile finds the old target or the
    // new one, never a gap.
    std::string const temporary = std::string(link) + ".new";
    (void)unlink(temporary.c_str());
    return symlink(target.c_str(), temporary.c_str()) == 0 && rename(temporary.c_str(), link) == 0
        ? 0
        : -1;
}

void remove_link(char const* link, std::string const& target)
{
    char aimed_at[4096] = {};
    ssize_t const length = readlink(link, aimed_at, sizeof aimed_at - 1);
    // readlink adds no terminator, so its length bounds the comparison. A failed read, or a target
    // cut at 4095 bytes, leaves the link alone.
    if (length > 0 && target == std::string_view(aimed_at, static_cast<std::size_t>(length)))
        (void)unlink(link);
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure because retrying it could loop forever.
        if (written <= 0)
            return false;
        // A write may take only part: after 4 of 10 bytes, the next round offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

namespace {

// A speed_t is a code that need not equal its baud rate, hence the table. A code not listed gives
// 999999999, while B0 gives 0.
unsigned long baud_of(speed_t speed)
{
    struct Entry {
        speed_t code;
        unsigned long baud;
    };
    constexpr Entry table[] = { { B0, 0 }, { B50, 50 }, { B75, 75 }, { B110, 110 }, { B134, 134 },
        { B150, 150 }, { B200, 200 }, { B300, 300 }, { B600, 600 }, { B1200, 1200 },
        { B1800, 1800 }, { B2400, 2400 }, { B4800, 4800 }, { B9600, 9600 }, { B19200, 19200 },
        { B38400, 38400 }, { B57600, 57600 }, { B115200, 115200 }, { B230400, 230400 } };
    for (auto const& entry : table)
        if (entry.code == speed)
            return entry.baud;
    return 999999999UL;
}

} // namespace

std::string describe_settings(termios const& t)
{
    struct Flag {
        tcflag_t bit;
        char const* name;
    };
    constexpr Flag local_flags[] = { { ICANON, "ICANON" }, { ECHO, "ECHO" }, { ECHOE, "ECHOE" },
        { ECHOK, "ECHOK" }, { ECHONL, "ECHONL" }, { ISIG, "ISIG" }, { IEXTEN, "IEXTEN" },
        { NOFLSH, "NOFLSH" }, { TOSTOP, "TOSTOP" }, { ECHOCTL, "ECHOCTL" }, { ECHOPRT, "ECHOPRT" },
        { ECHOKE, "ECHOKE" }, { PENDIN, "PENDIN" }, { XCASE, "XCASE" }, { EXTPROC, "EXTPROC" } };
    std::string lflag;
    // Bits not yet named; what remains is printed in hex, so an unlisted flag still shows.
    tcflag_t rest = t.c_lflag;
    for (auto const& flag : local_flags) {
        if ((t.c_lflag & flag.bit) != 0) {
            lflag += (lflag.empty() ? "" : "|");
            lflag += flag.name;
            rest &= ~flag.bit;
        }
    }
    if (rest != 0) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%x", rest);
        lflag += (lflag.empty() ? "" : "|");
        lflag += hex;
    }
    if (lflag.empty())
        lflag = "0";

    auto const bit = [](tcflag_t flags, tcflag_t mask) { return (flags & mask) != 0 ? 1 : 0; };
    int size = 8;
    // CSIZE is a field of several bits, so it is compared whole; CS8 takes the default.
    switch (t.c_cflag & CSIZE) {
    case CS5:
        size = 5;
        break;
    case CS6:
        size = 6;
        break;
    case CS7:
        size = 7;
        break;
    default:
        break;
    }
    // With all flags named and both hex numbers at eight digits the line takes 221 characters;
    // snprintf would cut a longer one.
    char text[256];
    std::snprintf(text, sizeof text,
        "speed=%lu csize=cs%d parenb=%d cstopb=%d crtscts=%d cread=%d clocal=%d lflag=%s "
        "opost=%d onlcr=%d iflag=0x%x",
        baud_of(cfgetospeed(&t)), size, bit(t.c_cflag, PARENB), bit(t.c_cflag, CSTOPB),
        bit(t.c_cflag, CRTSCTS), bit(t.c_cflag, CREAD), bit(t.c_cflag, CLOCAL), lflag.c_str(),
        bit(t.c_oflag, OPOST), bit(t.c_oflag, ONLCR), t.c_iflag);
    return text;
}

std::string escape_bytes(std::string_view bytes)
{
    std::string text;
    for (char const c : bytes) {
        // Where char is signed, 0xFF would be negative and print as more than two hex digits.
        auto const byte = static_cast<unsigned char>(c);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else if (c == '\\' || c == '"')
            text += std::string("\\") + c;
        else if (byte < 0x20 || byte >= 0x7F) {
            // Two digits always, since unescape_bytes takes at most two: byte 1 followed by 'a'
            // becomes \x01a and reads back as both.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            text += hex;
        } else {
            text += c;
        }
    }
    return text;
}

std::string unescape_bytes(char const* text)
{
    std::string out;
    for (char const* p = text; *p != '\0'; ++p) {
        // A backslash ending the text stands for itself; stepping past it would carry the loop
        // beyond the terminator.
        if (*p != '\\' || p[1] == '\0') {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            // p[2] is read only if p[1] is not the terminator.
            char digits[3] = { p[1], p[1] != '\0' ? p[2] : '\0', '\0' };
            char* end = nullptr;
            long const value = std::strtol(digits, &end, 16);
            // Without a hex digit the x stands for itself: \xzz gives xzz.
            if (end == digits) {
                out += 'x';
                break;
            }
            out += static_cast<char>(value);
            // Stops on the last digit used, as the loop steps once more: \x41B gives A, then B.
            p += end - digits;
            break;
        }
        default:
            out += *p;
            break;
        }
    }
    return out;
}
