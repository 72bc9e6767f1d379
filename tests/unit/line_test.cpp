// SPDX-License-Identifier: MIT
// What the line session reads of others: lock files' numbers, and a lock handed down.
#include "handed_down.h"
#include "lock_files.h"

#include <gtest/gtest.h>

namespace {

TEST(LockFiles, ReadsTheNumberInAnyWidth)
{
    struct Case {
        char const* name;
        char const* text;
        pid_t pid;
    };
    Case const cases[] = {
        { "as minicom writes it", "      4242\n", 4242 },
        { "as microcom writes it", "  77\n", 77 },
        { "no newline yet", "123", 123 },
        { "created, nothing written yet", "", 0 },
        { "zero", "         0\n", 0 },
        { "negative", "       -12\n", 0 },
        { "garbage", "locked by me\n", 0 },
        { "beyond any process number", "99999999999\n", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_lock_pid(c.text), c.pid);
    }
}

TEST(HandedDown, OnlyAnExclusiveFlockCounts)
{
    struct Case {
        char const* name;
        char const* fdinfo;
        bool held;
    };
    Case const cases[] = {
        { "exclusive flock",
            "pos:\t0\nflags:\t02\nmnt_id:\t25\nino:\t88\n"
            "lock:\t1: FLOCK  ADVISORY  WRITE 4242 00:05:88 0 EOF\n",
            true },
        { "shared flock", "pos:\t0\nlock:\t1: FLOCK  ADVISORY  READ 4242 00:05:88 0 EOF\n", false },
        { "record lock", "pos:\t0\nlock:\t1: POSIX  ADVISORY  WRITE 4242 00:05:88 0 EOF\n", false },
        { "open file description's lock",
            "pos:\t0\nlock:\t1: OFDLCK ADVISORY  WRITE -1 00:05:88 0 EOF\n", false },
        { "the second of two",
            "lock:\t1: POSIX  ADVISORY  WRITE 1 00:05:88 0 EOF\n"
            "lock:\t2: FLOCK  ADVISORY  WRITE 1 00:05:88 0 EOF\n",
            true },
        { "no lock", "pos:\t0\nflags:\t0100002\nmnt_id:\t25\nino:\t88\n", false },
        { "words elsewhere", "pos:\t0\nflags: FLOCK WRITE \nlock:\t1: POSIX  ADVISORY  READ\n",
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shows_exclusive_flock(c.fdinfo), c.held);
    }
}

} // namespace
