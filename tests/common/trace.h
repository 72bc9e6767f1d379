// SPDX-License-Identifier: MIT
// Programs run under strace, and the reading of its trace: a test that needs one skips where
// the program cannot be traced, and reads the sleeps and writes the program made.
#pragma once

#include "emulator.h"
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace e2e {

// strace's path from PATH, or an empty string. Tests that read its trace skip without it,
// unless REQUIRE_STRACE is set, as in CI: then this fails the test.
inline std::string find_strace()
{
    char const* const path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string const candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0) {
            // LeakSanitizer cannot stop a traced program's threads: it would fail every run
            // that ends by itself. Leaks are not what traces look for.
            char const* const asan = std::getenv("ASAN_OPTIONS");
            std::string const options = asan != nullptr ? asan : "";
            if (options.find("detect_leaks") == std::string::npos)
                setenv("ASAN_OPTIONS",
                    (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
            return candidate;
        }
    }
    EXPECT_EQ(std::getenv("REQUIRE_STRACE"), nullptr)
        << "strace is not installed, and REQUIRE_STRACE is set";
    return {};
}

inline constexpr char strace_missing[]
    = "strace is not installed: this test reads its trace (scripts/install-deps.sh strace)";
// Under an emulator strace traces the emulator, whose calls are not the program's one for one.
inline constexpr char traced_emulator[] = "strace would trace the emulator, not the program";

} // namespace e2e

// Declares std::string const name, strace's path, or skips the calling test where the program
// cannot be traced: under an emulator, or without strace (unless REQUIRE_STRACE is set).
#define TRACE_OR_SKIP(name)                                                                        \
    if (emulator_words[0] != nullptr) {                                                            \
        GTEST_SKIP() << e2e::traced_emulator;                                                      \
    }                                                                                              \
    std::string const name = e2e::find_strace();                                                   \
    if ((name).empty()) {                                                                          \
        GTEST_SKIP() << e2e::strace_missing;                                                       \
    }                                                                                              \
    static_assert(true)

namespace e2e {

// The time that a traced line of nanosleep or clock_nanosleep asks to sleep, or nothing for
// another line. "-e trace=/nanosleep" traces both calls, whichever the C library makes.
inline std::optional<std::chrono::nanoseconds> requested_sleep(std::string const& line)
{
    static std::regex const call(
        R"re(^(?:clock_)?nanosleep\(.*?\{tv_sec=(\d+), tv_nsec=(\d+)\})re");
    std::smatch match;
    if (!std::regex_search(line, match, call))
        return std::nullopt;
    return std::chrono::seconds(std::stoll(match[1]))
        + std::chrono::nanoseconds(std::stoll(match[2]));
}

// Runs argv under strace (its options first) to its end; the trace goes to trace_path.
inline Result run_traced(std::string const& strace, std::vector<std::string> const& options,
    std::string const& trace_path, std::vector<std::string> const& argv, Clock::time_point deadline)
{
    std::vector<std::string> command { strace, "-o", trace_path };
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program(command, deadline);
}

// Runs argv under strace with its standard input and output closed, as a careless daemon
// starts a program, and returns what went wrong with its writes, one line each: a write to
// descriptor 0 or 1 that does not go to /dev/null, any failed write, or no write to 1 at all.
// A shell closes the two descriptors and executes the program in its own process, so that
// neither strace nor the test's spawn holds them. result gets the program's run.
inline std::vector<std::string> check_writes_with_closed_output(std::string const& strace,
    std::string const& trace_path, std::vector<std::string> const& argv, Result& result,
    Clock::time_point deadline)
{
    std::vector<std::string> command { "/bin/sh", "-c", "exec 0<&- 1>&- \"$@\"", "sh" };
    command.insert(command.end(), argv.begin(), argv.end());
    result
        = run_traced(strace, { "-y", "-e", "trace=execve,write" }, trace_path, command, deadline);
    std::ifstream in(trace_path);
    std::vector<std::string> writes; // those of the program, after the shell's exec
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("execve(", 0) == 0)
            writes.clear();
        else if (line.rfind("write(", 0) == 0)
            writes.push_back(line);
    }
    static std::regex const call(R"re(^write\((\d+)(?:<([^>]*)>)?, .* += (-?\d+))re");
    std::vector<std::string> problems;
    bool output_written = false;
    for (std::string const& line : writes) {
        std::smatch match;
        if (!std::regex_search(line, match, call)) {
            problems.push_back("unread: " + line);
            continue;
        }
        output_written = output_written || match[1] == "1";
        if ((match[1] == "0" || match[1] == "1") && match[2] != "/dev/null")
            problems.push_back("not to /dev/null: " + line);
        else if (match[3] == "-1")
            problems.push_back("failed: " + line);
    }
    if (!output_written)
        problems.push_back("nothing written to descriptor 1");
    return problems;
}

} // namespace e2e
