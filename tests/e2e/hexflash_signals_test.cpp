// SPDX-License-Identifier: MIT
// hexflash under termination signals at random moments of an upload, traced by strace. Each
// run that a signal reaches must end with status 1, print the normal transcript cut short
// followed only by closing lines that whole shutdown calls wrote, and close no descriptor twice
// or while not open. Once the target's verdict is in, a signal is held: the run ends as the
// verdict says, its transcript whole.
//
// HEXFLASH_SIGNAL_RUNS sets the number of runs (default 40), HEXFLASH_SIGNAL_SEED the seed.
// Without strace the tests skip, unless REQUIRE_STRACE is set, as in CI; so do the runs that
// hold the program up in a write where the kernel hides where a process sleeps, unless
// REQUIRE_WCHAN is set.
#include "child.h"
#include "files.h"
#include "held_run.h"
#include "hexflash_limits.h"
#include "hexflash_signal_checks.h"
#include "hexflash_transcript.h"
#include "run.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using namespace std::chrono_literals;

// Far longer than a sleeping process takes to leave the CPU of a loaded machine.
constexpr auto channel_limit = 3s;
// Stop starting runs after this long, whatever the count.
constexpr auto storm_budget = 240s;

constexpr std::size_t image_length = 700; // three pages
constexpr std::size_t big_length = 400'000; // long enough to be signalled while counting

constexpr int termination_signals[] = { SIGINT, SIGTERM, SIGHUP };

std::string signal_name(int number)
{
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "SIGHUP";
}

unsigned long env_number(char const* name, unsigned long fallback)
{
    char const* const value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

void pause_briefly(std::chrono::microseconds duration)
{
    timespec const t { static_cast<time_t>(duration.count() / 1'000'000),
        static_cast<long>(duration.count() % 1'000'000 * 1000) };
    (void)nanosleep(&t, nullptr);
}

// What /proc shows of the traced program. Once it has gone, every file reads empty: it
// catches no signal, handles none and blocks in no write.
struct Process {
    pid_t pid = -1;
    int pidfd = -1; // signals go through it, so they never reach a later process of that pid

    Process() = default;
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;
    ~Process()
    {
        if (pidfd >= 0)
            (void)close(pidfd);
    }
    // Found once it runs the program; false when it is not found or has already gone.
    bool find(pid_t tracer);
    void signal(int number) const
    {
        if (pidfd >= 0)
            (void)syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0);
    }
    std::string file(char const* name) const
    {
        return test_files::read_file("/proc/" + std::to_string(pid) + "/" + name).value_or("");
    }
    std::uint64_t mask(char const* field) const
    {
        std::string const status = file("status");
        std::size_t const at = status.find(field);
        return at == std::string::npos
            ? 0
            : std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    }
    static std::uint64_t bit(int signal_number)
    {
        return std::uint64_t { 1 } << (signal_number - 1);
    }
    bool catches_termination_signals() const
    {
        return (mask("SigCgt:") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)))
            == (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP));
    }
    bool handling(int signal_number) const { return (mask("SigBlk:") & bit(signal_number)) != 0; }
    // Its state letter in /proc, as R running or S asleep; 0 once it has gone.
    char state() const
    {
        std::string const stat = file("stat");
        std::size_t const paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
    }
    // Asleep in a write to standard output: the pipe is full. The kernel's wait channel is
    // read at one instant; the state and the call, read apart, could mix two moments.
    bool blocked_writing_output() const
    {
        std::string const channel = file("wchan");
        if (channel.find("pipe_write") == std::string::npos)
            return false;
        std::istringstream call(file("syscall"));
        std::string number;
        std::string fd;
        call >> number >> fd;
        return number == std::to_string(SYS_write) && fd == "0x1";
    }
};

// The child of the tracer that runs the program, once it has been executed. Processes
// come and go during the scan: one that has gone is passed over.
pid_t find_traced_program(pid_t tracer)
{
    std::error_code error;
    fs::path const program = fs::canonical(HEXFLASH_PATH, error);
    DIR* const proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent const* const entry = readdir(proc)) {
        std::string const name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string const dir = "/proc/" + name;
        std::optional<std::string> const stat = test_files::read_file(dir + "/stat");
        std::size_t const paren = stat ? stat->rfind(')') : std::string::npos;
        if (paren == std::string::npos)
            continue;
        std::istringstream fields(stat->c_str() + paren + 1);
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == tracer && fs::read_symlink(dir + "/exe", error) == program) {
            found = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
            break;
        }
    }
    (void)closedir(proc);
    return found;
}

