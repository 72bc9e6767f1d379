// SPDX-License-Identifier: MIT
// The line session: how a program takes a serial line, holds it across its closes and
// reopens, and hands it back, as every program on the board sees it. A line is ours while
//  - our lock files (lock_files.h) name us, so the terminal programs and we keep off it, and
//  - an exclusive flock(2) holds our descriptor, or a caller handed us its own (handed_down.h).
// No wait holds one lock while it waits for the other: a try claims the files, then takes
// the flock without waiting, and lets the files go again if that fails. One line per process;
// the state is process-wide so that signal handlers can release it.
#pragma once

#include <atomic>
#include <csignal>
#include <sys/types.h>

// The line's descriptor while it is open, else -1.
extern std::atomic<int> line_fd;

// The folder the lock files go in, compiled into each program; none before it is chosen.
void choose_lock_folder(char const* folder);

// Opens the line at path with flags (O_NONBLOCK among them: a port without carrier must not
// hold the open) and takes it, trying every 50 ms until wait_ms have passed. The lock files,
// once claimed, stay ours until release_line: a later take of the same line (a reopen) takes
// the flock alone. Returns the descriptor (also line_fd); or -1 with errno EWOULDBLOCK when
// another program keeps the line (line_holder names it), or the open's errno. Prints nothing.
int take_line(char const* path, int flags, unsigned int wait_ms);

// After a refused take: the process a lock file names as the line's holder, or 0 when only
// a flock, or a lock file naming no one, says the line is taken.
pid_t line_holder();

// Settles what the port still holds for the line (pending_output.h): sent within a margin
// if wait, else dropped at once.
void settle_line_output(bool wait);

// Settles the output, then closes the descriptor: the lock files stay ours. Async-signal-safe.
void close_line(bool wait);

// Closes the line as close_line does and removes our lock files: the next caller's turn.
// Async-signal-safe; at every end of the program, signals included.
void release_line(bool wait);

// Set to 1 by the SIGALRM handler that install_line_signals installs, which re-arms the alarm
// for a second: an alarm that expires just before a blocking read or write still interrupts it.
// Whoever arms an alarm clears it, and cancels the re-armed one with theirs.
extern volatile std::sig_atomic_t alarm_expired;

// Installs the handler for SIGALRM (above) and for SIGINT, SIGTERM and SIGHUP, which call
// on_end with the signal's number; flags 0, no SA_RESTART, so that an expiring alarm ends a
// blocked read with EINTR. on_end must be async-signal-safe and release the line.
void install_line_signals(void (*on_end)(int));
