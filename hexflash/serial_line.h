// SPDX-License-Identifier: MIT
// Serial line to the target: opening and configuring the port, and its four transfers.
#pragma once

#include "line_session.h"

#include <csignal>
#include <cstddef>
#include <termios.h>

// Opens the port read-write without making it the controlling terminal and without waiting
// for a carrier (then reads and writes block as usual), and sets 8N1, no hardware flow
// control, canonical input, raw output, at the given speed code (B300, B38400...); the input
// modes, XON/XOFF among them, stay as the port had them.
// Takes the line into session first (line_session.h: lock files, flock, a lock handed down),
// trying for a second: a port that another program holds is closed again, its settings
// untouched. Returns what the take found; the descriptor is the session's. Prints nothing. A
// failed attribute call goes unnoticed: a port that opens is taken.
LineTake open_serial_port(LineSession& session, char const* path, speed_t speed);

// Writes the low eight bits of byte. Returns 0, or -1 after printing "error: <reason>"; a
// write that a signal interrupted (EINTR: the caller's time limit) returns -1 silently.
int send_byte(int fd, int byte);

// Sends the reset byte 0x00 through send_byte and returns its result.
int send_reset_byte(int fd);

// Reads one reply line, at most size - 1 bytes, within 10 s, into buffer as a
// NUL-terminated string. Returns 0, or -1 after printing its own error line.
int read_response(int fd, char* buffer, std::size_t size);

// Reads one reply line as read_response does, within 10 s of the call whatever interrupts the
// wait, but with the termination signals held back by the caller: they come in only while the
// line is waited for (waiting_mask, the caller's mask before it held them), never once the
// line is there to read. Returns as read_response.
int read_final_response(int fd, char* buffer, std::size_t size, sigset_t const& waiting_mask);

// Discards pending input until the line has been silent for one second. Returns 0, or -1
// after printing its own error line (a read error, or end of file on the port).
int purge_input(int fd);
