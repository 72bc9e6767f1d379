// SPDX-License-Identifier: MIT
// sim_target: plays the firmware target of hexflash on a pseudo-terminal, for one upload.
//
// It prints the slave path as its first line on standard output, then serves the upload:
// reset byte 0x00, connect byte 0x05 -> "RDY\n", four length bytes -> "SOK\n", one reply per
// 256-byte page ("POK\n" or "PNOK\n"), and after the last page the completion reply "RUN\n".
// Options script other replies, silence or a hang-up at a stage (see --help); what it received
// and sent goes to the files target_record.h describes.
//
// It ends by itself ("end closed") when the uploader closes the port for good: after the
// connect byte at once, before it once no one has had the port open for a grace period (the
// uploader closes and reopens it after the reset byte). An uploader that never opens the port
// ends it when standard input is a pipe and its writer closes it; else --timeout does.
// With --master-fd it serves on an inherited master whose slave an emulator holds for the whole
// run: it creates nothing, prints nothing and changes no line setting, and ends by a signal, by
// --timeout or when standard input is a pipe that closes.
#include "pty_line.h"
#include "target_line.h"
#include "target_options.h"
#include "target_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int junk_interval_ms = 200; // well under the uploader's 1 s of purge silence
constexpr std::uint8_t reset_byte = 0x00;
constexpr std::uint8_t connect_byte = 0x05;

volatile std::sig_atomic_t stop_signal = 0;

void on_stop(int signal_number)
{
    stop_signal = signal_number;
}

// Why the service ended before or after completing the upload.
enum class End { Closed, Hangup, Signal, Timeout, Error };

class Target {
public:
    explicit Target(Script script)
        : script_(std::move(script))
        , deadline_(Clock::now() + std::chrono::seconds(script_.timeout_seconds))
    {
    }

    int run();

private:
    bool open_line();
    std::optional<End> wait_input(Clock::time_point until);
    bool send(std::string const& text);
    std::optional<End> send_xoff_in_page(unsigned long page);
    std::optional<End> take(std::size_t count, std::vector<std::uint8_t>& bytes);
    std::optional<End> take_byte(std::uint8_t expected, char const* event);
    std::optional<End> answer(std::string const& stage, std::string const& normal);
    bool change_file_at(std::string const& stage);
    std::optional<End> serve();
    void finish(End end);

    Script script_;
    Clock::time_point deadline_;
    TargetLine line_;
    TargetRecord record_;
    std::deque<std::uint8_t> pending_;
    unsigned long received_ = 0;
    std::optional<Clock::time_point> xon_due_; // when the XON after an XOFF goes out
};

bool Target::open_line()
{
    std::string initial;
    if (!line_.open(script_, initial))
        return false;
    if (!initial.empty())
        record_.line("initial " + initial);
    return script_.master_fd >= 0 || line_.publish(script_);
}

