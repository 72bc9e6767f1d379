// SPDX-License-Identifier: MIT
// hexflash IMAGE PORT: uploads an ASCII-hex image to the target over the serial port.
#include "end_signals.h"
#include "image_file.h"
#include "line_session.h"
#include "serial_line.h"
#include "standard_streams.h"
#include "target_exchange.h"
#include "text_prefix.h"
#include "time_limit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The descriptor beneath the image's stream, noted at open: a signal may only close(2) it.
std::atomic<int> hex_file_fd { -1 };
static_assert(decltype(hex_file_fd)::is_always_lock_free);
// The port: the line session owns it, and releases the line with it.
constinit LineSession serial_session;

// What the log has shown open, noted as each line saying so is printed: what the end of a
// failure announces as it releases.
struct ShownOpen {
    bool image = false;
    bool port = false;
};
ShownOpen shown;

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

// Releases the image and the line, each at most once in the life of the process; the port's
// output settles first (wait: as long as it needs, else dropped at once).
// Async-signal-safe: writes with write(2), closes descriptors and removes lock files.
void shutdown(bool wait)
{
    write_text("info: Closing hex file\n");
    release(hex_file_fd);
    write_text("info: Closing serial port\n");
    serial_session.release(wait);
}

// SIGINT, SIGTERM, SIGHUP: an interrupted upload is a failure, whatever the signal. At once:
// what the port holds for a line that XOFF keeps would hold up the last close.
void end_on_signal(int /*signal_number*/)
{
    shutdown(false);
    _exit(1);
}

void install_signal_handlers()
{
    install_time_limit();
    install_end_signals(end_on_signal);
    // A reader that goes away (hexflash ... | head) must not end the upload half way: the
    // writes to standard output fail quietly instead.
    set_signal_action(SIGPIPE, SIG_IGN);
}

// The one end of every failure, once its error lines are out: releases what is held, with a
// closing line for each resource the log has shown open, and exits with status 1.
// Once the run's outcome is decided, a signal must not end it a second time: the closing
// lines would be printed again, and a success would end as a failure. The signals stay
// pending and die with the process.
[[noreturn]] void end_failed()
{
    (void)hold_end_signals();
    if (shown.image && shown.port) {
        // What the target has been sent still reaches it, unless the line holds it.
        shutdown(true);
    } else {
        // Not shown open: a port that is no terminal, refused unannounced; or between opens.
        serial_session.release(true);
        if (shown.image)
            write_text("info: Closing hex file\n");
        release(hex_file_fd);
    }
    // Standard output is line-buffered before anything is printed, and every line of ours
    // ends in a newline: nothing waits in stdio, as for the signal path's _exit.
    _exit(1);
}

enum class PortSpeed { Reset, Data };

// Opens the port into the session at 300 baud to reset the target, or at 38400 baud for the
// upload. Returns 0, or -1 after printing the error lines. A regular file, or the image
// itself, given as the port would get the reset byte written over its first byte: what is no
// terminal is refused as if it had not opened, and left in the session for end_failed.
int open_port(char const* path, PortSpeed speed)
{
    LineTake const take
        = open_serial_port(serial_session, path, speed == PortSpeed::Reset ? B300 : B38400);
    if (take.outcome != LineTake::Outcome::Taken) {
        switch (take.outcome) {
        case LineTake::Outcome::HeldByProcess:
            std::fprintf(
                stderr, "error: Serial port %s is in use by process %d\n", path, take.holder);
            break;
        case LineTake::Outcome::HeldUnnamed:
            std::fprintf(stderr, "error: Serial port %s is in use by another program\n", path);
            break;
        case LineTake::Outcome::StaleFileStays:
            std::fprintf(stderr, "error: Stale lock file %s cannot be removed\n", take.stale_file);
            break;
        default:
            break; // a failed open: the line below alone, as ever
        }
        std::fprintf(stderr,
            speed == PortSpeed::Reset ? "error: Unable to open %s\n"
                                      : "error: Unable to re-open %s\n",
            path);
        return -1;
    }
    // A terminal has settings to read: isatty's test, with a call the program makes anyway.
    termios settings;
    if (tcgetattr(serial_session.descriptor(), &settings) != 0) {
        std::fprintf(stderr, "error: Serial port %s is not a terminal\n", path);
        return -1;
    }
    return 0;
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
        end_failed();
    // Only as the sole argument: "hexflash --help PORT" stays an upload of a file so named.
    if (argc == 2 && same_text(argv[1], "--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && same_text(argv[1], "--version")) {
        std::puts("hexflash " BOARDTOOLS_VERSION);
        return 0;
    }
    // Line-buffered, so that a log read through a pipe keeps every line when a signal
    // ends the run with _exit, and shutdown's write(2) lines stay in order among them.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A 10 us pause would otherwise last the kernel's default slack of 50 us.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    install_signal_handlers();
    serial_session.choose_folders(LINE_LOCK_FOLDER, LINE_DEVICE_FOLDER);

    if (argc < 2) {
        std::fputs("error: Hex file for programming not specified\n", stderr);
        end_failed();
    }
    if (argc < 3) {
        std::fputs("error: Serial port for programming not specified\n", stderr);
        end_failed();
    }
    char const* const image_path = argv[1];
    char const* const port_path = argv[2];

    int const image_fd = open_image(image_path);
    if (image_fd < 0)
        end_failed();
    hex_file_fd.store(image_fd);
    std::puts("info: Hex file opened");
    shown.image = true;

    if (open_port(port_path, PortSpeed::Reset) != 0)
        end_failed();
    std::puts("info: Serial port opened at reset baud");
    shown.port = true;

    std::uint32_t data_length = 0;
    std::uint32_t page_count = 0;
    if (count_image(data_length, page_count) != 0)
        end_failed();
    std::printf("info: Program length is %u bytes\n"
                "info: %u pages to be programmed\n",
        data_length, page_count);

    if (reset_target(serial_session.descriptor()) != 0)
        end_failed();
    // The lock files stay ours: no caller that honours them takes the line before the reopen.
    serial_session.close(true);
    std::puts("info: Serial port closed");
    shown.port = false;

    if (open_port(port_path, PortSpeed::Data) != 0)
        end_failed();
    std::puts("info: Serial port re-opened at data baud");
    shown.port = true;

    int const port = serial_session.descriptor();
    if (purge_input(port) != 0) {
        std::fputs("error: Failed to purge serial receive buffer\n", stderr);
        shown = {}; // the one end that announces no release: its two error lines stand alone
        end_failed();
    }

    if (connect_to_target(port) != 0 || send_program_length(port, page_count) != 0
        || send_pages(port, page_count) != 0)
        end_failed();
    // From the read that brings the verdict on, it is final: the signals wait.
    sigset_t const waiting_mask = hold_end_signals();
    if (await_verdict(port, waiting_mask) != 0)
        end_failed();
    shutdown(true);
    std::fputs("**************************\n"
               "**Programming Successful**\n"
               "**************************\n",
        stdout);
    return 0;
}
