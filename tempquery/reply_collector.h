// SPDX-License-Identifier: MIT
// The exchange with the temperature controller: the command, the reply lines, the stop rule.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

// The stream open on the controller's device during an exchange, else null.
extern std::FILE* port_stream;

// Set to 1 by the time limit's SIGALRM handler (alarm_expired, time_limit.h) when the alarm of
// the command's write or of the read phase expires; cleared as each is armed.
extern volatile std::sig_atomic_t& timed_out;

// Sends "\rtemp\r" within 10 s, reads the reply until the stop rule, a read error or the
// 10 s limit, and returns every stored line, ending with "\nERROR\n" when the reply is
// incomplete (a command the limit cut short gives that line alone), as a NULL-terminated
// array the caller frees with free_null_terminated_string_array; count gets its length,
// never 0. First discards what the line received before (discard_pending_input). Prints
// nothing; expects the time limit installed (install_time_limit), and the line taken with
// take_controller_line (controller_line.h), which keeps the port open.
char** collect_reply(std::uint32_t* count);
