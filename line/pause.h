// SPDX-License-Identifier: MIT
// The fixed pauses both serial programs make between the bytes and lines they send.
#pragma once

#include <ctime>

// Sleeps the whole duration, even when a signal (a stray alarm) interrupts the sleep.
void pause_for(timespec duration);
