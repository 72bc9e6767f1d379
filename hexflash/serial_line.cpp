// SPDX-License-Identifier: MIT
// Serial line to the target over the POSIX terminal interface. Keeps no state: the caller
// owns the descriptor. The timed reads rely on a SIGALRM handler installed without
// SA_RESTART, so that an expiring alarm ends a blocked read with EINTR.
#include "serial_line.h"

#include "line_session.h"
#include "time_limits.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::size_t purge_buffer_size = 1024;

void print_system_error(int error)
{
    std::fprintf(stderr, "error: %s\n", std::strerror(error));
}

} // namespace

int open_serial_port(char const* path, speed_t speed)
{
    // Without O_NONBLOCK the open of a port whose CLOCAL is still off waits for a carrier
    // that a three-wire cable never raises; clearing the flags makes reads and writes block.
    // Taken before any setting changes: a port in another program's hands is left as it has it.
    int const fd = take_line(path, O_RDWR | O_NOCTTY | O_NONBLOCK, port_take_wait_ms);
    if (fd < 0)
        return -1;
    (void)fcntl(fd, F_SETFL, 0);

    termios settings {};
    (void)tcgetattr(fd, &settings);
    (void)cfsetispeed(&settings, speed);
    (void)cfsetospeed(&settings, speed);
    settings.c_cflag &= ~tcflag_t { CSIZE | PARENB };
    settings.c_cflag |= tcflag_t { CS8 | CREAD | CLOCAL };
    settings.c_cflag &= ~tcflag_t { CSTOPB | CRTSCTS };
    // Canonical input: the target ends each reply with a newline, so one read is one reply.
    settings.c_lflag = ICANON;
    settings.c_oflag &= ~tcflag_t { OPOST | ONLCR };
    (void)tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

int send_byte(int fd, int byte)
{
    auto const value = static_cast<unsigned char>(byte & 0xFF);
    if (write(fd, &value, 1) != 1) {
        if (errno != EINTR) // the caller's time limit: the caller reports it
            print_system_error(errno);
        return -1;
    }
    return 0;
}

int send_reset_byte(int fd)
{
    return send_byte(fd, 0x00);
}

int read_response(int fd, char* buffer, std::size_t size)
{
    (void)alarm(target_reply_timeout_seconds);
    ssize_t const count = read(fd, buffer, size - 1);
    int const error = errno;
    (void)alarm(0);
    if (count < 0) {
        if (error == EINTR)
            std::fputs("error: Programming failed -- target did not respond\n", stderr);
        else
            print_system_error(error);
        return -1;
    }
    buffer[count] = '\0';
    return 0;
}

int read_final_response(int fd, char* buffer, std::size_t size, sigset_t const& waiting_mask)
{
    pollfd line { fd, POLLIN, 0 };
    timespec const limit { target_reply_timeout_seconds, 0 };
    for (;;) {
        int const ready = ppoll(&line, 1, &limit, &waiting_mask);
        if (ready == 0) {
            std::fputs("error: Programming failed -- target did not respond\n", stderr);
            return -1;
        }
        ssize_t count = -1;
        int error = errno;
        if (ready > 0) {
            // The line is there: whatever arrives now, the read must not wait.
            (void)fcntl(fd, F_SETFL, O_NONBLOCK);
            count = read(fd, buffer, size - 1);
            error = errno;
            (void)fcntl(fd, F_SETFL, 0);
        }
        if (count >= 0) {
            buffer[count] = '\0';
            return 0;
        }
        // A signal the handler returned from (a stray alarm), or no whole line after all.
        if (error != EINTR && error != EAGAIN) {
            print_system_error(error);
            return -1;
        }
    }
}

int purge_input(int fd)
{
    std::array<char, purge_buffer_size> discarded {};
    for (;;) {
        (void)alarm(purge_silence_seconds);
        ssize_t const count = read(fd, discarded.data(), discarded.size());
        int const error = errno;
        (void)alarm(0);
        if (count > 0)
            continue;
        if (count == 0) {
            // End of file: the line hung up, or the port is no terminal. It would read
            // nothing for ever.
            std::fputs("error: Serial port closed while purging (end of file)\n", stderr);
            return -1;
        }
        if (error == EINTR)
            return 0; // a whole second of silence
        print_system_error(error);
        return -1;
    }
}