bool Process::find(pid_t tracer)
{
    pid = find_traced_program(tracer);
    if (pid > 0)
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return pidfd >= 0;
}

// Waits until the condition holds, or the process or the deadline ends the wait.
template <typename Condition>
bool await(Child const& tracer, Condition const& condition, Clock::time_point deadline)
{
    while (!condition()) {
        if (Clock::now() >= deadline || tracer.ended())
            return false;
        pause_briefly(100us);
    }
    return true;
}

// How one run meets the program.
enum class Moment {
    BeforeOpen, // as soon as the handler is installed
    Counting, // a random delay into the count pass over the big image
    AtLine, // while the write of a random line of the transcript is held up
    ResetPause, // a random delay into the pause after the reset byte
    Purge, // a random delay into the purge, the target sending junk lines
    Page, // a random delay after a page is announced
    Completion, // a random delay after the last page, when shutdown and the banner come
};
constexpr char const* moment_names[]
    = { "before open", "counting", "at a line", "reset pause", "purge", "page", "completion" };

struct Plan {
    Moment moment = Moment::AtLine;
    std::vector<int> signals; // sent back to back
    std::chrono::microseconds delay {}; // after the trigger line or the handler's install
    std::chrono::microseconds gap {}; // between two signals sent back to back
    std::size_t line = 0; // AtLine: the index of the held-up line in the transcript
    bool after_first_line = false; // AtLine: let the first handler write its first line
    bool nested = false; // AtLine: the second signal only once the first one's handler runs
};

std::string describe(Plan const& plan)
{
    std::string text = moment_names[static_cast<int>(plan.moment)];
    if (plan.moment == Moment::AtLine)
        text += " " + std::to_string(plan.line) + (plan.after_first_line ? "+" : "");
    text += ", delay " + std::to_string(plan.delay.count()) + " us, gap "
        + std::to_string(plan.gap.count()) + " us,";
    for (int const number : plan.signals)
        text += " " + signal_name(number);
    return text + (plan.nested ? " nested" : "");
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1; // the tracer's wait status, -1 when it hung
    std::string trace;
    std::string port;
    bool signalled = false; // the signals were sent before the program ended
    bool reached = false; // the trace shows one delivered
};

// Whether /proc shows a process asleep in a write to a full pipe, as the at-a-line runs need
// it to know when the program is held up: a shell writing to a pipe that nobody reads must
// come to show it. Some kernels hide the wait channel. Probed once.
bool kernel_shows_blocked_writes()
{
    static bool const shown = [] {
        Pipe out;
        int const capacity = shrink_pipe(out.read_end);
        if (emulator_words[0] != nullptr || capacity <= 0)
            return false;
        Child shell;
        if (!shell.start({ "/bin/sh", "-c", "while :; do echo x; done" }, out.write_end, -1))
            return false;
        out.close_write();
        Process writer;
        writer.pid = shell.pid();
        // With the pipe full the shell's next write puts it to sleep for good. Its state says
        // so a moment before it leaves the CPU, and only then does a kernel that shows the
        // channel name it; one that hides it shows none however long the shell sleeps.
        auto const deadline = Clock::now() + run_deadline;
        constexpr auto awake = Clock::time_point::max();
        auto asleep_since = awake;
        for (int queued = 0; Clock::now() < deadline; pause_briefly(100us)) {
            if (writer.blocked_writing_output())
                return true;
            if (ioctl(out.read_end, FIONREAD, &queued) != 0 || queued != capacity
                || writer.state() != 'S')
                asleep_since = awake;
            else if (asleep_since == awake)
                asleep_since = Clock::now();
            else if (Clock::now() - asleep_since > channel_limit)
                return false;
        }
        return false;
    }();
    return shown;
}

constexpr char blocked_writes_hidden[]
    = "the kernel does not show where a process sleeps (/proc/<pid>/wchan and syscall), so no "
      "run can tell when the program is held up in a write";

// Whether the runs that hold the program up in a write can run here. Where they cannot, they
// skip, unless REQUIRE_WCHAN is set, as in CI: then this fails the test. Under an emulator
// they never run, whatever the kernel: /proc shows the emulator, not the program.
bool blocked_writes_shown()
{
    bool const shown = kernel_shows_blocked_writes();
    EXPECT_TRUE(shown || emulator_words[0] != nullptr || std::getenv("REQUIRE_WCHAN") == nullptr)
        << blocked_writes_hidden << ", and REQUIRE_WCHAN is set";
    return shown;
}

class HexflashSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_.emplace("hexflash-signals");
        ASSERT_TRUE(dir_->made());
        write_image(dir_->file("image.hex"), image_length);
        write_image(dir_->file("big.hex"), big_length);
    }

    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override
    {
        strace_ = find_strace();
        if (strace_.empty())
            GTEST_SKIP() << strace_missing;
        seed_ = env_number("HEXFLASH_SIGNAL_SEED", 1);
        runs_ = env_number("HEXFLASH_SIGNAL_RUNS", 40);
        random_.seed(seed_);
    }

    std::size_t pick(std::size_t count)
    {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
    }
    std::chrono::microseconds up_to(std::chrono::microseconds limit)
    {
        return std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, static_cast<long>(limit.count()))(random_));
    }
    // One termination signal, or two different ones.
    std::vector<int> pick_signals(bool two)
    {
        int const first = termination_signals[pick(3)];
        if (!two)
            return { first };
        int second = first;
        while (second == first)
            second = termination_signals[pick(3)];
        return { first, second };
    }

    static std::string image_path(Moment moment)
    {
        return dir_->file(moment == Moment::Counting ? "big.hex" : "image.hex");
    }
    static std::size_t length_of(Moment moment)
    {
        return moment == Moment::Counting ? big_length : image_length;
    }

    void send(Process const& program, Plan const& plan)
    {
        for (std::size_t i = 0; i < plan.signals.size(); ++i) {
            if (i > 0)
                pause_briefly(plan.gap);
            program.signal(plan.signals[i]);
        }
    }

    Outcome run(Plan const& plan);
    void check(Plan const& plan, Outcome const& outcome);

    static std::optional<test_files::TempDir> dir_;
    std::string strace_;
    unsigned long seed_ = 1;
    unsigned long runs_ = 40;
    std::mt19937 random_;
};

std::optional<test_files::TempDir> HexflashSignals::dir_;

Outcome HexflashSignals::run(Plan const& plan)
{
    Outcome outcome;
    fs::path const run_dir = dir_->path() / "run";
    std::error_code ignored;
    fs::remove_all(run_dir, ignored);
    fs::create_directory(run_dir);
    std::string const trace_path = (run_dir / "trace").string();

    Child peer;
    std::vector<std::string> peer_argv { SIM_TARGET_PATH, "--record", (run_dir / "record").string(),
        "--timeout", target_lifetime() };
    if (plan.moment == Moment::Purge)
        peer_argv.insert(peer_argv.end(), { "--junk", "10" });
    std::string const port = start_and_read_port(peer, peer_argv);
    if (port.empty())
        return outcome;
    outcome.port = port;

    std::string const transcript = e2e::transcript(length_of(plan.moment));
    Pipe out;
    Pipe err;
    std::size_t filler = 0;
    if (plan.moment == Moment::AtLine) {
        // The pipe takes the lines before the chosen one and no more, so the program sleeps
        // in that line's write until we read.
        std::vector<std::string> const lines = lines_of(transcript);
        std::size_t room = 0;
        for (std::size_t i = 0; i < plan.line; ++i)
            room += lines[i].size();
        if (plan.after_first_line)
            room += sizeof hex_line - 1;
        filler = hold_output(out, room);
    }

    Child tracer;
    if (!tracer.start({ strace_, "-f", "-o", trace_path, "-e", "trace=close,openat,open", "--",
                          HEXFLASH_PATH, image_path(plan.moment), port },
            out.write_end, err.write_end))
        return outcome;
    out.close_write();
    err.close_write();
    auto const deadline = Clock::now() + hexflash_deadline;
    Process program;
    if (!await(
            tracer, [&] { return program.find(tracer.pid()); }, Clock::now() + hexflash_deadline)) {
        ADD_FAILURE() << "the traced program did not start";
        return outcome;
    }

    bool reading = true;
    switch (plan.moment) {
    case Moment::BeforeOpen:
        if (await(
                tracer, [&] { return program.catches_termination_signals(); }, deadline)) {
            pause_briefly(plan.delay);
            send(program, plan);
            outcome.signalled = true;
        }
        break;
    case Moment::AtLine:
        reading = false;
        if (await(
                tracer, [&] { return program.blocked_writing_output(); }, deadline)) {
            if (plan.nested) {
                program.signal(plan.signals[0]);
                // The first handler's shutdown is now held up in its write in turn.
                (void)await(
                    tracer,
                    [&] {
                        return program.handling(plan.signals[0])
                            && program.blocked_writing_output();
                    },
                    deadline);
                program.signal(plan.signals[1]);
                (void)await(
                    tracer, [&] { return program.handling(plan.signals[1]); }, deadline);
            } else {
                send(program, plan);
            }
            outcome.signalled = true;
        }
        break;
    default:
        break;
    }

    std::string const trigger = plan.moment == Moment::Counting
        ? "info: Serial port opened at reset baud\n"
        : plan.moment == Moment::ResetPause ? "info: Waiting for target to reset\n"
        : plan.moment == Moment::Purge      ? "info: Serial port re-opened at data baud\n"
        : plan.moment == Moment::Page       ? sending(plan.line, pages_of(image_length))
        : plan.moment == Moment::Completion
        ? sending(pages_of(image_length), pages_of(image_length))
        : std::string();
    std::string raw_out;
    std::optional<Clock::time_point> fire_at;
    for (bool out_open = true, err_open = true; out_open || err_open;) {
        if (!reading && outcome.signalled)
            reading = true;
        if (fire_at && Clock::now() >= *fire_at && !outcome.signalled) {
            send(program, plan);
            outcome.signalled = true;
        }
        auto const wake = fire_at && !outcome.signalled ? std::min(*fire_at, deadline) : deadline;
        pollfd p[2] = { { out_open && reading ? out.read_end : -1, POLLIN, 0 },
            { err_open ? err.read_end : -1, POLLIN, 0 } };
        if (poll(p, 2, poll_timeout(wake)) < 0 || Clock::now() >= deadline)
            break;
        (void)take_ready(p, out_open, err_open, raw_out, outcome.err);
        if (!trigger.empty() && !fire_at && raw_out.find(trigger) != std::string::npos)
            fire_at = Clock::now() + plan.delay;
    }
    outcome.status = tracer.wait(deadline);
    peer.signal(SIGTERM);
    (void)peer.wait(Clock::now() + peer_deadline);
    outcome.out = raw_out.substr(std::min(filler, raw_out.size()));
    EXPECT_EQ(raw_out.substr(0, filler), std::string(filler, '#'));
    outcome.trace = test_files::read_file(trace_path).value_or("");
    outcome.reached = signal_delivered(outcome.trace);
    return outcome;
}

