// SPDX-License-Identifier: MIT
// sim_controller LINK SCENARIO: plays the temperature controller of tempquery on a
// pseudo-terminal and aims the symbolic link LINK at it. sim_controller --master-fd N SCENARIO
// serves on the master of a pseudo-terminal inherited as descriptor N instead (its slave
// handed to an emulator), changing none of its line settings. --timeout SECONDS, first, sets
// its lifetime (a minute by default).
//
// Standard output: "ready" once LINK points at the pty (at once with --master-fd); then, when
// standard input closes (or at the end of its lifetime), one line per command received and the
// bytes left over, escaped as escape_bytes does (pty_line.h):
//   received "<bytes>" echo on|off <baud>   the line settings at that moment
//   mid-reply "<bytes>"                     a command that arrived while a paced reply was
//                                           still being sent, before its "received" line
//   leftover "<bytes>"                      bytes after the last command
// Each "\rtemp\r" is answered with the scenario's next scripted reply; past the last, silence
// ("numbered", "paced" and "trailing" answer every one).
// Scenarios: see scenarios below (and --help); "hangup" closes the pty once its reply has been
// read. Whoever drives it ends it by closing its standard input, at any point.
#include "pty_line.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int default_lifetime_seconds = 60; // never outlives a forgotten test
constexpr long longest_lifetime_seconds = 86400; // a person trying the emulated board
constexpr auto drain_limit = 15s; // longer than tempquery's 10 s read phase
constexpr std::string_view command = "\rtemp\r";

struct Scenario {
    char const* name;
    char const* summary; // for --help
    std::vector<std::string> replies; // one per command, in order
    bool hang_up = false; // after the first reply has been read
    // IXON on, as a UART's line starts: an XOFF byte in a reply stops the reader's output.
    bool flow_control = false;
    // Every command gets a whole report, numbered: Readings N and values N.NN that no other
    // report has, so that a report mixed from two answers shows.
    bool numbered = false;
    // Each byte on its own, about as far apart as at 9600 baud, as a real line delivers them:
    // a reader that does not wait for whole lines gets pieces of them.
    bool paced = false;
    // After each report, in the same write, a line "trailing N" past its end: a reader that
    // stops at the end leaves it pending in the line for whoever reads next.
    bool trailing = false;
};

constexpr char xoff = '\x13';

std::string ports(char const* end = "\n")
{
    std::string text;
    for (char const* port : { "Port 1: up", "Port 2: up", "Port 3: up", "Port 4: up" })
        text += std::string(port) + end;
    return text;
}

std::string readings(int query, char const* values, char const* end = "\n")
{
    return ports(end) + "Readings " + std::to_string(query) + end + "T1 T2 T3" + end + "-- -- --"
        + end + values + end;
}

// The report with XOFF in front of its last line.
std::string xoff_before_last_line(std::string report)
{
    report.insert(report.rfind('\n', report.size() - 2) + 1, 1, xoff);
    return report;
}

// A line the reply collector must never reach: it comes after the stop rule has ended reading.
const std::string after_end = "after the end\n";

