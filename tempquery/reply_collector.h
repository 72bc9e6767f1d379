// SPDX-License-Identifier: MIT
// The exchange with the temperature controller: the command, the reply lines, the stop rule.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

// The stream open on the controller's device during an exchange, else null.
extern std::FILE* port_stream;

// Set to 1 by on_signal when the alarm of the command's write or of the read phase expires;
// cleared as each is armed.
extern volatile std::sig_atomic_t timed_out;

// Sends "\rtemp\r" within 10 s, reads the reply until the stop rule, a read error or the
// 10 s limit, and returns every stored line, ending with "\nERROR\n" when the reply is
// incomplete (a command the limit cut short gives that line alone), as a NULL-terminated
// array the caller frees with free_null_terminated_string_array; count gets its length,
// never 0. Prints nothing; expects on_signal installed for SIGALRM without SA_RESTART, and
// the line taken with take_controller_line (controller_line.h), which keeps the port open.
char** collect_reply(std::uint32_t* count);

// The SIGALRM handler: sets timed_out to 1, and re-arms the alarm for a second in case a
// read or the command's write began just after its test. For SIGINT, SIGTERM and SIGHUP it
// discards the output pending on the device (pending_output.h), then lets the signal end
// the process as it would without a handler.
void on_signal(int signal_number);

// Sleeps the whole duration, even when a signal interrupts the sleep.
void pause_for(timespec duration);
