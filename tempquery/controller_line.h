// SPDX-License-Identifier: MIT
// The controller's line, ours for the whole query: its lock, and its input mode.
#pragma once

#include <atomic>

// The descriptor that take_controller_line holds on the device until the query is over, or -1.
// on_signal reaches the line through it.
extern std::atomic<int> line_fd;

// Opens the controller's device and takes its lock (line_lock.h), waiting at most 10 s while
// another program holds it; expects on_signal installed for SIGALRM without SA_RESTART. The
// descriptor stays open until release_controller_line, so the port also stays open from
// before the first command until the last reply is read: a real driver shuts the port down at
// its last close and loses what arrives then. Returns 0 when the line is ours, also when the device
// does not open (the exchange then finds no reply), or -1 when another program kept it all
// that time: nothing may then be sent. Prints nothing.
int take_controller_line();

// Closes the line's descriptor, and with it the lock: the next caller's turn.
void release_controller_line();

// The reply is read a line at a time: sets canonical input on the line if another program
// left it raw, every other setting as the line has it. A line in canonical input is not
// touched. Prints nothing.
void ensure_canonical_input();