std::vector<Scenario> const scenarios = {
    { "complete", "a whole report, lines ended by CR LF, then a line past its end",
        { readings(1, "23.50 24.00 24.50", "\r\n") + after_end } },
    { "percent", "a report whose lines hold printf conversions",
        { ports() + "Load 100% %s %n %d\nT1 T2 T3\n%% %x %n\n23.50 24.00 24.50\n" } },
    { "skips", "empty lines, lines led by CR, a NUL and blanks among the report lines",
        { std::string("\nPort 1: up\n\nPort 2: up\n\rPort 3: cr\nPort 3: up\nPort 4: up\n")
            + std::string("\0zero\n", 6) + " spaced\n\r\n\tT1 T2 T3\n\n\rPort 40: cr\nx\n"
            + "\t23.50 24.00 24.50\n" + after_end } },
    { "marker-inside", "the Port 2 marker in the middle of a line",
        { "Port 1: up\nStatus Port 2: up\nPort 3: up\nPort 4: up\na\nb\nc\nd\n" } },
    { "marker-missing", "no Port 3 line", { "Port 1: up\nPort 2: up\nPort 4: up\na\nb\nc\nd\n" } },
    { "port40", "Port 40 lines, each of which extends the report by a line",
        { "Port 1: up\nPort 40: spare\nPort 2: up\nPort 3: up\nLink Port 40: spare\nPort 4: up\n"
          "a\nb Port 40: spare\nc\nd\ne\nf\ng\n"
            + after_end } },
    { "requery-once", "the first report reads 85.00, the second does not",
        { readings(1, "23.50 85.00 24.00"), readings(2, "23.50 24.00 24.50") } },
    { "requery-twice", "the first two reports read 85.00",
        { readings(1, "23.50 85.00 24.00"), readings(2, "85.00 85.00 85.00"),
            readings(3, "23.50 24.00 24.50") } },
    { "silent", "no answer at all", {} },
    // ^D on an empty line: one read at end of file, then the rest of the reply.
    { "eof", "^D on an empty line in the middle of the report",
        { "Port 1: up\nPort 2: up\n\x04Port 3: up\nPort 4: up\na\nb\nc\nd\n" } },
    { "hangup", "half a report, then the line hangs up",
        { "Port 1: up\nPort 2: up\nPort 3: up\nPort 4: up\na\n" }, true },
    // XOFF before the report's last line, so the line is stopped before the reader can have
    // the whole report and ask again, however the bytes are scheduled. It stays stopped while
    // a descriptor holds the port open: the next command's write stays held.
    { "xoff", "a report reading 85.00, XOFF (0x13) before its last line, no XON; then another",
        { xoff_before_last_line(readings(1, "23.50 85.00 24.00")),
            readings(2, "23.50 24.00 24.50") },
        false, true },
    { "numbered", "every command a whole report, numbered N, reading N.01 N.02 N.03", {}, false,
        false, true },
    { "paced", "as numbered, each byte sent on its own 1 ms after the one before", {}, false, false,
        true, true },
    { "trailing", "as numbered, each report followed in the same write by a line \"trailing N\"",
        {}, false, false, true, false, true },
    // What a web page shows as text: any of it read as markup would change the page.
    { "markup", "a whole report whose lines hold markup, entities, quotes and a byte not UTF-8",
        { "Port 1: up <b>bold</b> & &amp; &lt;b&gt;\n"
          "Port 2: up </pre></section><script>document.title = \"injected\"</script>\n"
          "Port 3: up <img src=x onerror=\"document.title = 'injected'\">\n"
          "Port 4: up <!-- \" ' -->\n"
          "Readings <i>1</i>\n"
          "T1 T2 T3 <style>body { display: none }</style>\n"
          "-- -- -- \xff\n"
          "23.50 24.00 24.50\n" } },
};

constexpr timespec byte_gap { 0, 1'000'000 };

// Appends to pending what the master holds now, without waiting; returns whether any came.
bool read_waiting(int master_fd, std::string& pending)
{
    bool came = false;
    pollfd p { master_fd, POLLIN, 0 };
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        std::array<char, 4096> buffer {};
        ssize_t const got = read(master_fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        came = true;
    }
    return came;
}

// Writes the reply as the scenario sends it: at once, or a byte at a time. Between paced bytes
// it keeps reading into pending, so a reader that asks again before the reply ends is seen
// doing so: each command completed then is recorded as mid-reply, with the bytes its
// "received" line will show.
bool send_reply(int master_fd, Scenario const& scenario, std::string const& reply,
    std::string& pending, std::vector<std::string>& record)
{
    if (!scenario.paced)
        return write_all(master_fd, reply);
    std::size_t taken = 0; // where the main loop will look for the next command
    auto const walk_commands = [&pending, &taken, &record](bool arrived_mid_reply) {
        for (std::size_t at = pending.find(command, taken); at != std::string::npos;
             at = pending.find(command, taken)) {
            std::size_t const end = at + command.size();
            if (arrived_mid_reply)
                record.push_back("mid-reply \""
                    + escape_bytes(std::string_view(pending.data() + taken, end - taken)) + "\"");
            taken = end;
        }
    };
    walk_commands(false); // those complete before the reply began are no news
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (i > 0 && read_waiting(master_fd, pending))
            walk_commands(true);
        if (!write_all(master_fd, std::string_view(&reply[i], 1)))
            return false;
        (void)nanosleep(&byte_gap, nullptr);
    }
    return true;
}

// The numbered scenario's report to command number query (from 1).
std::string numbered_report(std::size_t query)
{
    std::string const n = std::to_string(query);
    return readings(static_cast<int>(query), (n + ".01 " + n + ".02 " + n + ".03").c_str());
}

