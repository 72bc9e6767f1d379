// SPDX-License-Identifier: MIT
// One exchange with the temperature controller on its serial device.
#include "reply_collector.h"

#include "controller_line.h"
#include "pause.h"
#include "string_list.h"
#include "text_prefix.h"
#include "time_limit.h"
#include "time_limits.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>

std::FILE* port_stream = nullptr;
volatile std::sig_atomic_t& timed_out = alarm_expired;

namespace {

constexpr char const* command = "\rtemp\r";
constexpr int line_limit = 16383; // at most 16382 characters and the terminating zero
// The start markers are "Port 1:" to "Port 4:".
constexpr std::string_view start_marker_prefix = "Port ";
constexpr std::size_t start_marker_count = 4;
constexpr unsigned int all_markers = (1U << start_marker_count) - 1;
constexpr unsigned int last_marker = 1U << (start_marker_count - 1);
constexpr char const* counter_marker = "Port 40:";
constexpr int stop_threshold = 5;
constexpr char const* error_line = "\nERROR\n";
constexpr int return_values_mode = 20;

std::array<char, 16384> line {};

// Opens the device the line session holds, as it holds it (controller_line.h). Returns the
// stream, or null. Reads and writes block as usual.
std::FILE* open_device(int flags, char const* mode)
{
    int const fd = open_controller_device(flags);
    if (fd < 0)
        return nullptr;
    std::FILE* const stream = fdopen(fd, mode);
    if (stream == nullptr)
        (void)close(fd);
    return stream;
}

void close_port_stream(bool failed)
{
    // What a failed exchange leaves for a line held by XOFF goes, lest the last close wait
    // for it; never after a complete reply, where nothing is left.
    if (failed)
        settle_controller_output(true);
    (void)std::fclose(port_stream);
    port_stream = nullptr;
}

// Sends the command within the time limit. Returns false when the limit cut it short (the
// line held by XOFF): the reply can only be incomplete. A device that does not open, or a
// write that fails otherwise, still leaves the read phase to find no reply.
bool send_command()
{
    port_stream = open_device(O_WRONLY, "w");
    if (port_stream == nullptr)
        return true;
    arm_time_limit(controller_timeout_seconds);
    (void)std::fputs(command, port_stream);
    bool const written = std::fflush(port_stream) == 0;
    if (!written)
        __fpurge(port_stream); // else fclose would write it again, with no limit
    close_port_stream(!written);
    return cancel_time_limit() == 0 || written;
}

// Reads until the stop rule, the time limit or a read error. Returns true when all four
// start markers were seen and neither the limit nor an error ended the phase.
bool read_reply(string_list* list)
{
    arm_time_limit(controller_timeout_seconds);
    unsigned int seen = 0; // bit n: the marker of port n + 1
    int counter = 0;
    while (timed_out == 0) {
        errno = 0;
        char const* const got = std::fgets(line.data(), line_limit, port_stream);
        if (timed_out != 0)
            break; // a read cut short by the alarm adds nothing
        if (got == nullptr) {
            // A device that cannot be read (a directory) will not become readable; end of
            // file (a hang-up, an empty line with ^D) is waited out.
            if (std::ferror(port_stream) != 0 && errno != EINTR && errno != EAGAIN)
                return false;
            std::clearerr(port_stream);
            // An interrupted sleep means the alarm expired, which the loop test sees.
            (void)nanosleep(&idle_pause, nullptr);
            continue;
        }
        if (line[0] == '\0' || line[0] == '\r' || line[0] == '\n')
            continue;
        (void)push_list(list, safe_strdup(line.data()));
        // One test for the four markers: the prefix, the number, the colon.
        char const number = line[start_marker_prefix.size()];
        if (begins_with(line.data(), start_marker_prefix) && number >= '1'
            && number < static_cast<char>('1' + start_marker_count)
            && line[start_marker_prefix.size() + 1] == ':')
            seen |= 1U << (number - '1');
        if (std::strstr(line.data(), counter_marker) != nullptr)
            --counter;
        if ((seen & last_marker) != 0)
            ++counter;
        if (counter >= stop_threshold)
            break;
    }
    return timed_out == 0 && seen == all_markers;
}

} // namespace

char** collect_reply(std::uint32_t* count)
{
    string_list* const list = initialize_list();
    bool complete = false;
    discard_pending_input(); // else a line left from before would begin the reply
    if (send_command()) {
        pause_for(command_pause);
        line[0] = '\0';
        port_stream = open_device(O_RDONLY, "r");
        if (port_stream != nullptr) {
            complete = read_reply(list);
            close_port_stream(!complete);
        }
    }
    (void)cancel_time_limit();
    if (!complete)
        (void)push_list(list, safe_strdup(error_line));
    return destroy_list(list, return_values_mode, count);
}
