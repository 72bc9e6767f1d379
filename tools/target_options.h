// SPDX-License-Identifier: MIT
// The target's scenario, from its command line: the replies, silences, hang-ups and pacing it
// scripts, the files it changes behind the uploader's back, and where it records.
#pragma once

#include <cstddef>
#include <map>
#include <string>

constexpr std::size_t page_size = 256;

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

// Fills script from the command line. 0; 1 after printing the usage for --help; or -1 after
// printing what is wrong.
int parse_options(int argc, char** argv, Script& script);

// Makes the change to its file. 0, or -1 after printing why it failed.
int change_file(Change const& change);
