// SPDX-License-Identifier: MIT
// The line session: one object owns a serial line while a program holds it: the descriptor,
// the lock files, the flock, the settings to put back and the holder found. A line is ours
// while
//  - our lock files (lock_files.h) name us and no other name of the port is locked, so the
//    terminal programs and we keep off it, and
//  - an exclusive flock(2) holds our descriptor, or a caller handed us its own (handed_down.h).
// No wait holds one lock while it waits for the other: a try claims the files, then takes the
// flock without waiting, and lets the files go again if that fails. Signal handlers reach the
// program's one session and release it; nothing else of the line is shared with them.
#pragma once

#include "lock_files.h"

#include <atomic>
#include <sys/types.h>
#include <termios.h>

// What a take found. holder and stale_file count only for their outcomes.
struct LineTake {
    enum class Outcome {
        Taken,
        HeldByProcess, // holder: the process a lock file names
        HeldUnnamed, // a flock, or a lock file naming no one
        StaleFileStays, // stale_file: names a process that is gone, and cannot be removed
        OpenFailed, // error: the open's errno
    };
    Outcome outcome = Outcome::Taken;
    pid_t holder = 0;
    int error = 0;
    char const* stale_file = nullptr;
};

class LineSession {
public:
    // The lock folder, and the folder of device nodes whose names others may lock the port
    // under (with its serial/by-id and serial/by-path); both compiled into each program.
    void choose_folders(char const* lock_folder, char const* device_folder);

    // Opens the line at path (read-write, no controlling terminal, closed on exec; without
    // waiting for a carrier, then blocking as usual) and takes it, trying every 50 ms until
    // wait_ms have passed. The lock files, once claimed, stay ours until release: a later take
    // of the same line (a reopen) takes the flock alone. A refused open is closed again, the
    // port's settings untouched. Prints nothing.
    LineTake take(char const* path, unsigned int wait_ms);

    // The line's descriptor while it is open, else -1.
    int descriptor() const { return fd_.load(); }

    // Opens the device again, as the line was taken, with flags (O_RDONLY, O_WRONLY), for
    // as long as the caller needs it: the same node as the session's, or -1. Prints nothing.
    int open_again(int flags) const;

    // Keeps the line's settings, for put_back_settings, close or release to put back once the
    // caller has changed them for a moment. Returns them, or null when the line has none.
    termios const* keep_settings();
    void put_back_settings();

    // Settles what the port still holds for the line (pending_output.h): sent within a margin
    // if wait, else dropped at once.
    void settle_output(bool wait);

    // Puts back the settings, settles the output, then closes the descriptor: the lock files
    // stay ours. Async-signal-safe.
    void close(bool wait);

    // Closes the line as close does and removes our lock files: the next caller's turn, and
    // the session as new. Async-signal-safe; at every end of the program, signals included.
    void release(bool wait);

private:
    enum class Flock { None, Ours, HandedDown };

    LineTake try_take(int fd);

    std::atomic<int> fd_ { -1 };
    char const* lock_folder_ = nullptr;
    char const* device_folder_ = nullptr;
    char const* path_ = nullptr;
    LockFiles lock_files_ {};
    bool files_claimed_ = false;
    Flock flock_ = Flock::None;
    termios saved_ {};
    std::atomic<bool> settings_saved_ { false }; // set once saved_ is whole
};
