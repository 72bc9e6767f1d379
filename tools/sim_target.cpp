// SPDX-License-Identifier: MIT
// sim_target: plays the firmware target of hexflash on a pseudo-terminal, for one upload.
//
// It prints the slave path as its first line on standard output, then serves the upload:
// reset byte 0x00, connect byte 0x05 -> "RDY\n", four length bytes -> "SOK\n", one reply per
// 256-byte page ("POK\n" or "PNOK\n"), and after the last page the completion reply "RUN\n".
// Options script other replies, silence or a hang-up at a stage; see --help.
//
// The record file (--record) holds one line per event, written as it happens:
//   initial <settings>        the line settings the target starts the port with
//   reset <settings>          the settings seen when the reset byte arrived
//   junk <n>                  a junk line was sent
//   connect <settings>        the settings seen when the connect byte arrived
//   length XX XX XX XX        the four length bytes
//   page <n> <512 hex digits> a page as received (once per transmission)
//   reply <stage> <text>      a reply sent, escaped as escape_bytes does (pty_line.h)
//   silent <stage>            no reply sent, by script
//   rewritten|renamed <stage> a file was changed at that stage, by script
//   hangup <stage>            the target hung up, by script
//   hangup page:<n>+<k>       the target hung up within page n, having received k of its bytes
//   xoff page:<n>             XOFF (0x13) sent within page n, by script
//   xon                       XON (0x11) sent, the set time after an XOFF
//   unexpected XX             a byte that did not fit the protocol at that point
//   end <reason> received=<n> the last line: closed (the uploader closed the port), hangup,
//                             signal, timeout or error; n counts every byte received
// <settings> are as describe_settings writes them (pty_line.h).
// The data file (--data) receives the bytes of every page the target answered "POK".
// The times file (--times) gets "<stage> <seconds>" on the steady clock as each reply goes out,
// for benchmarks.
//
// It ends by itself ("end closed") when the uploader closes the port for good: after the
// connect byte at once, before it once no one has had the port open for a grace period (the
// uploader closes and reopens it after the reset byte). An uploader that never opens the port
// ends it when standard input is a pipe and its writer closes it; else --timeout does.
// With --master-fd it serves on an inherited master whose slave an emulator holds for the whole
// run: it creates nothing, prints nothing and changes no line setting, and ends by a signal, by
// --timeout or when standard input is a pipe that closes.
#include "pty_line.h"
#include "target_options.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int junk_interval_ms = 200; // well under the uploader's 1 s of purge silence
// Far longer than the uploader takes to close and reopen the port after the reset byte.
constexpr auto client_grace = std::chrono::seconds(2);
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
    bool open_pty();
    void record(std::string const& line);
    std::optional<End> wait_input(Clock::time_point until);
    bool send(std::string const& text);
    std::optional<End> send_xoff_in_page(unsigned long page);
    void note_client_events();
    void note_driver_input();
    void stop_watching_clients();
    std::optional<End> take(std::size_t count, std::vector<std::uint8_t>& bytes);
    std::optional<End> take_byte(std::uint8_t expected, char const* event);
    std::optional<End> answer(std::string const& stage, std::string const& normal);
    bool change_file_at(std::string const& stage);
    std::optional<End> serve();
    void finish(End end);

    Script script_;
    Clock::time_point deadline_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::FILE* record_ = nullptr;
    std::FILE* data_ = nullptr;
    std::FILE* times_ = nullptr;
    std::deque<std::uint8_t> pending_;
    unsigned long received_ = 0;
    bool link_made_ = false;
    // Opens and closes of the slave by others, until the connect byte.
    int client_watch_ = -1;
    int clients_ = 0;
    std::optional<Clock::time_point> clients_gone_since_;
    bool watch_driver_ = false; // standard input is a pipe whose end stops the wait
    std::optional<Clock::time_point> xon_due_; // when the XON after an XOFF goes out
};

