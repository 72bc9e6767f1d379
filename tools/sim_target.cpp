// SPDX-License-Identifier: MIT
// sim_target: plays the firmware target of hexflash on a pseudo-terminal, for one upload.
//
// It prints the slave path as its first line on standard output, then serves the upload:
// reset byte 0x00, connect byte 0x05 -> "RDY\n", four length bytes -> "SOK\n", one reply per
// 256-byte page ("POK\n" or "PNOK\n"), and after the last page the completion reply "RUN\n".
// Options script other replies, silence or a hang-up at a stage; see usage() below.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t page_size = 256;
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

void usage(std::FILE* out)
{
    std::fputs(
        "usage: sim_target [options]\n"
        "Plays the firmware target on a pseudo-terminal for one upload; prints the slave path\n"
        "as the first line of standard output.\n"
        "  --master-fd N         serve on the pseudo-terminal master inherited as descriptor\n"
        "                        N, whose slave another program holds (an emulator's UART):\n"
        "                        no pty of its own, no slave path printed, no --link or\n"
        "                        --path-file, the line settings left as they are (recorded\n"
        "                        through the master); it ends on SIGTERM or SIGINT (end\n"
        "                        signal), on --timeout, or when standard input is a pipe\n"
        "                        that closes (end closed), closing only its copy of N\n"
        "  --path-file FILE      also write the slave path to FILE\n"
        "  --link PATH           make PATH a symbolic link to the slave (removed at exit);\n"
        "                        anything at PATH but an earlier link is left alone\n"
        "  --record FILE         write the event record to FILE, one line per event\n"
        "  --data FILE           write the bytes of every accepted page to FILE\n"
        "  --times FILE          write when each reply went out to FILE\n"
        "  --timeout SECONDS     exit by itself after this long (default 60)\n"
        "                        It also exits once the uploader has closed the port for\n"
        "                        good (2 s after its last close, at once after connecting)\n"
        "                        and, when standard input is a pipe, once that closes while\n"
        "                        no uploader has the port open.\n"
        "  --junk N              send N junk lines after the reset byte, 200 ms apart\n"
        "  --pnok LIST           answer PNOK to pages: each number in the comma-separated\n"
        "                        LIST is one rejected arrival of that page, e.g. 1,1,4 rejects\n"
        "                        the first two arrivals of page 1 and the first of page 4\n"
        "  --snok                answer the length with SNOK\n"
        "  --final TEXT          send TEXT as the completion reply instead of RUN\n"
        "  --reply-at STAGE TEXT send TEXT instead of the reply due at STAGE\n"
        "  --silent-at STAGE     send nothing at STAGE\n"
        "  --hangup-at STAGE     close the pseudo-terminal at STAGE instead of replying\n"
        "  --hangup-in page:N K  close the pseudo-terminal once K (1 to 255) bytes of page N\n"
        "                        have arrived, in the middle of the page\n"
        "  --xoff-in page:N K    send XOFF (0x13) once K (1 to 255) bytes of page N's first\n"
        "                        arrival have come, as a target pacing the page; an XOFF in\n"
        "                        a reply is --reply-at STAGE '\\x13...'\n"
        "  --xon-after MS        send XON (0x11) MS milliseconds after each XOFF the target\n"
        "                        sent (by --xoff-in or in a reply); without it, never XON\n"
        "  --rewrite-at STAGE FILE SOURCE\n"
        "                        at STAGE, before answering, truncate FILE and write SOURCE's\n"
        "                        bytes into it, as a rebuild that rewrites an image in place\n"
        "  --rename-at STAGE FILE SOURCE\n"
        "                        the same, but through a new file renamed over FILE\n"
        "STAGE is connect, length, page:N (each arrival of page N) or final; --hangup-at,\n"
        "--rewrite-at and --rename-at also take reset. TEXT is sent as given after C escapes\n"
        "(\\n, \\r, \\t, \\\\, \\xHH); end it with \\n to make it a line.\n"
        "Record lines: initial|reset|connect <settings>; junk <n>; length XX XX XX XX;\n"
        "page <n> <hex of its 256 bytes>; reply <stage> <escaped text>; silent <stage>;\n"
        "hangup <stage>; hangup page:N+<bytes of it>; rewritten|renamed <stage>;\n"
        "xoff page:N; xon;\n"
        "unexpected XX; last: end closed|hangup|signal|timeout|error received=<bytes>.\n"
        "<settings>: speed=<baud>\n"
        "csize=cs5..cs8 parenb= cstopb= crtscts= cread= clocal= (0 or 1) lflag=<names joined\n"
        "by |, or 0> opost= onlcr= iflag=0x<hex>.\n",
        out);
}

