// SPDX-License-Identifier: MIT
// The controller's line, held for the whole query.
#include "controller_line.h"

#include "controller_device.h"
#include "line_session.h"
#include "monotonic_clock.h"
#include "time_limits.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int take_controller_line()
{
    // Never blocks: a terminal would wait for its carrier, a FIFO for its other end.
    int const fd
        = take_line(controller_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, turn_wait_ms);
    return fd < 0 && errno == EWOULDBLOCK ? -1 : 0;
}

void ensure_canonical_input()
{
    termios settings {};
    int const fd = line_fd.load();
    if (fd < 0 || tcgetattr(fd, &settings) != 0 || (settings.c_lflag & ICANON) != 0)
        return;
    settings.c_lflag |= tcflag_t { ICANON };
    (void)tcsetattr(fd, TCSANOW, &settings);
}

void discard_pending_input()
{
    int const fd = line_fd.load();
    termios saved {};
    if (fd < 0 || tcgetattr(fd, &saved) != 0)
        return;
    // Raw for the while: canonical input shows no part of a line, and a part left over would
    // begin the reply.
    termios raw = saved;
    raw.c_lflag &= ~tcflag_t { ICANON };
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    (void)tcsetattr(fd, TCSANOW, &raw);
    (void)tcflush(fd, TCIFLUSH);
    std::int64_t const deadline = monotonic_ms() + longest_discard_ms;
    std::array<char, 256> discarded; // only written
    pollfd line { fd, POLLIN, 0 };
    for (std::int64_t left = longest_discard_ms; left > 0; left = deadline - monotonic_ms()) {
        if (poll(&line, 1, static_cast<int>(left < quiet_ms ? left : quiet_ms)) <= 0
            || read(fd, discarded.data(), discarded.size()) <= 0)
            break;
    }
    (void)tcsetattr(fd, TCSANOW, &saved);
}