std::string describe_echo_and_speed(int slave_fd)
{
    termios t {};
    if (tcgetattr(slave_fd, &t) != 0)
        return "settings unknown";
    speed_t const speed = cfgetospeed(&t);
    char const* const baud = speed == B9600 ? "9600" : speed == B38400 ? "38400" : "other";
    return std::string("echo ") + ((t.c_lflag & ECHO) != 0 ? "on" : "off") + " " + baud;
}

// Canonical input, as a UART's line starts, but carriage returns arrive as they were sent
// and no reply byte is special save ^D. Echo on and 38400 baud: tempquery's stty must change
// both, which the record shows.
bool configure(int slave_fd, Scenario const& scenario)
{
    termios t {};
    if (tcgetattr(slave_fd, &t) != 0)
        return false;
    t.c_iflag &= ~tcflag_t { ICRNL | INLCR | IGNCR | IXON | IXOFF };
    if (scenario.flow_control)
        t.c_iflag |= tcflag_t { IXON };
    t.c_oflag &= ~tcflag_t { OPOST };
    t.c_lflag |= tcflag_t { ICANON | ECHO };
    t.c_lflag &= ~tcflag_t { ISIG | IEXTEN };
    t.c_cc[VEOL] = '\n'; // a NUL must not end a line
    t.c_cc[VEOL2] = '\n';
    t.c_cc[VEOF] = '\x04';
    return cfsetispeed(&t, B38400) == 0 && cfsetospeed(&t, B38400) == 0
        && tcsetattr(slave_fd, TCSANOW, &t) == 0;
}

bool input_closed(pollfd const& stdin_poll)
{
    if ((stdin_poll.revents & (POLLIN | POLLHUP)) == 0)
        return false;
    std::array<char, 64> ignored {};
    return read(STDIN_FILENO, ignored.data(), ignored.size()) <= 0;
}

// Waits for standard input to close, at most milliseconds; returns whether it did.
bool input_closes_within(int milliseconds)
{
    pollfd p { STDIN_FILENO, POLLIN, 0 };
    return poll(&p, 1, milliseconds) > 0 && input_closed(p);
}

// Waits, with a deadline, until the reply has reached the line discipline (a write to the
// master arrives there a little later) and the reader has then taken all of it. Returns
// false when standard input closed first: the driver is done, whether the reader read or not.
bool wait_until_read(int slave_fd)
{
    auto const deadline = Clock::now() + drain_limit;
    auto const pending = [slave_fd] {
        int bytes = 0;
        return ioctl(slave_fd, TIOCINQ, &bytes) == 0 ? bytes : -1;
    };
    while (Clock::now() < deadline && pending() == 0)
        if (input_closes_within(1))
            return false;
    while (Clock::now() < deadline && pending() > 0)
        if (input_closes_within(5))
            return false;
    return true;
}