enum class Action { Reply, Silent, Hangup };

// A file changed behind the uploader's back at some stage.
struct Change {
    bool rename = false; // a new file renamed over the path, else rewritten in place
    std::string file;
    std::string source;
};

struct Script {
    std::map<std::string, std::string> replies; // stage -> text
    std::map<std::string, Action> actions; // stage -> silent or hangup
    std::map<unsigned long, int> rejections; // page -> PNOK answers left
    std::map<std::string, Change> changes; // stage -> file to change before answering
    unsigned long hangup_page = 0; // hang up within this page (0: never)
    std::size_t hangup_bytes = 0; // ... once this many of its bytes arrived
    unsigned long xoff_page = 0; // send XOFF within this page's first arrival (0: never)
    std::size_t xoff_bytes = 0; // ... once this many of its bytes arrived
    int xon_after_ms = -1; // XON this long after each XOFF sent (-1: never)
    int master_fd = -1; // an inherited pty master to serve on (-1: a pty of our own)
    int junk_lines = 0;
    int timeout_seconds = 60;
    char const* path_file = nullptr;
    char const* link_path = nullptr;
    char const* record_path = nullptr;
    char const* data_path = nullptr;
    char const* times_path = nullptr;
};

bool valid_stage(std::string const& stage, bool hangup)
{
    if (stage == "connect" || stage == "length" || stage == "final")
        return true;
    if (stage == "reset")
        return hangup;
    if (stage.rfind("page:", 0) != 0 || stage.size() == 5)
        return false;
    return std::all_of(stage.begin() + 5, stage.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns 0, 1 for --help, or -1 after printing the problem.
int parse_options(int argc, char** argv, Script& script)
{
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        auto const needs = [&](int count) {
            if (i + count >= argc) {
                std::fprintf(
                    stderr, "sim_target: %s needs %d argument(s)\n", option.c_str(), count);
                return false;
            }
            return true;
        };
        auto const stage_ok = [&](std::string const& stage, bool hangup) {
            if (valid_stage(stage, hangup))
                return true;
            std::fprintf(
                stderr, "sim_target: bad stage '%s' for %s\n", stage.c_str(), option.c_str());
            return false;
        };
        if (option == "--help" || option == "-h") {
            usage(stdout);
            return 1;
        }
        if (option == "--snok") {
            script.replies["length"] = "SNOK\n";
        } else if (option == "--path-file" || option == "--link" || option == "--record"
            || option == "--data" || option == "--times" || option == "--timeout"
            || option == "--junk" || option == "--pnok" || option == "--final"
            || option == "--silent-at" || option == "--hangup-at") {
            if (!needs(1))
                return -1;
            char const* const value = argv[++i];
            if (option == "--path-file") {
                script.path_file = value;
            } else if (option == "--link") {
                script.link_path = value;
            } else if (option == "--record") {
                script.record_path = value;
            } else if (option == "--data") {
                script.data_path = value;
            } else if (option == "--times") {
                script.times_path = value;
            } else if (option == "--timeout") {
                script.timeout_seconds = std::atoi(value);
            } else if (option == "--junk") {
                script.junk_lines = std::atoi(value);
            } else if (option == "--final") {
                script.replies["final"] = unescape_bytes(value);
            } else if (option == "--pnok") {
                std::string list = value;
                std::replace(list.begin(), list.end(), ',', ' ');
                char const* p = list.c_str();
                char* end = nullptr;
                for (unsigned long page = std::strtoul(p, &end, 10); end != p;
                     page = std::strtoul(p, &end, 10)) {
                    ++script.rejections[page];
                    p = end;
                }
                if (*p != '\0') {
                    std::fprintf(stderr, "sim_target: bad page list '%s'\n", value);
                    return -1;
                }
            } else {
                bool const hangup = option == "--hangup-at";
                if (!stage_ok(value, hangup))
                    return -1;
                script.actions[value] = hangup ? Action::Hangup : Action::Silent;
            }
        } else if (option == "--hangup-in" || option == "--xoff-in") {
            if (!needs(2))
                return -1;
            std::string const stage = argv[i + 1];
            char* end = nullptr;
            unsigned long const bytes = std::strtoul(argv[i + 2], &end, 10);
            if (!valid_stage(stage, false) || stage.rfind("page:", 0) != 0 || *end != '\0'
                || end == argv[i + 2] || bytes == 0 || bytes >= page_size) {
                std::fprintf(stderr, "sim_target: bad page or count for %s\n", option.c_str());
                return -1;
            }
            unsigned long const page = std::strtoul(stage.c_str() + 5, nullptr, 10);
            (option == "--hangup-in" ? script.hangup_page : script.xoff_page) = page;
            (option == "--hangup-in" ? script.hangup_bytes : script.xoff_bytes) = bytes;
            i += 2;
        } else if (option == "--xon-after" || option == "--master-fd") {
            if (!needs(1))
                return -1;
            char const* const value = argv[++i];
            char* end = nullptr;
            long const number = std::strtol(value, &end, 10);
            if (*end != '\0' || end == value || number < 0 || number > INT_MAX) {
                std::fprintf(stderr, "sim_target: bad number '%s' for %s\n", value, option.c_str());
                return -1;
            }
            (option == "--xon-after" ? script.xon_after_ms : script.master_fd)
                = static_cast<int>(number);
        } else if (option == "--rewrite-at" || option == "--rename-at") {
            if (!needs(3) || !stage_ok(argv[i + 1], true))
                return -1;
            script.changes[argv[i + 1]] = { option == "--rename-at", argv[i + 2], argv[i + 3] };
            i += 3;
        } else if (option == "--reply-at") {
            if (!needs(2) || !stage_ok(argv[i + 1], false))
                return -1;
            script.replies[argv[i + 1]] = unescape_bytes(argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "sim_target: unknown option %s\n", option.c_str());
            usage(stderr);
            return -1;
        }
    }
    if (script.master_fd >= 0 && (script.link_path != nullptr || script.path_file != nullptr)) {
        std::fputs("sim_target: --master-fd has no slave path for --link or --path-file\n", stderr);
        return -1;
    }
    return 0;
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
    bool change_file(std::string const& stage);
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
bool Target::change_file(std::string const& stage)
{
    auto const found = script_.changes.find(stage);
    if (found == script_.changes.end())
        return true;
    Change const& change = found->second;
    std::FILE* const in = std::fopen(change.source.c_str(), "rb");
    std::string const target = change.rename ? change.file + ".new" : change.file;
    std::FILE* const out = in != nullptr ? std::fopen(target.c_str(), "wb") : nullptr;
    bool ok = out != nullptr;
    char buffer[4096];
    for (std::size_t count = 0; ok && (count = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = std::fwrite(buffer, 1, count, out) == count;
    ok = ok && !std::ferror(in);
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    if (in != nullptr)
        (void)std::fclose(in);
    if (ok && change.rename)
        ok = std::rename(target.c_str(), change.file.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "sim_target: cannot change %s: %s\n", change.file.c_str(),
            std::strerror(errno));
        return false;
    }
    record((change.rename ? "renamed " : "rewritten ") + stage);
    return true;
}

std::optional<End> Target::answer(std::string const& stage, std::string const& normal)
{
    if (!change_file(stage))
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
    if (!change_file("reset"))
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