// Reads what the master has into pending_, waiting until `until` at most. Returns an end
// when the line closed, the uploader is gone, a stop signal came or the overall deadline
// passed; nothing when input arrived or `until` passed.
std::optional<End> Target::wait_input(Clock::time_point until)
{
    sigset_t open_mask;
    (void)sigemptyset(&open_mask);
    for (;;) {
        if (stop_signal != 0)
            return End::Signal;
        auto const now = Clock::now();
        if (now >= deadline_)
            return End::Timeout;
        auto const gone_at = line_.uploader_gone_at();
        if (gone_at && now >= *gone_at)
            return End::Closed;
        if (xon_due_ && now >= *xon_due_) {
            xon_due_.reset();
            if (!send("\x11"))
                return End::Error;
            record_.line("xon");
        }
        auto limit = std::min(until, deadline_);
        if (gone_at)
            limit = std::min(limit, *gone_at);
        if (xon_due_)
            limit = std::min(limit, *xon_due_);
        auto const left = limit > now ? limit - now : Clock::duration::zero();
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec const wait { static_cast<time_t>(ns / 1'000'000'000),
            static_cast<long>(ns % 1'000'000'000) };
        pollfd p[3] = { { line_.master(), POLLIN, 0 }, { line_.slave_events(), POLLIN, 0 },
            { line_.driver_input(), POLLIN, 0 } };
        // Stop signals are blocked except inside ppoll, so none slips in before the wait.
        int const ready = ppoll(p, 3, &wait, &open_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("sim_target: poll");
            return End::Error;
        }
        if (p[1].revents != 0)
            line_.note_slave_events();
        if (p[2].revents != 0)
            line_.note_driver_input();
        if (p[0].revents == 0) {
            if (Clock::now() >= until)
                return std::nullopt;
            continue;
        }
        std::uint8_t buffer[4096];
        ssize_t const count = read(line_.master(), buffer, sizeof buffer);
        if (count > 0) {
            received_ += static_cast<unsigned long>(count);
            pending_.insert(pending_.end(), buffer, buffer + count);
            return std::nullopt;
        }
        if (count == 0 || errno == EIO)
            return End::Closed; // every slave descriptor is closed: the uploader is done
        if (errno != EINTR && errno != EAGAIN) {
            std::perror("sim_target: read");
            return End::Error;
        }
    }
}

std::optional<End> Target::take(std::size_t count, std::vector<std::uint8_t>& bytes)
{
    while (pending_.size() < count) {
        if (auto const end = wait_input(deadline_))
            return end;
    }
    bytes.assign(pending_.begin(), pending_.begin() + static_cast<long>(count));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(count));
    return std::nullopt;
}

// Waits for the given byte, recording any other byte that comes before it.
std::optional<End> Target::take_byte(std::uint8_t expected, char const* event)
{
    std::vector<std::uint8_t> byte;
    for (;;) {
        if (auto const end = take(1, byte))
            return end;
        if (byte[0] == expected)
            break;
        record_.unexpected(byte[0]);
    }
    auto const settings = line_.settings();
    record_.line(settings ? std::string(event) + " " + *settings : std::string(event));
    return std::nullopt;
}

// Writes text to the uploader; an XOFF in it schedules the XON, if the script has one.
bool Target::send(std::string const& text)
{
    if (!write_all(line_.master(), text)) {
        std::perror("sim_target: write");
        return false;
    }
    if (script_.xon_after_ms >= 0 && text.find('\x13') != std::string::npos)
        xon_due_ = Clock::now() + std::chrono::milliseconds(script_.xon_after_ms);
    return true;
}

// Sends XOFF once the scripted number of the page's bytes has arrived, as a target whose
// buffer fills in the middle of the page.
std::optional<End> Target::send_xoff_in_page(unsigned long page)
{
    while (pending_.size() < script_.xoff_bytes) {
        if (auto const end = wait_input(deadline_))
            return end;
    }
    if (!send("\x13"))
        return End::Error;
    record_.line("xoff page:" + std::to_string(page));
    return std::nullopt;
}

// Applies the change scripted for the stage, if any. False after printing why it failed.
bool Target::change_file_at(std::string const& stage)
{
    auto const found = script_.changes.find(stage);
    if (found == script_.changes.end())
        return true;
    if (change_file(found->second) != 0)
        return false;
    record_.line((found->second.rename ? "renamed " : "rewritten ") + stage);
    return true;
}

std::optional<End> Target::answer(std::string const& stage, std::string const& normal)
{
    if (!change_file_at(stage))
        return End::Error;
    auto const action = script_.actions.find(stage);
    if (action != script_.actions.end() && action->second == Action::Hangup) {
        record_.line("hangup " + stage);
        return End::Hangup;
    }
    if (action != script_.actions.end() && action->second == Action::Silent) {
        record_.line("silent " + stage);
        // Say nothing, but keep recording until the uploader gives up.
        for (;;) {
            if (auto const end = wait_input(deadline_))
                return end;
            for (std::uint8_t const byte : pending_)
                record_.unexpected(byte);
            pending_.clear();
        }
    }
    auto const scripted = script_.replies.find(stage);
    std::string const text = scripted != script_.replies.end() ? scripted->second : normal;
    record_.line("reply " + stage + " " + escape_bytes(text));
    record_.reply_time(stage);
    if (!send(text))
        return End::Error;
    return std::nullopt;
}

std::optional<End> Target::serve()
{
    if (auto const end = take_byte(reset_byte, "reset"))
        return end;
    if (!change_file_at("reset"))
        return End::Error;
    auto const reset_action = script_.actions.find("reset");
    if (reset_action != script_.actions.end()) {
        record_.line("hangup reset");
        return End::Hangup;
    }
    for (int line = 1; line <= script_.junk_lines; ++line) {
        std::string const junk = "junk line " + std::to_string(line) + "\n";
        if (!write_all(line_.master(), junk)) {
            std::perror("sim_target: write");
            return End::Error;
        }
        record_.line("junk " + std::to_string(line));
        // Whatever arrives meanwhile stays pending for the connect stage.
        auto const next = Clock::now() + std::chrono::milliseconds(junk_interval_ms);
        while (line < script_.junk_lines && Clock::now() < next) {
            if (auto const end = wait_input(next))
                return end;
        }
    }

    if (auto const end = take_byte(connect_byte, "connect"))
        return end;
    line_.release_slave();
    if (auto const end = answer("connect", "RDY\n"))
        return end;

    std::vector<std::uint8_t> bytes;
    if (auto const end = take(4, bytes))
        return end;
    char line[64];
    std::snprintf(
        line, sizeof line, "length %02x %02x %02x %02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    record_.line(line);
    std::uint32_t const length = static_cast<std::uint32_t>(bytes[0])
        | static_cast<std::uint32_t>(bytes[1]) << 8 | static_cast<std::uint32_t>(bytes[2]) << 16
        | static_cast<std::uint32_t>(bytes[3]) << 24;
    if (auto const end = answer("length", "SOK\n"))
        return end;

    unsigned long const page_count = length / page_size;
    bool xoff_sent = false;
    for (unsigned long page = 1; page <= page_count;) {
        if (page == script_.xoff_page && !xoff_sent) {
            xoff_sent = true;
            if (auto const end = send_xoff_in_page(page))
                return end;
        }
        if (page == script_.hangup_page) {
            if (auto const end = take(script_.hangup_bytes, bytes))
                return end;
            // Bytes past K that came in the same read belong to the page, not to the protocol.
            record_.line("hangup page:" + std::to_string(page) + "+"
                + std::to_string(bytes.size() + pending_.size()));
            pending_.clear();
            return End::Hangup;
        }
        if (auto const end = take(page_size, bytes))
            return end;
        std::string hex;
        for (std::uint8_t const byte : bytes) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", byte);
            hex += digits;
        }
        record_.line("page " + std::to_string(page) + " " + hex);
        std::string normal = "POK\n";
        auto const rejection = script_.rejections.find(page);
        if (rejection != script_.rejections.end() && rejection->second > 0) {
            --rejection->second;
            normal = "PNOK\n";
        }
        std::string const stage = "page:" + std::to_string(page);
        auto const scripted = script_.replies.find(stage);
        std::string const sent = scripted != script_.replies.end() ? scripted->second : normal;
        if (auto const end = answer(stage, normal))
            return end;
        if (sent.rfind("POK", 0) == 0) {
            record_.accepted(bytes);
            ++page;
        }
    }
    if (auto const end = answer("final", "RUN\n"))
        return end;

    // Whatever still comes before the uploader closes the port is out of protocol.
    for (;;) {
        if (auto const end = wait_input(deadline_))
            return end;
        for (std::uint8_t const byte : pending_)
            record_.unexpected(byte);
        pending_.clear();
    }
}

void Target::finish(End end)
{
    char const* reason = "error";
    switch (end) {
    case End::Closed:
        reason = "closed";
        break;
    case End::Hangup:
        reason = "hangup";
        break;
    case End::Signal:
        reason = "signal";
        break;
    case End::Timeout:
        reason = "timeout";
        break;
    case End::Error:
        break;
    }
    for (std::uint8_t const byte : pending_)
        record_.unexpected(byte);
    line_.close();
    record_.line(std::string("end ") + reason + " received=" + std::to_string(received_));
    record_.close();
}

int Target::run()
{
    if (!record_.open(script_))
        return 1;
    if (!open_line()) {
        finish(End::Error);
        return 1;
    }
    End const end = serve().value_or(End::Error);
    finish(end);
    return end == End::Error ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Script script;
    int const parsed = parse_options(argc, argv, script);
    if (parsed != 0)
        return parsed > 0 ? 0 : 2;

    struct sigaction action { };
    action.sa_handler = on_stop;
    (void)sigemptyset(&action.sa_mask);
    sigset_t blocked;
    (void)sigemptyset(&blocked);
    for (int const signal_number : { SIGINT, SIGTERM, SIGHUP }) {
        (void)sigaction(signal_number, &action, nullptr);
        (void)sigaddset(&blocked, signal_number);
    }
    (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);

    Target target(std::move(script));
    return target.run();
}
