// SPDX-License-Identifier: MIT
// The controller's line, held for the whole query.
#include "controller_line.h"

#include "controller_device.h"
#include "line_lock.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

std::atomic<int> line_fd { -1 };
static_assert(decltype(line_fd)::is_always_lock_free);

namespace {

// As long as a reply may take: a caller of a status page waits no longer for its turn than
// for a silent controller.
constexpr unsigned int lock_wait_seconds = 10;

} // namespace

int take_controller_line()
{
    // Never blocks: a terminal would wait for its carrier, a FIFO for its other end.
    int const fd = open(controller_device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    line_fd.store(fd);
    return lock_line(fd, lock_wait_seconds);
}

void release_controller_line()
{
    int const fd = line_fd.exchange(-1);
    if (fd >= 0)
        (void)close(fd);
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
