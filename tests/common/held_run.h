// SPDX-License-Identifier: MIT
// A program held up by back-pressure: its standard output, a pipe left with room for so many
// bytes, stops it in the write of the line that does not fit until the test reads.
#pragma once

#include "child.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace e2e {

// Makes the pipe the smallest the kernel makes, one page of whatever size the system's pages
// are; returns its capacity in bytes, or -1.
inline int shrink_pipe(int fd)
{
    return fcntl(fd, F_SETPIPE_SZ, 1); // rounded up to a page
}

// Leaves room in the pipe for `room` bytes (fewer than its smallest capacity) by filling the
// rest with '#'. A program whose standard output it is then writes its first `room` bytes and
// sleeps in the write of the line that does not fit, until the pipe is read: held there
// however slowly anything else runs. Returns the number of filler bytes, which the reader
// takes out of the output.
inline std::size_t hold_output(Pipe& out, std::size_t room)
{
    int const capacity = shrink_pipe(out.read_end);
    EXPECT_GT(capacity, 0) << "cannot shrink the pipe: " << std::strerror(errno);
    std::size_t const size = static_cast<std::size_t>(std::max(capacity, 0));
    EXPECT_LT(room, size) << "more room than the pipe holds";
    std::size_t const filler = size - std::min(room, size);
    std::string const fill(filler, '#');
    EXPECT_EQ(write(out.write_end, fill.data(), fill.size()), static_cast<ssize_t>(filler));
    return filler;
}

// Runs argv to its end with its standard output held after `room` bytes (see hold_output)
// until while_held returns; then reads the rest of its output.
inline Result run_held(std::vector<std::string> const& argv, Clock::time_point deadline,
    std::size_t room, std::function<void()> const& while_held)
{
    Pipe out;
    Pipe err;
    Child program;
    Result result;
    std::size_t const filler = hold_output(out, room);
    if (!program.start(argv, out.write_end, err.write_end))
        return result;
    out.close_write();
    err.close_write();
    while_held();
    std::string const raw = read_until_closed(out.read_end, deadline);
    // Standard error stays far below a pipe's size: it cannot hold the program up meanwhile.
    result.err = read_until_closed(err.read_end, deadline);
    EXPECT_EQ(raw.substr(0, filler), std::string(filler, '#'));
    result.out = raw.substr(std::min(filler, raw.size()));
    result.status = finish_program(program, argv[0], deadline);
    return result;
}

} // namespace e2e