bool Target::open_pty()
{
    struct stat input { };
    watch_driver_
        = fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    if (script_.master_fd >= 0) {
        // The emulator holds the slave and owns the line: its settings are only read.
        master_ = script_.master_fd;
        termios t {};
        if (slave_path_of(master_).empty() || tcgetattr(master_, &t) != 0) {
            std::fprintf(
                stderr, "sim_target: descriptor %d is no pseudo-terminal master\n", master_);
            return false;
        }
        record("initial " + describe_settings(t));
        return true;
    }
    master_ = open_master();
    if (master_ < 0) {
        std::perror("sim_target: pseudo-terminal");
        return false;
    }
    slave_path_ = slave_path_of(master_);
    if (slave_path_.empty()) {
        std::perror("sim_target: ptsname");
        return false;
    }
    std::string const& path = slave_path_;
    // Our own slave descriptor keeps the line up while the uploader closes and reopens it.
    slave_ = open_slave(path);
    if (slave_ < 0) {
        std::perror("sim_target: open slave");
        return false;
    }
    // Start from settings the uploader must change, so the record shows what it set itself
    // (a pseudo-terminal keeps eight bits, no parity and the receiver on by itself).
    termios t {};
    if (tcgetattr(slave_, &t) == 0) {
        (void)cfsetispeed(&t, B9600);
        (void)cfsetospeed(&t, B9600);
        t.c_cflag &= ~tcflag_t { CSIZE | CLOCAL };
        t.c_cflag |= tcflag_t { CS7 | PARENB | CSTOPB | CRTSCTS };
        t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        t.c_oflag |= tcflag_t { OPOST | ONLCR };
        (void)tcsetattr(slave_, TCSANOW, &t);
        (void)tcgetattr(slave_, &t);
        record("initial " + describe_settings(t));
    }
    // Started after our own open, so every event is the uploader's.
    client_watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (client_watch_ >= 0
        && inotify_add_watch(client_watch_, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
        stop_watching_clients();
    if (script_.path_file != nullptr) {
        std::FILE* f = std::fopen(script_.path_file, "w");
        if (f == nullptr || std::fprintf(f, "%s\n", path.c_str()) < 0 || std::fclose(f) != 0) {
            std::perror("sim_target: path file");
            return false;
        }
    }
    if (script_.link_path != nullptr) {
        // Only an earlier link is ours to replace; anything else there is someone's file.
        struct stat info { };
        if (lstat(script_.link_path, &info) == 0 && !S_ISLNK(info.st_mode)) {
            std::fprintf(
                stderr, "sim_target: %s exists and is not a symbolic link\n", script_.link_path);
            return false;
        }
        if (aim_link(script_.link_path, path) != 0) {
            std::perror("sim_target: link");
            return false;
        }
        link_made_ = true;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    return true;
}

void Target::record(std::string const& line)
{
    if (record_ == nullptr)
        return;
    std::fprintf(record_, "%s\n", line.c_str());
    std::fflush(record_);
}

void Target::stop_watching_clients()
{
    if (client_watch_ >= 0)
        (void)close(client_watch_);
    client_watch_ = -1;
    clients_gone_since_.reset();
    watch_driver_ = false;
}

// Counts the uploader's opens and closes of the slave; the count falling to none starts the
// grace period, a new open ends it.
void Target::note_client_events()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t const count = read(client_watch_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < count;) {
        inotify_event event {};
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_OPEN) != 0)
            ++clients_;
        if ((event.mask & IN_CLOSE) != 0 && clients_ > 0)
            --clients_;
        if (clients_ > 0)
            clients_gone_since_.reset();
        else if (!clients_gone_since_ && (event.mask & IN_CLOSE) != 0)
            clients_gone_since_ = Clock::now();
    }
}

