// SPDX-License-Identifier: MIT
// The controller's line, ours for the whole query: taken through the line session, and its
// input mode.
#pragma once

// Opens the controller's device and takes the line (line_session.h), trying for 10 s while
// another program holds it; the session's descriptor (line_fd) then stays open until
// release_line, so the port also stays open from before the first command until the last
// reply is read: a real driver shuts the port down at its last close and loses what arrives
// then. Returns 0 when the line is ours, also when the device does not open (the exchange
// then finds no reply), or -1 when another program kept it all that time: nothing may then
// be sent. Prints nothing.
int take_controller_line();

// The reply is read a line at a time: sets canonical input on the line if another program
// left it raw, every other setting as the line has it. A line in canonical input is not
// touched. Prints nothing.
void ensure_canonical_input();

// Discards what the line received before our command: what the tty holds, then whatever
// still arrives until the line has been quiet for 20 ms, 200 ms at most (a UART hands over
// what its receive FIFO held after the flush). Leaves the line's settings as they were.
// Prints nothing.
void discard_pending_input();
