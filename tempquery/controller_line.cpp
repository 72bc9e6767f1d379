// SPDX-License-Identifier: MIT
// The controller's line, held for the whole query.
#include "controller_line.h"

#include "controller_device.h"
#include "line_session.h"
#include "monotonic_clock.h"
#include "time_limits.h"

#include <array>
#include <cstdint>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constinit LineSession controller_session;

} // namespace

int take_controller_line(char const* lock_folder, char const* device_folder)
{
    controller_session.choose_folders(lock_folder, device_folder);
    LineTake const take = controller_session.take(controller_device, turn_wait_ms);
    return take.outcome == LineTake::Outcome::Taken || take.outcome == LineTake::Outcome::OpenFailed
        ? 0
        : -1;
}

int open_controller_device(int flags)
{
    return controller_session.open_again(flags);
}

void ensure_canonical_input()
{
    termios settings; // filled by tcgetattr
    int const fd = controller_session.descriptor();
    if (fd < 0 || tcgetattr(fd, &settings) != 0 || (settings.c_lflag & ICANON) != 0)
        return;
    settings.c_lflag |= tcflag_t { ICANON };
    (void)tcsetattr(fd, TCSANOW, &settings);
}

void discard_pending_input()
{
    int const fd = controller_session.descriptor();
    termios const* const kept = controller_session.keep_settings();
    if (kept == nullptr)
        return;
    // Raw for the while: canonical input shows no part of a line, and a part left over would
    // begin the reply.
    termios raw = *kept;
    raw.c_lflag &= ~tcflag_t { ICANON };
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    (void)tcsetattr(fd, TCSANOW, &raw);
    (void)ioctl(fd, TCFLSH, TCIFLUSH); // tcflush, by the call the line already makes
    std::uint32_t const deadline = monotonic_ms() + longest_discard_ms;
    std::array<char, 256> discarded; // only written
    pollfd line { fd, POLLIN, 0 };
    for (std::int32_t left = longest_discard_ms; left > 0; left = ms_until(deadline)) {
        if (poll(&line, 1, static_cast<int>(left < quiet_ms ? left : quiet_ms)) <= 0
            || read(fd, discarded.data(), discarded.size()) <= 0)
            break;
    }
    controller_session.put_back_settings();
}

void settle_controller_output(bool wait)
{
    controller_session.settle_output(wait);
}

void release_controller_line(bool wait)
{
    controller_session.release(wait);
}