// The driver closing our standard input while no uploader has the port means none will come.
void Target::note_driver_input()
{
    char buffer[256];
    ssize_t const count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0 || (count < 0 && (errno == EINTR || errno == EAGAIN)))
        return;
    watch_driver_ = false;
    if (clients_ == 0)
        clients_gone_since_ = Clock::now() - client_grace;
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
        if (clients_gone_since_ && now >= *clients_gone_since_ + client_grace)
            return End::Closed;
        if (xon_due_ && now >= *xon_due_) {
            xon_due_.reset();
            if (!send("\x11"))
                return End::Error;
            record("xon");
        }
        auto limit = std::min(until, deadline_);
        if (clients_gone_since_)
            limit = std::min(limit, *clients_gone_since_ + client_grace);
        if (xon_due_)
            limit = std::min(limit, *xon_due_);
        auto const left = limit > now ? limit - now : Clock::duration::zero();
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec const wait { static_cast<time_t>(ns / 1'000'000'000),
            static_cast<long>(ns % 1'000'000'000) };
        pollfd p[3] = { { master_, POLLIN, 0 }, { client_watch_, POLLIN, 0 },
            { watch_driver_ ? STDIN_FILENO : -1, POLLIN, 0 } };
        // Stop signals are blocked except inside ppoll, so none slips in before the wait.
        int const ready = ppoll(p, 3, &wait, &open_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("sim_target: poll");
            return End::Error;
        }
        if (p[1].revents != 0)
            note_client_events();
        if (p[2].revents != 0)
            note_driver_input();
        if (p[0].revents == 0) {
            if (Clock::now() >= until)
                return std::nullopt;
            continue;
        }
        std::uint8_t buffer[4096];
        ssize_t const count = read(master_, buffer, sizeof buffer);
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
        char line[32];
        std::snprintf(line, sizeof line, "unexpected %02x", byte[0]);
        record(line);
    }
    // A pty master reads the settings of its slave.
    termios t {};
    if (tcgetattr(slave_ >= 0 ? slave_ : master_, &t) == 0)
        record(std::string(event) + " " + describe_settings(t));
    else
        record(event);
    return std::nullopt;
}

// Writes text to the uploader; an XOFF in it schedules the XON, if the script has one.
bool Target::send(std::string const& text)
{
    if (!write_all(master_, text)) {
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
    record("xoff page:" + std::to_string(page));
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
    record((found->second.rename ? "renamed " : "rewritten ") + stage);
    return true;
}

std::optional<End> Target::answer(std::string const& stage, std::string const& normal)
{
    if (!change_file_at(stage))
        return End::Error;
    auto const action = script_.actions.find(stage);
    if (action != script_.actions.end() && action->second == Action::Hangup) {
        record("hangup " + stage);
        return End::Hangup;
    }
    if (action != script_.actions.end() && action->second == Action::Silent) {
        record("silent " + stage);
        // Say nothing, but keep recording until the uploader gives up.
        for (;;) {
            if (auto const end = wait_input(deadline_))
                return end;
            for (std::uint8_t const byte : pending_) {
                char line[32];
                std::snprintf(line, sizeof line, "unexpected %02x", byte);
                record(line);
            }
            pending_.clear();
        }
    }
    auto const scripted = script_.replies.find(stage);
    std::string const text = scripted != script_.replies.end() ? scripted->second : normal;
    record("reply " + stage + " " + escape_bytes(text));
    if (times_ != nullptr) {
        auto const now = std::chrono::duration<double>(Clock::now().time_since_epoch());
        std::fprintf(times_, "%s %.9f\n", stage.c_str(), now.count());
    }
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
        record("hangup reset");
        return End::Hangup;
    }
    for (int line = 1; line <= script_.junk_lines; ++line) {
        std::string const junk = "junk line " + std::to_string(line) + "\n";
        if (!write_all(master_, junk)) {
            std::perror("sim_target: write");
            return End::Error;
        }
        record("junk " + std::to_string(line));
        // Whatever arrives meanwhile stays pending for the connect stage.
        auto const next = Clock::now() + std::chrono::milliseconds(junk_interval_ms);
        while (line < script_.junk_lines && Clock::now() < next) {
            if (auto const end = wait_input(next))
                return end;
        }
    }

    if (auto const end = take_byte(connect_byte, "connect"))
        return end;
    // The uploader has reopened the port for good; with our slave descriptor gone, its final
    // close shows up here as end of file. An inherited master has neither to give up.
    if (script_.master_fd < 0) {
        stop_watching_clients();
        (void)close(slave_);
        slave_ = -1;
    }
    if (auto const end = answer("connect", "RDY\n"))
        return end;

    std::vector<std::uint8_t> bytes;
    if (auto const end = take(4, bytes))
        return end;
    char line[64];
    std::snprintf(
        line, sizeof line, "length %02x %02x %02x %02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    record(line);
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
            record("hangup page:" + std::to_string(page) + "+"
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
        record("page " + std::to_string(page) + " " + hex);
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
            if (data_ != nullptr) {
                (void)std::fwrite(bytes.data(), 1, bytes.size(), data_);
                (void)std::fflush(data_);
            }
            ++page;
        }
    }
    if (auto const end = answer("final", "RUN\n"))
        return end;

    // Whatever still comes before the uploader closes the port is out of protocol.
    for (;;) {
        if (auto const end = wait_input(deadline_))
            return end;
        for (std::uint8_t const byte : pending_) {
            std::snprintf(line, sizeof line, "unexpected %02x", byte);
            record(line);
        }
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
    for (std::uint8_t const byte : pending_) {
        char line[32];
        std::snprintf(line, sizeof line, "unexpected %02x", byte);
        record(line);
    }
    stop_watching_clients();
    if (slave_ >= 0)
        (void)close(slave_);
    if (master_ >= 0)
        (void)close(master_);
    if (link_made_)
        remove_link(script_.link_path, slave_path_);
    record(std::string("end ") + reason + " received=" + std::to_string(received_));
    if (record_ != nullptr)
        (void)std::fclose(record_);
    if (data_ != nullptr)
        (void)std::fclose(data_);
    if (times_ != nullptr)
        (void)std::fclose(times_);
}

int Target::run()
{
    if (script_.record_path != nullptr) {
        record_ = std::fopen(script_.record_path, "w");
        if (record_ == nullptr) {
            std::perror(script_.record_path);
            return 1;
        }
    }
    if (script_.data_path != nullptr) {
        data_ = std::fopen(script_.data_path, "wb");
        if (data_ == nullptr) {
            std::perror(script_.data_path);
            return 1;
        }
    }
    if (script_.times_path != nullptr) {
        times_ = std::fopen(script_.times_path, "w");
        if (times_ == nullptr) {
            std::perror(script_.times_path);
            return 1;
        }
    }
    if (!open_pty()) {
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
