// SPDX-License-Identifier: MIT
// The output a port still holds when a program gives up: sent if the line takes it, else
// dropped, so that the last close does not wait for a line that XOFF holds.
#include "pending_output.h"

#include "monotonic_clock.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstdint>
#include <ctime>
#include <sys/ioctl.h>

namespace {

constexpr std::uint32_t microseconds_per_second = 1'000'000;
// Twice what the bytes need, and a little for the driver and the machine to get to them.
constexpr std::uint32_t margin_factor = 2;
constexpr std::uint32_t margin_us = 100'000;
// However slow the line, a failure ends soon: the bytes of a failed exchange are not worth
// more than this.
constexpr std::uint32_t longest_wait_us = 2 * microseconds_per_second;
// A line whose settings cannot be read counts as this slow; one set slower than the slowest
// standard speed (B0, hung up) counts as that.
constexpr std::uint32_t unknown_byte_us = 100'000;
constexpr std::uint32_t slowest_baud = 50;
constexpr timespec check_interval { 0, 2'000'000 };

int pending_bytes(int fd)
{
    int bytes; // filled by the ioctl
    return ioctl(fd, TIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// How long a byte takes on the line as it is set: start bit, data bits, parity, stop bits.
// The kernel gives the speed as a number, whichever way it was set. A 32-bit division: a
// 64-bit one is a libgcc call on a 32-bit CPU.
std::uint32_t microseconds_per_byte(int fd)
{
    termios2 settings; // filled by the ioctl
    if (ioctl(fd, TCGETS2, &settings) != 0)
        return unknown_byte_us;
    std::uint32_t const baud = settings.c_ospeed > slowest_baud ? settings.c_ospeed : slowest_baud;
    // The character sizes are steps of one bit from 5 up, CS5 at 0.
    static_assert(CS5 == 0 && CS7 == 2 * CS6 && CS8 == 3 * CS6);
    std::uint32_t bits = 1 + 5 + (settings.c_cflag & CSIZE) / CS6;
    bits += (settings.c_cflag & PARENB) != 0 ? 1 : 0;
    bits += (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
    std::uint32_t const byte_us = bits * microseconds_per_second / baud;
    return byte_us > 0 ? byte_us : 1; // past 12 Mbaud
}

} // namespace

void settle_pending_output(int fd, bool wait)
{
    int pending = fd >= 0 ? pending_bytes(fd) : 0;
    if (pending <= 0)
        return;
    if (wait) {
        // In 32 bits: the bytes' time is worked out only where it stays below the longest wait.
        std::uint32_t const byte_us = microseconds_per_byte(fd);
        auto const bytes = static_cast<std::uint32_t>(pending);
        std::uint32_t const wait_us
            = bytes <= (longest_wait_us - margin_us) / (margin_factor * byte_us)
            ? margin_factor * bytes * byte_us + margin_us
            : longest_wait_us;
        std::uint32_t const deadline = monotonic_ms() + wait_us / 1000;
        for (; pending > 0 && ms_until(deadline) > 0; pending = pending_bytes(fd))
            (void)nanosleep(&check_interval, nullptr);
    }
    if (pending > 0)
        (void)ioctl(fd, TCFLSH, TCOFLUSH);
}
