// SPDX-License-Identifier: MIT
// The lines of /proc/locks that tell who holds a line.
#include "line_lock.h"

#include <gtest/gtest.h>

namespace {

// parse_held_flock answers whether the line names a holder and fills the HeldLock passed to it.
// The kind of lock, the mode and the waiter's arrow each decide by themselves: one wrong word is
// enough for false.
TEST(LineLock, ReadsOnlyHeldExclusiveFlockLines)
{
    struct Case {
        char const* name;
        char const* line;
        bool held;
        HeldLock lock;
    };
    // After WRITE come the process number, then major:minor:inode. The inode is decimal, unlike
    // the two numbers before it: 123456 stays 123456. A line that ends before the inode is refused
    // as a whole.
    Case const cases[] = {
        { "held, file system 0:5 (devtmpfs)", "1: FLOCK  ADVISORY  WRITE 4242 00:05:88 0 EOF", true,
            { 4242, 0, 5, 88 } },
        // The file system's numbers are hex: 1a is minor 26, not 1 or 10.
        { "hex major and minor", "12: FLOCK  ADVISORY  WRITE 7 08:1a:123456 0 EOF", true,
            { 7, 8, 26, 123456 } },
        { "a waiter, not the holder", "1: -> FLOCK  ADVISORY  WRITE 4243 00:05:88 0 EOF", false,
            {} },
        { "shared", "1: FLOCK  ADVISORY  READ 4242 00:05:88 0 EOF", false, {} },
        { "a record lock", "2: POSIX  ADVISORY  WRITE 4242 00:05:88 0 EOF", false, {} },
        { "an open file description's lock", "3: OFDLCK ADVISORY  WRITE -1 00:05:88 0 EOF", false,
            {} },
        { "cut short", "1: FLOCK  ADVISORY  WRITE 4242 00:05", false, {} },
        { "empty", "", false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HeldLock lock;
        ASSERT_EQ(parse_held_flock(c.line, lock), c.held);
        // For a refused line the contents of lock are left open, so they are not compared.
        if (!c.held)
            continue;
        EXPECT_EQ(lock.pid, c.lock.pid);
        EXPECT_EQ(lock.major, c.lock.major);
        EXPECT_EQ(lock.minor, c.lock.minor);
        EXPECT_EQ(lock.inode, c.lock.inode);
    }
}

} // namespace
