// SPDX-License-Identifier: MIT
// Whose turn it is on a serial line: an advisory exclusive flock(2) on the open device, as the
// terminal programs and serial libraries of the system take it. It binds only programs that
// lock too, and goes with its holder's last descriptor, so no stale lock outlives a crash.
#pragma once

#include <string_view>
#include <sys/types.h>

// Takes the lock on the device open as fd. A lock that an ancestor of this process holds on
// the same device counts as ours: a caller that serialises its callers with flock(1) on the
// device runs us under its lock. With wait_seconds 0 it does not wait; otherwise it sleeps
// in flock at most that long, ended by SIGALRM (a handler installed without SA_RESTART).
// Returns 0 when the line is ours, also on a file that takes no lock, or -1 with errno
// EWOULDBLOCK when another program keeps it. Prints nothing.
int lock_line(int fd, unsigned int wait_seconds);

// An exclusive flock(2) lock as one line of /proc/locks shows it.
struct HeldLock {
    pid_t pid = 0;
    unsigned int major = 0; // of the file system that holds the locked file, as st_dev
    unsigned int minor = 0;
    unsigned long inode = 0;
};

// Reads one line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 42 00:1a:7 0 EOF"). True for an
// exclusive flock(2) lock that is held, not waited for ("->"), with lock filled in.
bool parse_held_flock(std::string_view line, HeldLock& lock);
