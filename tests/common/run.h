// SPDX-License-Identifier: MIT
// A program run to its end, its standard output and standard error captured as they come, under
// the wrapper that CI may put around the program under test; and a peer started until it names
// its port.
#pragma once

#include "child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e {

// Starts a peer whose first line on standard output is the path of its port; returns that
// path, or an empty string after reporting a failure.
inline std::string start_and_read_port(
    Child& peer, std::vector<std::string> const& argv, Clock::duration limit = peer_deadline)
{
    Pipe out;
    if (!peer.start(argv, out.write_end, -1))
        return {};
    out.close_write();
    std::optional<std::string> const line = read_line(out.read_end, Clock::now() + limit);
    if (!line)
        ADD_FAILURE() << argv[0] << " printed no port path";
    return line.value_or("");
}

struct Result {
    std::string out;
    std::string err;
    int status = -1; // the exit status, or -1 when the program did not exit normally
};

// After a poll of { standard output, standard error }: appends what each ready pipe holds,
// and marks a pipe closed at its end. Returns whether standard output grew.
inline bool take_ready(
    pollfd const (&ready)[2], bool& out_open, bool& err_open, std::string& out, std::string& err)
{
    bool grew = false;
    for (int i = 0; i < 2; ++i) {
        if (ready[i].revents == 0)
            continue;
        char buffer[4096];
        ssize_t const count = read(ready[i].fd, buffer, sizeof buffer);
        if (count <= 0) {
            (i == 0 ? out_open : err_open) = false;
            continue;
        }
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(count));
        grew = grew || i == 0;
    }
    return grew;
}

// Waits for a program to end; returns its exit status, or -1 after reporting why there is
// none.
inline int finish_program(Child& program, std::string const& path, Clock::time_point deadline)
{
    int const status = program.wait(deadline);
    if (status != -1 && !WIFEXITED(status))
        ADD_FAILURE() << std::filesystem::path(path).filename().string() << " ended by signal "
                      << WTERMSIG(status);
    return exit_code(status);
}

// Runs argv to its end, reading standard output and standard error as they come so that
// neither pipe fills; on_output sees standard output as it grows. extra_fd becomes the
// program's 3, as in Child::start. on_start runs once the program has started.
inline Result run_program(std::vector<std::string> const& argv, Clock::time_point deadline,
    std::function<void(std::string const&, Child&)> const& on_output = {}, int extra_fd = -1,
    std::function<void(Child&)> const& on_start = {})
{
    Pipe out;
    Pipe err;
    Child program;
    Result result;
    if (!program.start(argv, out.write_end, err.write_end, extra_fd))
        return result;
    out.close_write();
    err.close_write();
    if (on_start)
        on_start(program);
    for (bool out_open = true, err_open = true; out_open || err_open;) {
        pollfd p[2] = { { out_open ? out.read_end : -1, POLLIN, 0 },
            { err_open ? err.read_end : -1, POLLIN, 0 } };
        if (poll(p, 2, poll_timeout(deadline)) <= 0)
            break;
        if (take_ready(p, out_open, err_open, result.out, result.err) && on_output)
            on_output(result.out, program);
    }
    result.status = finish_program(program, argv[0], deadline);
    return result;
}

// Words that run the program under test inside another, split at spaces from E2E_WRAPPER:
// CI runs it under valgrind so. Peers never run inside it.
inline std::vector<std::string> const& wrapper_words()
{
    static std::vector<std::string> const words = [] {
        char const* const text = std::getenv("E2E_WRAPPER");
        std::istringstream in(text != nullptr ? text : "");
        std::vector<std::string> list;
        for (std::string word; in >> word;)
            list.push_back(word);
        return list;
    }();
    return words;
}

// argv with the wrapper's words, if any, in front.
inline std::vector<std::string> through_wrapper(std::vector<std::string> const& argv)
{
    std::vector<std::string> command = wrapper_words();
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

} // namespace e2e
