// SPDX-License-Identifier: MIT
// The upload protocol with the target, step by step, over the open port.
#include "target_exchange.h"

#include "image_file.h"
#include "pause.h"
#include "serial_line.h"
#include "time_limit.h"
#include "time_limits.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <unistd.h>

namespace {

constexpr std::size_t reply_size = 10;
constexpr unsigned int max_retries = 5;
constexpr int connect_byte = 0x05;

// Arms the limit for a run of writes to the port: a line held by XOFF for the whole limit
// ends the upload. The limit costs two calls per run, none per byte.
void arm_write_limit()
{
    arm_time_limit(target_write_timeout_seconds);
}

// A line held by XOFF for the whole limit ends as a silent target does. Returns -1.
int report_line_held()
{
    (void)cancel_time_limit(); // the handler re-armed it, and the shutdown wants no interruption
    std::fputs("error: Programming failed -- target did not respond\n", stderr);
    return -1;
}

// Cancels the write limit. Returns 0, or -1 after printing the error line if it expired.
int cancel_write_limit()
{
    return cancel_time_limit() != 0 ? report_line_held() : 0;
}

// Sends bytes whose write results go unexamined, within the write limit: a failed write has
// printed its reason, and the target's next reply decides. Returns as cancel_write_limit.
int send_unchecked(int fd, std::initializer_list<int> bytes)
{
    arm_write_limit();
    for (int const byte : bytes) {
        if (alarm_expired != 0)
            break;
        (void)send_byte(fd, byte);
    }
    return cancel_write_limit();
}

// The reply, a C string, begins with the keyword: compared as it is walked, no length taken.
bool matches(char const* reply, char const* keyword)
{
    for (; *keyword != '\0'; ++reply, ++keyword) {
        if (*reply != *keyword)
            return false;
    }
    return true;
}

int read_reply(int fd, std::array<char, reply_size>& reply)
{
    return read_response(fd, reply.data(), reply.size());
}

int report_incorrect(std::array<char, reply_size> const& reply)
{
    std::fprintf(stderr, "error: Incorrect response (%s)\n", reply.data());
    return -1;
}

} // namespace

int reset_target(int fd)
{
    arm_write_limit();
    (void)send_reset_byte(fd);
    if (cancel_write_limit() != 0)
        return -1;
    std::puts("info: Waiting for target to reset");
    pause_for(reset_pause);
    return 0;
}

int connect_to_target(int fd)
{
    std::array<char, reply_size> reply;
    std::puts("info: Connecting to target");
    // One byte, sent as the reset byte is: its write's result goes unexamined.
    arm_write_limit();
    (void)send_byte(fd, connect_byte);
    if (cancel_write_limit() != 0 || read_reply(fd, reply) != 0)
        return -1;
    if (!matches(reply.data(), "RDY"))
        return report_incorrect(reply);
    std::puts("info: Connected");
    return 0;
}

int send_program_length(int fd, std::uint32_t page_count)
{
    std::array<char, reply_size> reply;
    std::puts("info: Sending program length to programmer");
    // The padded length as 32-bit little endian, its low byte 0 as pages are 256 bytes;
    // send_byte sends the low eight bits of each value.
    auto const pages = static_cast<int>(page_count); // at most 2^24
    if (send_unchecked(fd, { 0, pages, pages >> 8, pages >> 16 }) != 0
        || read_reply(fd, reply) != 0)
        return -1;
    if (matches(reply.data(), "SOK")) {
        std::puts("info: Program size accepted");
        return 0;
    }
    if (matches(reply.data(), "SNOK")) {
        std::fputs("error: Target rejected program size\n", stderr);
        return -1;
    }
    return report_incorrect(reply);
}

// Each page is read from the image as it starts, and sent again unchanged when the target
// rejects it, up to max_retries rejections in the whole upload.
int send_pages(int fd, std::uint32_t page_count)
{
    std::array<std::uint8_t, page_size> page;
    std::array<char, reply_size> reply;
    std::uint32_t page_index = 0;
    unsigned int retry_count = 0;
    bool new_page = true;

    while (page_index < page_count) {
        if (retry_count > max_retries) {
            std::fputs("error: Programming failed -- too many retries\n", stderr);
            return -1;
        }
        if (new_page) {
            if (next_image_page(page) != 0)
                return -1;
            std::printf("info: Sending page %d of %d\n", static_cast<int>(page_index + 1),
                static_cast<int>(page_count));
        } else {
            std::printf("info: Resending page %d\n", static_cast<int>(page_index + 1));
        }
        // Armed after the page's line: a slow reader of the log is not a held line.
        arm_write_limit();
        for (std::uint8_t const byte : page) {
            bool const sent = send_byte(fd, byte) == 0;
            if (sent)
                pause_for(byte_pause);
            // A write that the limit interrupted, or a pause it expired in, means a held line.
            if (alarm_expired != 0)
                return report_line_held();
            if (!sent) {
                std::fputs("error: Unable to transmit byte\n", stderr);
                return -1;
            }
        }
        // read_response arms its own limit.
        if (cancel_write_limit() != 0 || read_reply(fd, reply) != 0)
            return -1;
        if (matches(reply.data(), "POK")) {
            ++page_index;
            new_page = true;
        } else if (matches(reply.data(), "PNOK")) {
            std::printf(
                "info: Error detected while sending page %d\n", static_cast<int>(page_index + 1));
            ++retry_count;
            new_page = false;
        } else {
            return report_incorrect(reply);
        }
    }
    return 0;
}

int await_verdict(int fd, sigset_t const& waiting_mask)
{
    std::array<char, reply_size> reply;
    if (read_final_response(fd, reply.data(), reply.size(), waiting_mask) != 0)
        return -1;
    if (matches(reply.data(), "RUN"))
        return 0;
    if (matches(reply.data(), "CHK")) {
        std::fputs("error: Checksum failed to match\n", stderr);
        return -1;
    }
    return report_incorrect(reply);
}