void usage(std::FILE* out)
{
    std::fputs("usage: sim_controller [--timeout SECONDS] LINK SCENARIO\n"
               "       sim_controller [--timeout SECONDS] --master-fd N SCENARIO\n"
               "Plays the temperature controller on a pseudo-terminal and points the symbolic\n"
               "link LINK at it; prints \"ready\" once it does. Each \"\\rtemp\\r\" gets the\n"
               "scenario's next reply, then silence. When standard input closes (or when its\n"
               "time is up) it prints one line per command received, 'received \"<bytes>\" echo\n"
               "on|off <baud>', and 'leftover \"<bytes>\"' for bytes after the last, then exits.\n"
               "A command that came while a paced reply was still being sent has a line\n"
               "'mid-reply \"<bytes>\"' before its own.\n"
               "Bytes there: \\r \\n \\t \\\\ \\\" as in C, \\xhh for other bytes below 0x20\n"
               "or from 0x7f.\n"
               "  --timeout SECONDS\n"
               "                  exit by itself after this long, 1 to 86400 (default 60)\n"
               "  --master-fd N   serve on the pseudo-terminal master inherited as descriptor N\n"
               "                  (its slave held by another program, an emulator's UART),\n"
               "                  instead of a new pty: no LINK; \"ready\" at once; the line's\n"
               "                  settings are left as they are and read through its slave;\n"
               "                  at exit only our own descriptors close\n"
               "Scenarios:\n",
        out);
    for (auto const& scenario : scenarios)
        std::fprintf(out, "  %-15s %s\n", scenario.name, scenario.summary);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    auto lifetime = std::chrono::seconds(default_lifetime_seconds);
    if (argc > 2 && std::strcmp(argv[1], "--timeout") == 0) {
        char* end = nullptr;
        long const seconds = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || end == argv[2] || seconds < 1 || seconds > longest_lifetime_seconds) {
            std::fprintf(stderr, "sim_controller: --timeout needs 1 to %ld seconds, not %s\n",
                longest_lifetime_seconds, argv[2]);
            return 2;
        }
        lifetime = std::chrono::seconds(seconds);
        argc -= 2;
        argv += 2;
    }
    bool const inherited = argc == 4 && std::strcmp(argv[1], "--master-fd") == 0;
    if (argc != 3 && !inherited) {
        usage(stderr);
        return 2;
    }
    char const* const scenario_name = argv[argc - 1];
    Scenario const* scenario = nullptr;
    for (auto const& candidate : scenarios)
        if (std::strcmp(candidate.name, scenario_name) == 0)
            scenario = &candidate;
    if (scenario == nullptr) {
        std::fprintf(stderr, "sim_controller: unknown scenario %s\n", scenario_name);
        usage(stderr);
        return 2;
    }
    (void)std::signal(SIGPIPE, SIG_IGN);

    char const* link = nullptr;
    int master_fd = -1;
    if (inherited) {
        char* end = nullptr;
        long const number = std::strtol(argv[2], &end, 10);
        master_fd = *end == '\0' && end != argv[2] && number >= 0 && number <= INT_MAX
            ? static_cast<int>(number)
            : -1;
        if (master_fd < 0 || slave_path_of(master_fd).empty()) {
            std::fprintf(stderr, "sim_controller: %s is no pseudo-terminal master\n", argv[2]);
            return 2;
        }
    } else {
        link = argv[1];
        master_fd = open_master();
        if (master_fd < 0) {
            std::perror("sim_controller: pty");
            return 1;
        }
    }
    std::string const slave_path = slave_path_of(master_fd);
    // Held open all along: without it the master reads EIO whenever tempquery closes the port.
    // With an inherited master the emulator holds the slave; ours only reads its settings and
    // what it has not taken yet.
    int slave_fd = open_slave(slave_path);
    if (slave_fd < 0
        || (!inherited && (!configure(slave_fd, *scenario) || aim_link(link, slave_path) != 0))) {
        std::perror("sim_controller: setup");
        return 1;
    }
    std::puts("ready");
    (void)std::fflush(stdout);

    std::vector<std::string> record;
    std::string pending;
    std::size_t answered = 0;
    auto const deadline = Clock::now() + lifetime;
    while (Clock::now() < deadline) {
        std::array<pollfd, 2> polls { { { STDIN_FILENO, POLLIN, 0 }, { master_fd, POLLIN, 0 } } };
        nfds_t const count = master_fd >= 0 ? 2 : 1;
        if (poll(polls.data(), count, 100) < 0 && errno != EINTR)
            break;
        if (input_closed(polls[0]))
            break;
        if (count < 2 || (polls[1].revents & POLLIN) == 0)
            continue;
        std::array<char, 4096> buffer {};
        ssize_t const got = read(master_fd, buffer.data(), buffer.size());
        if (got <= 0)
            continue;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        for (std::size_t at = pending.find(command); at != std::string::npos;
             at = pending.find(command)) {
            std::size_t const end = at + command.size();
            record.push_back("received \"" + escape_bytes(std::string_view(pending).substr(0, end))
                + "\" " + describe_echo_and_speed(slave_fd));
            pending.erase(0, end);
            if (scenario->numbered) {
                std::string reply = numbered_report(++answered);
                if (scenario->trailing)
                    reply += "trailing " + std::to_string(answered) + "\n";
                (void)send_reply(master_fd, *scenario, reply, pending, record);
            } else if (answered < scenario->replies.size()) {
                (void)send_reply(
                    master_fd, *scenario, scenario->replies[answered++], pending, record);
            }
            if (scenario->hang_up) {
                if (!wait_until_read(slave_fd))
                    break;
                (void)close(master_fd); // the reader's side hangs up: every read ends at once
                (void)close(slave_fd);
                master_fd = slave_fd = -1;
                break;
            }
        }
    }

    if (!pending.empty())
        record.push_back("leftover \"" + escape_bytes(pending) + "\"");
    for (auto const& line : record)
        std::puts(line.c_str());
    if (!inherited)
        remove_link(link, slave_path);
    return 0;
}
