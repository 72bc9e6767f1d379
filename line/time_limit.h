// SPDX-License-Identifier: MIT
// The time limits of blocking reads and writes: SIGALRM ends a blocked call with EINTR.
#pragma once

#include <csignal>

// Set to 1 by the SIGALRM handler, which re-arms the alarm for a second: an alarm that expires
// just before a blocking read or write still interrupts it. arm_time_limit clears it.
extern volatile std::sig_atomic_t alarm_expired;

// Installs the SIGALRM handler: flags 0, no SA_RESTART, so that an expiring alarm ends a
// blocked read or write with EINTR.
void install_time_limit();

// Clears alarm_expired and arms the alarm for seconds.
void arm_time_limit(unsigned int seconds);

// Cancels the alarm, the re-armed one included. Returns alarm_expired.
int cancel_time_limit();
