// SPDX-License-Identifier: MIT
// hexflash IMAGE PORT: uploads an ASCII-hex image to the target over the serial port.
#include "hex_image.h"
#include "image_file.h"
#include "pending_output.h"
#include "serial_line.h"
#include "standard_streams.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

std::FILE* hex_file = nullptr;
// The descriptor beneath hex_file, noted at open: on_signal may only close(2), never fclose.
std::atomic<int> hex_file_fd { -1 };
std::atomic<int> serial_fd { -1 };
static_assert(decltype(hex_file_fd)::is_always_lock_free);
static_assert(decltype(serial_fd)::is_always_lock_free);

namespace {

// Set by on_signal when an alarm expires; the write limit clears it when it is armed.
volatile std::sig_atomic_t alarm_expired = 0;

constexpr std::size_t reply_size = 10;
// As long as a reply may take: a line held by XOFF for longer ends the upload as a silent
// target does.
constexpr unsigned int write_timeout_seconds = 10;
constexpr unsigned int max_retries = 5;
constexpr timespec reset_pause { 1, 0 };
constexpr timespec byte_pause { 0, 10'000 };
constexpr int connect_byte = 0x05;

// Async-signal-safe: shutdown runs from on_signal too.
void write_text(std::string_view text)
{
    while (!text.empty()) {
        ssize_t const written = write(STDOUT_FILENO, text.data(), text.size());
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Whoever takes the descriptor out closes it, so it is closed once however many signals come.
void release(std::atomic<int>& descriptor)
{
    int const fd = descriptor.exchange(-1);
    if (fd >= 0)
        (void)close(fd); // the descriptor is gone even when close reports an error
}

// Releases the image and the port, each at most once in the life of the process.
// Async-signal-safe: writes with write(2) and closes descriptors, nothing else.
void shutdown()
{
    write_text("info: Closing hex file\n");
    release(hex_file_fd);
    write_text("info: Closing serial port\n");
    release(serial_fd);
}

void on_signal(int signal_number)
{
    switch (signal_number) {
    case SIGINT:
    case SIGHUP:
    case SIGTERM: // an interrupted upload is a failure, whatever the signal
        // At once: what the port holds for a line that XOFF keeps would hold up the last close.
        settle_pending_output(serial_fd.load(), false);
        shutdown();
        _exit(1);
    case SIGALRM: // it ends a blocked read or write with EINTR
        alarm_expired = 1;
        // Should it come between the write limit's test and the next write, that write
        // would block for good on a held line: interrupt it a second later too. Whoever
        // armed the alarm cancels this one with theirs.
        (void)alarm(1);
        return;
    default:
        return;
    }
}

void install_signal_handlers()
{
    struct sigaction action { };
    action.sa_handler = on_signal;
    action.sa_flags = 0; // no SA_RESTART: an expiring alarm must end a blocked read
    (void)sigemptyset(&action.sa_mask);
    // sigaction fails only for a signal that cannot be caught.
    for (int const signal_number : { SIGALRM, SIGINT, SIGTERM, SIGHUP })
        (void)sigaction(signal_number, &action, nullptr);
    // A reader that goes away (hexflash ... | head) must not end the upload half way: the
    // writes to standard output fail quietly instead.
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}

// Sleeps the whole time even when a stray SIGALRM interrupts the sleep.
void pause_for(timespec duration)
{
    timespec remaining {};
    while (nanosleep(&duration, &remaining) != 0 && errno == EINTR)
        duration = remaining;
}

// What a failure announces as it releases: a closing line for each resource that the log
// has shown open.
enum class Closing {
    Silent, // nothing shown open yet (or a failed purge): whatever is open goes without a word
    HexFile, // the image shown open, the port not or no longer: "info: Closing hex file"
    Both, // both shown open: the port's pending output dropped, then shutdown
};

// Once the run's outcome is decided, a signal must not end it a second time: the closing
// lines would be printed again, and a success would end as a failure. The signals stay
// pending and die with the process.
void hold_termination_signals()
{
    sigset_t signals {};
    (void)sigemptyset(&signals);
    for (int const signal_number : { SIGINT, SIGTERM, SIGHUP })
        (void)sigaddset(&signals, signal_number);
    (void)sigprocmask(SIG_BLOCK, &signals, nullptr);
}

// The one end of every failure, once its error lines are out: releases what is held and
// exits with status 1.
[[noreturn]] void end_failed(Closing closing)
{
    hold_termination_signals();
    if (closing == Closing::Both) {
        // What the target has been sent still reaches it, unless the line holds it.
        settle_pending_output(serial_fd.load(), true);
        shutdown();
    } else {
        release(serial_fd); // not shown open: a port that is no terminal, refused unannounced
        if (closing == Closing::HexFile)
            std::puts("info: Closing hex file");
        release(hex_file_fd);
    }
    std::exit(1);
}

// Arms the limit for a run of writes to the port: a line held by XOFF for the whole limit
// ends the upload. The limit costs two calls per run, none per byte.
void arm_write_limit()
{
    alarm_expired = 0;
    (void)alarm(write_timeout_seconds);
}

// A line held by XOFF for the whole limit ends as a silent target does. Returns -1.
int report_line_held()
{
    (void)alarm(0); // the handler re-arms it, and the shutdown wants no interruption
    std::fputs("error: Programming failed -- target did not respond\n", stderr);
    return -1;
}

// Cancels the write limit. Returns 0, or -1 after printing the error line if it expired.
int cancel_write_limit()
{
    (void)alarm(0);
    return alarm_expired != 0 ? report_line_held() : 0;
}

// Sends bytes whose write results go unexamined, within the write limit: a failed write has
// printed its reason, and the target's next reply decides. Returns as cancel_write_limit.
int send_unchecked(std::initializer_list<int> bytes)
{
    arm_write_limit();
    for (int const byte : bytes) {
        if (alarm_expired != 0)
            break;
        (void)send_byte(serial_fd.load(), byte);
    }
    return cancel_write_limit();
}

bool matches(char const* reply, char const* keyword)
{
    return std::strncmp(reply, keyword, std::strlen(keyword)) == 0;
}

int read_reply(std::array<char, reply_size>& reply)
{
    return read_response(serial_fd.load(), reply.data(), reply.size());
}

int report_incorrect(std::array<char, reply_size> const& reply)
{
    std::fprintf(stderr, "error: Incorrect response (%s)\n", reply.data());
    return -1;
}

enum class PortSpeed { Reset, Data };

// Opens the port into serial_fd at 300 baud to reset the target, or at 38400 baud for the
// upload. Returns 0, or -1 after printing the error line. A regular file, or the image
// itself, given as the port would get the reset byte written over its first byte: what is no
// terminal is refused as if it had not opened, and left in serial_fd for end_failed to close.
int open_port(char const* path, PortSpeed speed)
{
    serial_fd.store(open_serial_port(path, speed == PortSpeed::Reset ? B300 : B38400));
    if (serial_fd.load() < 0) {
        if (errno == EWOULDBLOCK)
            std::fprintf(stderr, "error: Serial port %s is in use by another program\n", path);
        std::fprintf(stderr,
            speed == PortSpeed::Reset ? "error: Unable to open %s\n"
                                      : "error: Unable to re-open %s\n",
            path);
        return -1;
    }
    if (isatty(serial_fd.load()) == 0) {
        std::fprintf(stderr, "error: Serial port %s is not a terminal\n", path);
        return -1;
    }
    return 0;
}

// Sends the reset byte, its write result unexamined as the connect byte's. Returns 0, or -1
// after printing the error line when the line stayed held.
int reset_target()
{
    arm_write_limit();
    (void)send_reset_byte(serial_fd.load());
    return cancel_write_limit();
}

// Each function of the exchange returns 0, or -1 after printing the error line.
int connect_to_target()
{
    std::array<char, reply_size> reply {};
    std::puts("info: Connecting to target");
    if (send_unchecked({ connect_byte }) != 0 || read_reply(reply) != 0)
        return -1;
    if (!matches(reply.data(), "RDY"))
        return report_incorrect(reply);
    std::puts("info: Connected");
    return 0;
}

int send_program_length(std::uint32_t page_count)
{
    std::array<char, reply_size> reply {};
    std::puts("info: Sending program length to programmer");
    // The padded length as 32-bit little endian; its low byte is 0 as pages are 256 bytes.
    auto const pages = static_cast<int>(page_count); // at most 2^24
    if (send_unchecked({ 0, pages & 0xFF, (pages >> 8) & 0xFF, (pages >> 16) & 0xFF }) != 0
        || read_reply(reply) != 0)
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
int send_pages(char const* path, std::uint32_t data_length, std::uint32_t page_count)
{
    std::uint64_t const padded_length = std::uint64_t { page_count } * page_size;
    std::array<std::uint8_t, page_size> page {};
    std::array<char, reply_size> reply {};
    std::uint64_t byte_index = 0;
    std::uint32_t page_index = 0;
    unsigned int retry_count = 0;
    bool new_page = true;

    while (byte_index < padded_length) {
        if (retry_count > max_retries) {
            std::fputs("error: Programming failed -- too many retries\n", stderr);
            return -1;
        }
        std::size_t const offset = byte_index % page_size;
        if (offset == 0) {
            if (new_page) {
                // The data bytes the count promised for this page, the rest being padding.
                std::uint64_t const left = data_length - byte_index;
                std::size_t const expected
                    = left < page_size ? static_cast<std::size_t>(left) : page_size;
                if (read_image_file_page(hex_file, path, page, expected) != 0)
                    return -1;
                std::printf("info: Sending page %d of %d\n", static_cast<int>(page_index + 1),
                    static_cast<int>(page_count));
            } else {
                std::printf("info: Resending page %d\n", static_cast<int>(page_index + 1));
            }
            // Armed after the page's line: a slow reader of the log is not a held line.
            arm_write_limit();
        }
        bool const sent = send_byte(serial_fd.load(), page[offset]) == 0;
        if (sent)
            pause_for(byte_pause);
        // A write that the limit interrupted, or a pause it expired in, means a held line.
        if (alarm_expired != 0)
            return report_line_held();
        if (!sent) {
            std::fputs("error: Unable to transmit byte\n", stderr);
            return -1;
        }
        if (offset + 1 != page_size) {
            ++byte_index;
            continue;
        }
        // read_response arms its own limit.
        if (cancel_write_limit() != 0 || read_reply(reply) != 0)
            return -1;
        if (matches(reply.data(), "POK")) {
            ++page_index;
            new_page = true;
            ++byte_index;
        } else if (matches(reply.data(), "PNOK")) {
            std::printf(
                "info: Error detected while sending page %d\n", static_cast<int>(page_index + 1));
            ++retry_count;
            byte_index -= page_size - 1;
            new_page = false;
        } else {
            return report_incorrect(reply);
        }
    }
    return 0;
}

// Returns 0 when the target answered RUN.
int await_verdict()
{
    std::array<char, reply_size> reply {};
    if (read_reply(reply) != 0)
        return -1;
    if (matches(reply.data(), "RUN"))
        return 0;
    if (matches(reply.data(), "CHK")) {
        std::fputs("error: Checksum failed to match\n", stderr);
        return -1;
    }
    return report_incorrect(reply);
}

constexpr char const* usage
    = "usage: hexflash IMAGE PORT\n"
      "Uploads the ASCII-hex firmware IMAGE to the target on the serial device PORT: resets\n"
      "it at 300 baud, then sends the image in 256-byte pages at 38400 baud.\n"
      "Exit status: 0 when the target answered RUN, 1 on any failure or interruption.\n"
      "Every message and what to do about it: man hexflash\n";

} // namespace

int main(int argc, char** argv)
{
    // Else the image or the port could take descriptor 1 and get the info lines as data.
    if (ensure_standard_descriptors() != 0)
        end_failed(Closing::Silent);
    // Only as the sole argument: "hexflash --help PORT" stays an upload of a file so named.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("hexflash " BOARDTOOLS_VERSION);
        return 0;
    }
    // Line-buffered, so that a log read through a pipe keeps every line when a signal
    // ends the run with _exit, and shutdown's write(2) lines stay in order among them.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A 10 us pause would otherwise last the kernel's default slack of 50 us.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    install_signal_handlers();

    if (argc < 2) {
        std::fputs("error: Hex file for programming not specified\n", stderr);
        end_failed(Closing::Silent);
    }
    if (argc < 3) {
        std::fputs("error: Serial port for programming not specified\n", stderr);
        end_failed(Closing::Silent);
    }
    char const* const image_path = argv[1];
    char const* const port_path = argv[2];

    hex_file = open_image_file(image_path);
    if (hex_file == nullptr) {
        std::fprintf(stderr, "error: Unable to open %s\n", image_path);
        end_failed(Closing::Silent);
    }
    hex_file_fd.store(fileno(hex_file));
    if (check_image_file(hex_file, image_path) != 0)
        end_failed(Closing::Silent);
    std::puts("info: Hex file opened");

    if (open_port(port_path, PortSpeed::Reset) != 0)
        end_failed(Closing::HexFile);
    std::puts("info: Serial port opened at reset baud");

    parse_state = 0;
    std::uint32_t data_length = 0;
    if (count_image_file(hex_file, image_path, data_length) != 0)
        end_failed(Closing::Both);
    std::uint32_t const page_count = data_length / 256u + (data_length % 256u != 0 ? 1u : 0u);
    std::printf("info: Program length is %u bytes\n", data_length);
    std::printf("info: %u pages to be programmed\n", page_count);

    if (reset_target() != 0)
        end_failed(Closing::Both);
    std::puts("info: Waiting for target to reset");
    pause_for(reset_pause);
    release(serial_fd);
    std::puts("info: Serial port closed");

    if (open_port(port_path, PortSpeed::Data) != 0)
        end_failed(Closing::HexFile);
    std::puts("info: Serial port re-opened at data baud");

    if (purge_input(serial_fd.load()) != 0) {
        std::fputs("error: Failed to purge serial receive buffer\n", stderr);
        // The manual gives this end its two error lines and no closing lines.
        end_failed(Closing::Silent);
    }

    if (connect_to_target() != 0)
        end_failed(Closing::Both);
    if (send_program_length(page_count) != 0)
        end_failed(Closing::Both);
    if (send_pages(image_path, data_length, page_count) != 0)
        end_failed(Closing::Both);
    if (await_verdict() != 0)
        end_failed(Closing::Both);

    hold_termination_signals();
    shutdown();
    std::puts("**************************");
    std::puts("**Programming Successful**");
    std::puts("**************************");
    return 0;
}
