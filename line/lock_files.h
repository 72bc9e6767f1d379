// SPDX-License-Identifier: MIT
// Lock files, as the board's terminal programs claim a line: LCK..<name> in the lock folder,
// created exclusively, holding the claimer's process number as "%10d\n".
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <string_view>
#include <sys/types.h>

// What keeps a line from us, as the lock files say.
enum class LockVerdict {
    Ours, // our files are in place, or the folder takes none: flock alone then shares the line
    HeldByProcess, // a live process's number
    HeldUnnamed, // a file with no number yet, no regular file, or one another caller takes over
    StaleFileStays, // names a process that is gone, and cannot be removed
};

inline constexpr std::size_t lock_path_size = 256;
// A lock file's path, NUL-terminated.
using LockPath = std::array<char, lock_path_size>;

// The lock files of one line: ours, created and removed, and everyone else's, judged. No
// member prints anything.
class LockFiles {
public:
    // Names the files of the device at path: LCK..<the resolved path's last part> and
    // LCK..<the path's last part>. None for what is no character device, or a name too long.
    // Others' files count for the device under any name that leads to it (its st_rdev) in
    // device_folder, device_folder/serial/by-id or device_folder/serial/by-path.
    void name(char const* lock_folder, char const* device_folder, char const* path);

    // Creates our files, taking over stale ones (their process gone, or no number for a
    // second), then judges every other LCK.. file of the device. On anything but Ours, none
    // of ours is left behind. The last one judged is in holder() and stale_file().
    LockVerdict claim();

    // The process a file that holds the line names; 0 when it names none.
    pid_t holder() const { return holder_; }
    // The stale file that cannot be removed, until the next claim.
    char const* stale_file() const { return stale_file_; }

    // Removes the files claim created, each only while it is still the file created: a try
    // that did not get the line lets them go until the next. Async-signal-safe.
    void remove_created();

    // Removes them as remove_created does, and forgets the names. Async-signal-safe.
    void remove();

private:
    // A file of ours: a handler removes it once created is set, after the record.
    struct OwnFile {
        LockPath path {};
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed {};
        std::atomic<bool> created { false };
    };
    enum class Created { Ours, Exists, Unusable };

    Created create(OwnFile& file);
    bool judge_held(LockPath const& lock_path);
    bool others_hold();
    bool names_device(char const* name) const;
    bool is_own_file(LockPath const& path) const;
    LockVerdict refusal();

    char const* lock_folder_ = nullptr;
    char const* device_folder_ = nullptr;
    dev_t device_ = 0; // st_rdev
    std::array<OwnFile, 2> own_ {};
    std::size_t own_count_ = 0;
    pid_t holder_ = 0;
    LockPath other_file_ {}; // the last of another program's files judged
    char const* stale_file_ = nullptr; // one of own_'s paths, or other_file_
};

// The process number a lock file's text holds, in any width, blanks (spaces, tabs, newlines)
// before it; 0 when it holds none (a number <= 0 counts as none).
pid_t read_lock_pid(std::string_view text);
