// SPDX-License-Identifier: MIT
// A pause that a signal does not cut short.
#include "pause.h"

#include <cerrno>

void pause_for(timespec duration)
{
    timespec remaining; // filled by an interrupted nanosleep
    while (nanosleep(&duration, &remaining) != 0 && errno == EINTR)
        duration = remaining;
}
