// SPDX-License-Identifier: MIT
// Lock files, as the board's terminal programs claim a line: LCK..<name> in the lock folder,
// created exclusively, holding the claimer's process number as "%10d\n".
#pragma once

#include <string_view>
#include <sys/types.h>

// Names the lock files of the device at path: LCK..<the path's last part> and, where a link
// leads to another name, LCK..<the resolved path's last part>, the resolved one first. None
// for what is no character device, or for a name that does not fit. Prints nothing.
void name_lock_files(char const* folder, char const* path);

// Creates the named files, taking over stale ones (their process gone, or no number for a
// second). Returns 0 when they are ours, also when the folder takes none (missing, not
// writable: the line is then shared by flock alone); or -1 when another holds one, with its
// process number in holder (0 when the file names none), none of ours left behind. Prints
// nothing.
int claim_lock_files(pid_t& holder);

// Removes the files claim_lock_files created, each only while it is still the file created.
// Async-signal-safe.
void remove_lock_files();

// The process number a lock file's text holds, in any width, blanks before it; 0 when it
// holds none (a number <= 0 counts as none).
pid_t read_lock_pid(std::string_view text);
