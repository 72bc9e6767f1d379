// SPDX-License-Identifier: MIT
// A line handed down by a caller: an open of the device that an exclusive flock(2) holds,
// inherited by this process (flock DEV CMD, ( flock 9; CMD ) 9<>DEV, a wrapper that execs).
#pragma once

#include <sys/stat.h>

// Whether a descriptor of this process other than own is an open of the device node
// (st_dev, st_ino of device) whose open file holds an exclusive flock: /proc/self/fdinfo
// lists a lock only for the open file that holds it, inherited copies included. False
// without /proc. Never locks anything itself: a lock taken on a caller's open file would
// outlive us. Prints nothing.
bool line_handed_down(struct stat const& device, int own);

// Whether the text of a /proc/self/fdinfo file, NUL-terminated, shows an exclusive flock(2)
// lock ("lock:\t1: FLOCK  ADVISORY  WRITE 42 00:05:88 0 EOF").
bool shows_exclusive_flock(char const* fdinfo);