void HexflashSignals::check(Plan const& plan, Outcome const& outcome)
{
    std::string const transcript = e2e::transcript(length_of(plan.moment));
    SCOPED_TRACE("standard output:\n" + outcome.out + "standard error:\n" + outcome.err + "trace:\n"
        + outcome.trace);
    ASSERT_NE(outcome.status, -1) << "hung";
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "strace ended by signal " << WTERMSIG(outcome.status);
    EXPECT_EQ(outcome.trace.find("+++ killed by"), std::string::npos) << "crashed";
    EXPECT_EQ(outcome.err, "");
    for (std::string const& problem :
        check_descriptors(outcome.trace, image_path(plan.moment), outcome.port, outcome.out))
        ADD_FAILURE() << problem;
    if (plan.moment == Moment::AtLine && plan.line >= verdict_line(transcript)) {
        EXPECT_FALSE(outcome.reached) << "a signal reached the program after the verdict";
    }
    if (!outcome.reached) {
        // Sent after the upload had ended, a signal finds nothing to interrupt: the upload is
        // whole. Whether a moment may end so is for the storm's counts to say.
        EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
        EXPECT_EQ(outcome.out, transcript) << "no signal reached the program";
        EXPECT_NE(outcome.trace.find("+++ exited with 0 +++"), std::string::npos);
        return;
    }
    EXPECT_TRUE(outcome.signalled);
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
    EXPECT_NE(outcome.trace.find("+++ exited with 1 +++"), std::string::npos);
    EXPECT_TRUE(cut_transcript(outcome.out, transcript)) << "not the transcript cut short";
}

