// SPDX-License-Identifier: MIT
// The fixture of the tests that run the built hexflash against sim_target on a pseudo-terminal:
// a scratch directory for the images, the target's record (read as it grows, as events, as line
// settings) and the page data it accepted, the target itself, and hexflash run to its end.
#pragma once

#include "files.h"
#include "held_run.h"
#include "hexflash_limits.h"
#include "hexflash_transcript.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e {

class HexflashFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    void TearDown() override
    {
        peer_.signal(SIGKILL);
        peer_.wait(Clock::now() + peer_deadline);
    }

    // Writes an image of `length` data bytes in a regular frame and returns its path.
    std::string write_image(std::size_t length) const
    {
        std::string path = dir_.file("image-" + std::to_string(length) + ".hex");
        e2e::write_image(path, length);
        return path;
    }

    // Starts the target with the given script options; returns its port path.
    std::string start_peer(std::vector<std::string> const& options = {})
    {
        std::vector<std::string> argv { SIM_TARGET_PATH, "--record", record_path(), "--data",
            data_path(), "--timeout", target_lifetime() };
        argv.insert(argv.end(), options.begin(), options.end());
        return e2e::start_and_read_port(peer_, argv);
    }

    // Runs hexflash with the arguments; on_output sees standard output as it grows.
    Result run(std::vector<std::string> const& args,
        std::function<void(std::string const&, Child&)> const& on_output = {},
        int extra_fd = -1) const
    {
        return run_program(hexflash(args), Clock::now() + hexflash_deadline, on_output, extra_fd);
    }

    // Runs hexflash with the arguments, held in the write of the line that its standard output
    // `expected` has at `held_at` until the target's record holds `event`: whatever the target
    // does on that event happens before the program goes on, however the two are scheduled.
    Result run_held(std::vector<std::string> const& args, std::string const& expected,
        std::string const& held_at, std::string const& event) const
    {
        return run_held(args, expected, held_at, [&] {
            EXPECT_TRUE(await_record_line(event, Clock::now() + peer_deadline))
                << "the target never recorded \"" << event << "\"";
        });
    }

    // The same, running while_held while the program is held there.
    Result run_held(std::vector<std::string> const& args, std::string const& expected,
        std::string const& held_at, std::function<void()> const& while_held) const
    {
        std::size_t const room = expected.find(held_at);
        EXPECT_NE(room, std::string::npos) << held_at;
        return e2e::run_held(hexflash(args), Clock::now() + hexflash_deadline,
            std::min(room, expected.size()), while_held);
    }

    // Waits for the target to end by itself (it does once the uploader has closed the port for
    // good), or stops it first.
    void finish_peer(bool stop)
    {
        if (stop)
            peer_.signal(SIGTERM);
        int const status = peer_.wait(Clock::now() + peer_deadline);
        EXPECT_EQ(exit_code(status), 0) << "sim_target status " << status;
    }

    // The target's record, line by line.
    std::vector<std::string> record_lines() const { return test_files::file_lines(record_path()); }

    // The record without the line settings: "reset ..." and "connect ..." become the word.
    std::vector<std::string> events() const
    {
        std::vector<std::string> lines;
        for (std::string line : record_lines()) {
            if (line.rfind("initial ", 0) == 0)
                continue;
            if (line.rfind("reset ", 0) == 0 || line.rfind("connect ", 0) == 0)
                line.resize(line.find(' '));
            lines.push_back(line);
        }
        return lines;
    }

    // The line settings the record gives with the event.
    std::string settings(char const* event) const
    {
        std::string const prefix = std::string(event) + " ";
        for (std::string const& line : record_lines())
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        return "(no " + std::string(event) + " line)";
    }

    // The page data the target accepted.
    std::vector<std::uint8_t> data() const
    {
        std::string const bytes = test_files::file_text(data_path());
        return { bytes.begin(), bytes.end() };
    }

    // Waits until the record holds the line, or the event it names with its settings after it;
    // the target writes each line as its event happens.
    bool await_record_line(std::string const& line, Clock::time_point deadline) const
    {
        int const watch = inotify_init1(IN_CLOEXEC);
        bool const watched = watch >= 0
            && inotify_add_watch(watch, record_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
        EXPECT_TRUE(watched) << "cannot watch " << record_path();
        bool found = false;
        while (watched) {
            std::vector<std::string> const lines = record_lines();
            // An event with its settings ("reset speed=300 ...") counts by its word.
            found = std::any_of(lines.begin(), lines.end(), [&](std::string const& recorded) {
                return recorded == line || recorded.rfind(line + " ", 0) == 0;
            });
            pollfd p { watch, POLLIN, 0 };
            alignas(inotify_event) char events[4096];
            if (found || poll(&p, 1, poll_timeout(deadline)) != 1
                || read(watch, events, sizeof events) <= 0)
                break;
        }
        if (watch >= 0)
            (void)close(watch);
        return found;
    }

    std::string record_path() const { return dir_.file("record"); }
    std::string data_path() const { return dir_.file("data"); }

    test_files::TempDir const dir_ { "hexflash" };
    Child peer_;

private:
    static std::vector<std::string> hexflash(std::vector<std::string> const& args)
    {
        std::vector<std::string> argv { HEXFLASH_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// The fixture's name in the tests that need no more of it than it has.
using HexflashE2E = HexflashFixture;

// What a refused first open prints: the image's two lines, and the two error lines naming the
// holder ("process N", "another program").
inline constexpr char refused_out[] = "info: Hex file opened\ninfo: Closing hex file\n";
inline std::string refused_by(std::string const& port, std::string const& holder)
{
    return "error: Serial port " + port + " is in use by " + holder + "\nerror: Unable to open "
        + port + "\n";
}

} // namespace e2e
