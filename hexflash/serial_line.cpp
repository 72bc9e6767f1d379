// SPDX-License-Identifier: MIT
// Serial line to the target over the POSIX terminal interface. Keeps no state: the line
// session owns the descriptor. The timed reads rely on the time limit's SIGALRM handler
// (time_limit.h), so that an expiring alarm ends a blocked read with EINTR.
#include "serial_line.h"

#include "time_limit.h"
#include "time_limits.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// What is left until deadline on the monotonic clock, none once it has passed. No division:
// a 32-bit board would call the C runtime's for 64 bits.
timespec time_left(timespec const& deadline)
{
    constexpr long nanoseconds_per_second = 1'000'000'000;
    timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left { deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec };
    if (left.tv_nsec < 0) {
        left.tv_nsec += nanoseconds_per_second;
        --left.tv_sec;
    }
    return left.tv_sec < 0 ? timespec {} : left;
}

} // namespace

LineTake open_serial_port(LineSession& session, char const* path, speed_t speed)
{
    // Taken before any setting changes: a port in another program's hands is left as it has it.
    LineTake const take = session.take(path, port_take_wait_ms);
    int const fd = session.descriptor();
    if (take.outcome != LineTake::Outcome::Taken)
        return take;

    termios settings;
    if (tcgetattr(fd, &settings) != 0)
        return take; // no terminal: no settings to change
    (void)cfsetspeed(&settings, speed); // input and output alike
    settings.c_cflag &= ~tcflag_t { CSIZE | PARENB };
    settings.c_cflag |= tcflag_t { CS8 | CREAD | CLOCAL };
    settings.c_cflag &= ~tcflag_t { CSTOPB | CRTSCTS };
    // Canonical input: the target ends each reply with a newline, so one read is one reply.
    settings.c_lflag = ICANON;
    settings.c_oflag &= ~tcflag_t { OPOST | ONLCR };
    (void)tcsetattr(fd, TCSANOW, &settings);
    return take;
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
    arm_time_limit(target_reply_timeout_seconds);
    ssize_t const count = read(fd, buffer, size - 1);
    int const error = errno;
    (void)cancel_time_limit();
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
    timespec deadline;
    (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(target_reply_timeout_seconds);
    for (;;) {
        timespec const limit = time_left(deadline);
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
    std::array<char, purge_buffer_size> discarded;
    for (;;) {
        arm_time_limit(purge_silence_seconds);
        ssize_t const count = read(fd, discarded.data(), discarded.size());
        int const error = errno;
        (void)cancel_time_limit();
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
