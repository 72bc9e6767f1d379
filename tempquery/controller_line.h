// SPDX-License-Identifier: MIT
// The controller's line, ours for the whole query: its one line session (line_session.h),
// its input mode, and what it received before our command.
#pragma once

// Opens the controller's device and takes the line, trying for 10 s while another program
// holds it (lock folder and device folder as for LineSession::choose_folders); the session's
// descriptor then stays open until release_controller_line, so the port also stays open from
// before the first command until the last reply is read: a real driver shuts the port down at
// its last close and loses what arrives then. Returns 0 when the line is ours, also when the
// device does not open (the exchange then finds no reply), or -1 when another program kept it
// all that time: nothing may then be sent. Prints nothing.
int take_controller_line(char const* lock_folder, char const* device_folder);

// Opens the controller's device again through the session with flags (O_RDONLY, O_WRONLY):
// the descriptor, or -1. Prints nothing.
int open_controller_device(int flags);

// The reply is read a line at a time: sets canonical input on the line if another program
// left it raw, every other setting as the line has it. A line in canonical input is not
// touched. Prints nothing.
void ensure_canonical_input();

// Discards what the line received before our command: what the tty holds, then whatever
// still arrives until the line has been quiet for 20 ms, 200 ms at most (a UART hands over
// what its receive FIFO held after the flush). The line is raw for that while, and its
// settings are put back after it, or by the release if a signal ends the program in it. A
// reply that arrives after the discard, late for an earlier query, is read as ours. Prints
// nothing.
void discard_pending_input();

// Settles what the port still holds for the line (LineSession::settle_output).
void settle_controller_output(bool wait);

// Hands the line back: the settings put back, the descriptor closed, the lock files removed.
// Async-signal-safe; at every end, signals included.
void release_controller_line(bool wait);
