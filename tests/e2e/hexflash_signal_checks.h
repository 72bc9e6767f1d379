// SPDX-License-Identifier: MIT
// The checks of a hexflash run that termination signals reached: its standard output, the
// transcript cut short and followed only by the closing lines, and its strace trace, each
// descriptor of the image and the port closed once and a signal delivered or not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The closing lines, each written by one shutdown call.
inline constexpr char hex_line[] = "info: Closing hex file\n";
inline constexpr char port_line[] = "info: Closing serial port\n";

// The lines of text, each with its newline.
inline std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t const end = text.find('\n', start);
        std::size_t const next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

// Closing lines as shutdown calls leave them when each may be cut short by a later signal:
// every port line right after a hex line, and the last call complete.
inline bool only_closing_lines(std::vector<std::string> const& lines, std::size_t from)
{
    if (lines.size() < from + 2 || lines[lines.size() - 2] != hex_line || lines.back() != port_line)
        return false;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == hex_line)
            continue;
        if (lines[i] != port_line || i == from || lines[i - 1] != hex_line)
            return false;
    }
    return true;
}

// The index of the transcript's first line written once the target has answered RUN.
inline std::size_t verdict_line(std::string const& transcript)
{
    std::vector<std::string> const lines = lines_of(transcript);
    return static_cast<std::size_t>(
        std::find(lines.begin(), lines.end(), hex_line) - lines.begin());
}

// A line prefix of the transcript followed by closing lines of whole or interrupted calls.
inline bool cut_transcript(std::string const& out, std::string const& transcript)
{
    std::vector<std::string> const lines = lines_of(out);
    std::size_t prefix = 0;
    for (std::size_t length = 0;; ++prefix) {
        if (only_closing_lines(lines, prefix))
            return true;
        if (prefix == lines.size()
            || transcript.compare(length, lines[prefix].size(), lines[prefix]) != 0)
            return false;
        length += lines[prefix].size();
    }
}

// Reads the trace: no close fails with EBADF, and each descriptor of the image and of the
// port is closed at most once after the open that made it. So that a trace these patterns no
// longer fit cannot pass unread, every open and close in it must be read, and each open that
// the program's output reports must be among them. Returns the problems found.
inline std::vector<std::string> check_descriptors(std::string const& trace,
    std::string const& image, std::string const& port, std::string const& out)
{
    static std::regex const any_call(R"re(\b(?:open|openat|close)\()re");
    static std::regex const open_call(
        R"re(^\d+ +open(?:at)?\((?:AT_FDCWD, )?"([^"]*)".*\) += (-?\d+))re");
    static std::regex const close_call(R"re(^\d+ +close\((\d+)\) += (-?\d+)(?: (\w+))?)re");
    std::vector<std::string> problems;
    std::map<long, std::string> watched; // descriptor -> what it holds, while it is open
    std::map<long, int> closes; // descriptor -> closes since that open
    int calls = 0;
    int image_opens = 0;
    int port_opens = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, open_call)) {
            ++calls;
            long const fd = std::stol(match[2]);
            if (fd < 0)
                continue;
            watched.erase(fd);
            if (match[1] == image || match[1] == port) {
                watched[fd] = match[1] == image ? "the image" : "the port";
                closes[fd] = 0;
                ++(match[1] == image ? image_opens : port_opens);
            }
        } else if (std::regex_search(line, match, close_call)) {
            ++calls;
            long const fd = std::stol(match[1]);
            if (match[2] != "0")
                problems.push_back("failed close: " + line);
            if (watched.count(fd) != 0 && ++closes[fd] > 1)
                problems.push_back(watched[fd] + " closed again: " + line);
        } else if (std::regex_search(line, any_call)) {
            problems.push_back("unread call: " + line);
        }
    }
    if (calls == 0)
        problems.push_back("no open or close read in the trace");
    auto const reported = [&](char const* line) { return out.find(line) != std::string::npos; };
    if (reported("info: Hex file opened\n") && image_opens == 0)
        problems.push_back("the output reports the image opened, the trace shows no open of it");
    int const port_reported = (reported("info: Serial port opened at reset baud\n") ? 1 : 0)
        + (reported("info: Serial port re-opened at data baud\n") ? 1 : 0);
    if (port_opens < port_reported)
        problems.push_back("the output reports " + std::to_string(port_reported)
            + " opens of the port, the trace shows " + std::to_string(port_opens));
    return problems;
}

// Whether the trace shows a termination signal delivered to the program.
inline bool signal_delivered(std::string const& trace)
{
    static std::regex const delivery(R"re(^\d+ +--- SIG(?:INT|TERM|HUP) )re");
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, delivery))
            return true;
    return false;
}

} // namespace e2e
