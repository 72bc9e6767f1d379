// SPDX-License-Identifier: MIT
// The target's end of the line, apart from the protocol: a pseudo-terminal of its own or an
// inherited master whose slave an emulator holds, the path it tells the uploader, and when the
// uploader has left for good.
#pragma once

#include "target_options.h"

#include <chrono>
#include <optional>
#include <string>

class TargetLine {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the line the script names; a pty of its own starts from settings the uploader must
    // change. False after printing why it failed; else initial holds the line's settings as
    // the record shows them, or "" when they cannot be read.
    bool open(Script const& script, std::string& initial);
    // Tells a pty of our own to the uploader: the path file, the link, standard output. False
    // after printing why it failed.
    bool publish(Script const& script);
    // Closes what open opened and removes the link publish made.
    void close();

    int master() const { return master_; }
    // The settings the uploader has set, as the record shows them.
    std::optional<std::string> settings() const;
    // Once the uploader has reopened the port for good, gives up our own slave descriptor, so
    // that its last close reads as end of file, and stops watching. An inherited master has
    // neither to give up.
    void release_slave();

    // When the uploader counts as gone for good, once it has left.
    std::optional<Clock::time_point> uploader_gone_at() const;
    // What to poll for the uploader's opens and closes and for the driver's input, -1 for what
    // is not watched, and what to call when poll finds something there.
    int slave_events() const { return watch_; }
    int driver_input() const;
    void note_slave_events();
    void note_driver_input();

private:
    void stop_watching();

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    char const* link_path_ = nullptr; // set once publish made the link
    // Opens and closes of the slave by others, until the connect byte.
    int watch_ = -1;
    int clients_ = 0;
    std::optional<Clock::time_point> clients_gone_since_;
    bool watch_driver_ = false; // standard input is a pipe whose end stops the wait
};