TEST_F(HexflashSignals, ReleaseEachDescriptorOnceUnderRandomSignals)
{
    std::size_t const lines = lines_of(transcript(image_length)).size();
    std::size_t const verdict = verdict_line(transcript(image_length));
    struct Tally {
        int drawn = 0;
        int reached = 0; // the trace shows the signal delivered
        int skipped = 0;
        int held = 0; // at a line after the verdict, where every signal is held
    };
    std::map<Moment, Tally> tallies;
    bool const at_lines = blocked_writes_shown();
    auto const stop_at = Clock::now() + storm_budget;
    for (unsigned long i = 0; i < runs_ && Clock::now() < stop_at; ++i) {
        Plan plan;
        plan.moment = static_cast<Moment>(pick(std::size(moment_names)));
        plan.signals = pick_signals(pick(2) == 1);
        plan.gap = pick(2) == 1 ? up_to(300us) : 0us;
        switch (plan.moment) {
        case Moment::BeforeOpen:
            plan.delay = up_to(300us);
            break;
        case Moment::Counting:
            plan.delay = up_to(60ms);
            break;
        case Moment::AtLine:
            plan.line = pick(lines);
            break;
        case Moment::ResetPause:
            plan.delay = up_to(950ms);
            break;
        case Moment::Purge:
            plan.delay = up_to(1500ms);
            break;
        case Moment::Page:
            plan.line = 1 + pick(pages_of(image_length));
            plan.delay = up_to(3ms);
            break;
        case Moment::Completion:
            plan.delay = up_to(20ms);
            break;
        }
        Tally& tally = tallies[plan.moment];
        ++tally.drawn;
        bool const held = plan.moment == Moment::AtLine && plan.line >= verdict;
        if (plan.moment == Moment::AtLine && !at_lines) {
            ++tally.skipped;
            continue;
        }
        SCOPED_TRACE("run " + std::to_string(i) + " of seed " + std::to_string(seed_) + ": "
            + describe(plan));
        Outcome const outcome = run(plan);
        check(plan, outcome);
        tally.reached += outcome.reached ? 1 : 0;
        tally.held += held && !outcome.reached ? 1 : 0;
    }
    std::string summary;
    int interrupted = 0;
    int run = 0;
    for (auto const& [moment, tally] : tallies) {
        char const* const name = moment_names[static_cast<int>(moment)];
        int const ended_first = tally.drawn - tally.reached - tally.skipped - tally.held;
        summary += std::string(name) + ": " + std::to_string(tally.reached)
            + (tally.held != 0 ? ", held after the verdict " + std::to_string(tally.held) : "")
            + (ended_first != 0 ? ", ended first " + std::to_string(ended_first) : "")
            + (tally.skipped != 0 ? ", skipped " + std::to_string(tally.skipped) : "") + "; ";
        // Only a signal sent a random delay after an output line may come once the upload is
        // over; at every other moment the program is still inside it when the signal goes.
        bool const may_end_first = moment == Moment::Page || moment == Moment::Completion;
        EXPECT_TRUE(may_end_first || ended_first == 0)
            << name << ": " << ended_first << " runs that no signal reached";
        interrupted += tally.reached;
        run += tally.drawn - tally.skipped;
    }
    RecordProperty("moments", summary);
    std::printf("runs by moment: %s\n", summary.c_str());
    if (tallies[Moment::AtLine].skipped != 0)
        std::printf("at-a-line runs skipped: %s\n", blocked_writes_hidden);
    if (run == 0 && !tallies.empty()) {
        GTEST_SKIP() << blocked_writes_hidden;
    }
    EXPECT_GT(interrupted, 0) << "no run was interrupted by a signal";
}

// The first signal's shutdown is held up in its write, before or after it has released the
// image; a different second signal then runs a whole shutdown of its own on top of it.
TEST_F(HexflashSignals, SecondSignalInterruptsRunningShutdown)
{
    if (!blocked_writes_shown()) {
        GTEST_SKIP() << blocked_writes_hidden;
    }
    std::string const full = transcript(image_length);
    std::vector<std::string> const lines = lines_of(full);
    std::size_t const verdict = verdict_line(full);
    unsigned long const runs = std::max(1ul, runs_ / 2);
    auto const stop_at = Clock::now() + storm_budget;
    for (unsigned long i = 0; i < runs && Clock::now() < stop_at; ++i) {
        Plan plan;
        plan.moment = Moment::AtLine;
        plan.nested = true;
        plan.signals = pick_signals(true);
        plan.line = pick(verdict); // after it, no handler runs to be interrupted
        // Only a line longer than the handler's first one still holds the program up.
        plan.after_first_line = lines[plan.line].size() > sizeof hex_line - 1 && pick(2) == 1;
        SCOPED_TRACE("run " + std::to_string(i) + " of seed " + std::to_string(seed_) + ": "
            + describe(plan));
        Outcome const outcome = run(plan);
        check(plan, outcome);
        std::string expected;
        for (std::size_t line = 0; line < plan.line; ++line)
            expected += lines[line];
        EXPECT_EQ(outcome.out, expected + (plan.after_first_line ? hex_line : "") + closing);
    }
}

} // namespace
