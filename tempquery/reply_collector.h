// SPDX-License-Identifier: MIT
// The exchange with the temperature controller: the command, the reply lines, the stop rule.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

// The stream open on the controller's device during an exchange, else null.
extern std::FILE* port_stream;

// Set to 1 by on_signal when the read phase's alarm expires; cleared at each read phase.
extern volatile std::sig_atomic_t timed_out;

// Sends "\rtemp\r", reads the reply until the stop rule, a read error or the 10 s limit, and
// returns every stored line, ending with "\nERROR\n" when the reply is incomplete, as a
// NULL-terminated array the caller frees with free_null_terminated_string_array; count gets
// its length, never 0. The port stays open from before the command until the read stream is
// open. Prints nothing; expects on_signal installed for SIGALRM without SA_RESTART.
char** collect_reply(std::uint32_t* count);

// The SIGALRM handler: sets timed_out to 1, and re-arms the alarm for a second in case a
// read began just after the loop's test.
void on_signal(int signal_number);

// Sleeps the whole duration, even when a signal interrupts the sleep.
void pause_for(timespec duration);
