// SPDX-License-Identifier: MIT
// What the line session reads of others: lock files' numbers and kinds under every name of
// the port, and a lock handed down; and what it writes itself.
#include "files.h"
#include "handed_down.h"
#include "line_session.h"
#include "lock_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using test_files::TempDir;

// No process has this number: pid_max is at most 2^22.
constexpr pid_t gone = INT_MAX;
// Any character device stands for the port: nothing is opened.
constexpr char const* port = "/dev/null";
// The lock file's name is "LCK.." and the last part of the port's path, so /dev/null gives
// LCK..null.
constexpr char const* own_file = "LCK..null";

// The number stands right-aligned in ten columns with a newline after it: 4242 becomes six blanks,
// 4242 and the newline. Even INT_MAX has just ten digits, so the text and its NUL take 12 of the
// 16 bytes.
std::string pid_text(pid_t pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

// A lock folder and a device folder with the two serial/ folders, and LockFiles on the port.
struct Folders {
    TempDir lock { "line-lock" };
    TempDir dev { "line-dev" };
    LockFiles files {};

    // The serial/ folders exist before the port is named, but the tests add their links later,
    // after this constructor. Those links must still count, so claim() has to find the port's
    // other names itself rather than rely on what stood there at name().
    Folders()
    {
        fs::create_directories(dev.path() / "serial/by-id");
        fs::create_directories(dev.path() / "serial/by-path");
        files.name(lock.path().c_str(), dev.path().c_str(), port);
    }
    // The destructor's body runs before the members are destroyed, so our lock files are removed
    // while both folders still exist.
    ~Folders() { files.remove(); }
    std::string locked(char const* name) const { return lock.file(name); }
};

// Writes a lock file as another program would have left it. With an age, its access and
// modification times are set back that many seconds, which makes an empty file look abandoned
// without waiting. A failed ASSERT here returns from this helper only; the calling test is marked
// as failed but goes on.
void plant(std::string const& path, std::string const& text, int age_seconds = 0)
{
    ASSERT_TRUE(test_files::write_file(path, text));
    if (age_seconds > 0) {
        timespec const times[2] { { time(nullptr) - age_seconds, 0 },
            { time(nullptr) - age_seconds, 0 } };
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

TEST(LockFiles, JudgesAnothersFileUnderEveryNameOfThePort)
{
    // The parent is a running process other than this one. Our own number would not do, as it is
    // what claim() writes itself.
    pid_t const live = getppid();
    // holder is compared only when the verdict is not Ours; it is 0 where the file gives no usable
    // number.
    struct Case {
        char const* name;
        std::function<void(Folders&)> plant;
        LockVerdict verdict;
        pid_t holder;
        char const* left; // another's file that must stay as it was, if any
    };
    // An empty file may belong to a program that has created it but not yet written its number, so
    // it counts as held while fresh and is taken over once two seconds old. A link counts as held
    // although its target names a process that is gone: it is neither followed nor replaced.
    // LCK..other is ignored in spite of its live number, because serial/by-id/other leads to
    // /dev/zero and not to the port.
    Case const cases[] = {
        { "a live process's number, as minicom writes it",
            [&](Folders& f) { plant(f.locked(own_file), pid_text(live)); },
            LockVerdict::HeldByProcess, live, own_file },
        { "a live number after a newline and blanks",
            [&](Folders& f) { plant(f.locked(own_file), "\n     " + std::to_string(live) + "\n"); },
            LockVerdict::HeldByProcess, live, own_file },
        { "a live number wider than 32 bytes",
            [&](Folders& f) {
                // Forty blanks push the number past the first 32 bytes, so a reader with a short
                // buffer would see blanks only.
                plant(f.locked(own_file), std::string(40, ' ') + std::to_string(live) + "\n");
            },
            LockVerdict::HeldByProcess, live, own_file },
        { "a process that is gone", [&](Folders& f) { plant(f.locked(own_file), pid_text(gone)); },
            LockVerdict::Ours, 0, nullptr },
        { "no number yet, just created", [&](Folders& f) { plant(f.locked(own_file), ""); },
            LockVerdict::HeldUnnamed, 0, own_file },
        { "no number for two seconds", [&](Folders& f) { plant(f.locked(own_file), "", 2); },
            LockVerdict::Ours, 0, nullptr },
        { "a link to a file naming a process that is gone",
            [&](Folders& f) {
                plant(f.locked("target"), pid_text(gone));
                fs::create_symlink(f.locked("target"), f.locked(own_file));
            },
            LockVerdict::HeldUnnamed, 0, "target" },
        { "a FIFO", [&](Folders& f) { ASSERT_EQ(mkfifo(f.locked(own_file).c_str(), 0644), 0); },
            LockVerdict::HeldUnnamed, 0, own_file },
        { "another name in serial/by-id, live",
            [&](Folders& f) {
                fs::create_symlink(port, f.dev.path() / "serial/by-id/usb-port");
                plant(f.locked("LCK..usb-port"), "  " + std::to_string(live) + "\n");
            },
            LockVerdict::HeldByProcess, live, "LCK..usb-port" },
        { "another name in serial/by-path, gone: taken over",
            [&](Folders& f) {
                fs::create_symlink(port, f.dev.path() / "serial/by-path/pci-port");
                plant(f.locked("LCK..pci-port"), pid_text(gone));
            },
            LockVerdict::Ours, 0, nullptr },
        { "another name in the device folder itself, live",
            [&](Folders& f) {
                fs::create_symlink(port, f.dev.path() / "alias");
                plant(f.locked("LCK..alias"), pid_text(live));
            },
            LockVerdict::HeldByProcess, live, "LCK..alias" },
        { "another device's name, live: not ours to heed",
            [&](Folders& f) {
                fs::create_symlink("/dev/zero", f.dev.path() / "serial/by-id/other");
                plant(f.locked("LCK..other"), pid_text(live));
            },
            LockVerdict::Ours, 0, "LCK..other" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // New folders for each case, so neither lock files nor device links carry over to the
        // next.
        Folders f;
        c.plant(f);
        // What stands there, as ls shows it, and a regular file's text.
        auto const state = [&] {
            // lstat looks at a link itself rather than its target. The inode number reveals a file
            // replaced by one with the same text. Only a regular file is read, since opening a
            // FIFO for reading would block until a writer came.
            struct stat there { };
            if (c.left == nullptr || lstat(f.locked(c.left).c_str(), &there) != 0)
                return std::string("absent");
            return std::to_string(there.st_ino) + " "
                + (S_ISREG(there.st_mode) ? test_files::file_text(f.locked(c.left)) : "");
        };
        // Taken after planting and before the claim, so a difference later can only come from
        // claim().
        std::string const before = state();
        LockVerdict const verdict = f.files.claim();
        EXPECT_EQ(verdict, c.verdict);
        if (verdict != LockVerdict::Ours) {
            EXPECT_EQ(f.files.holder(), c.holder);
        }
        if (c.left != nullptr) {
            EXPECT_EQ(state(), before);
        }
        struct stat own { };
        // Whichever name led to the verdict, a won claim leaves our number under the port's own
        // name.
        if (verdict == LockVerdict::Ours) {
            ASSERT_EQ(lstat(f.locked(own_file).c_str(), &own), 0);
            EXPECT_EQ(test_files::file_text(f.locked(own_file)), pid_text(getpid()));
        } else if (c.left != nullptr && std::string(c.left).rfind("LCK..", 0) == 0
            && std::string(c.left) != own_file) {
            // Where another name of the port is held, nobody else's file stands at LCK..null, so
            // one found there would be ours. A refused claim must leave none behind, or other
            // programs would see the port as locked by us.
            EXPECT_NE(lstat(f.locked(own_file).c_str(), &own), 0) << "ours left behind";
        }
    }
}

TEST(LockFiles, WritesItsOwnWholeReadableAndRemovesOnlyIt)
{
    // Under this umask a file created with mode 0644 would end up as 0600, and other users could
    // not read whose lock it is. The claim must reach 0644 regardless.
    mode_t const umask_before = umask(077);
    Folders f;
    ASSERT_EQ(f.files.claim(), LockVerdict::Ours);
    umask(umask_before);
    std::string const path = f.locked(own_file);
    struct stat file { };
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(file.st_mode & 07777, 0644u);
    EXPECT_EQ(test_files::file_text(path), pid_text(getpid()));
    // Another's file in its place since: not ours to remove.
    ASSERT_EQ(unlink(path.c_str()), 0);
    plant(path, pid_text(getppid()));
    f.files.remove();
    // The path is the one claimed before, but the file is another's now. remove() must notice that
    // and leave the parent's number in place.
    EXPECT_EQ(test_files::file_text(path), pid_text(getppid()));
}

// As another user, in a child: kill(2) answers EPERM for root's processes, and a folder that
// user may not write keeps a stale file in place.
TEST(LockFiles, AnotherUsersViewOfTheFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    constexpr uid_t nobody = 65534;
    struct Case {
        char const* name;
        std::string text;
        // The folder belongs to root, so 0777 lets the other user create and delete files in it
        // and 0755 does not. Deleting a file takes write permission on its folder, not on the
        // file.
        mode_t folder_mode;
        LockVerdict verdict;
        pid_t holder;
    };
    Case const cases[] = {
        { "root's process 1", pid_text(1), 0777, LockVerdict::HeldByProcess, 1 },
        { "gone, in a folder it may not write", pid_text(gone), 0755, LockVerdict::StaleFileStays,
            0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        plant(f.locked(own_file), c.text);
        // chmod sets the mode exactly, whatever the umask is.
        ASSERT_EQ(chmod(f.lock.path().c_str(), c.folder_mode), 0);
        // Giving up root cannot be undone, so it happens in a child. The group must change first:
        // after setuid the child would no longer have the right to change it. The child leaves
        // through _exit, which runs no destructors or exit handlers, so it does not clean up the
        // folders that the parent still uses.
        pid_t const child = fork();
        if (child == 0) {
            // The verdict and the holder, as the exit status: 0 as expected, else 1.
            if (setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(2);
            LockVerdict const verdict = f.files.claim();
            // The holder is checked only for HeldByProcess and the stale file's path only for
            // StaleFileStays, as each means something for its own verdict alone.
            bool const as_expected = verdict == c.verdict
                && (verdict != LockVerdict::HeldByProcess || f.files.holder() == c.holder)
                && (verdict != LockVerdict::StaleFileStays
                    || f.files.stale_file() == f.locked(own_file));
            _exit(as_expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Exit status 1 means another verdict, holder or path than expected; 2 means that the
        // child could not change its user.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // Neither case may alter the planted file: one is held and the other cannot be replaced.
        EXPECT_EQ(test_files::file_text(f.locked(own_file)), c.text);
    }
}

// A take that waits for another's flock lets its files go after each try, and claims them
// again at the next: once the flock is free, the line is taken with its lock files.
TEST(LineSession, ClaimsItsFilesAgainAfterATryThatFailed)
{
    Folders f;
    // Only the two folders are needed from here on; the session below keeps lock files of its own.
    f.files.remove();
    // Another process holds the flock until the pipe closes: our own would count as handed down.
    std::array<int, 2> hold {};
    // hold keeps the other process waiting until its write end is closed; held carries one byte
    // back once that process has the flock.
    std::array<int, 2> held {};
    ASSERT_EQ(pipe2(hold.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(held.data(), O_CLOEXEC), 0);
    // The child closes its copy of hold's write end first. Otherwise it would keep the pipe open
    // itself and its read would never see the end.
    pid_t const holder = fork();
    if (holder == 0) {
        (void)close(hold[1]);
        // A flock belongs to the open file description, so the child opens the port itself. Its
        // exit closes that description and frees the flock.
        int const other = open(port, O_RDONLY | O_CLOEXEC);
        char byte = 0;
        bool const locked = other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
        (void)write(held[1], &byte, locked ? 1 : 0);
        (void)read(hold[0], &byte, 1);
        _exit(0);
    }
    (void)close(hold[0]);
    (void)close(held[1]);
    char byte = 0;
    // Waits until the child has tried its lock. If it failed, it wrote nothing; the read then
    // returns 0, provided that our copy of the write end is closed, as it is above.
    ASSERT_EQ(read(held[0], &byte, 1), 1) << "the holder could not lock";
    // The watch must stand before take() starts, or the deletion after its first try could go
    // unnoticed and the releaser would wait for another.
    int const watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, f.lock.path().c_str(), IN_DELETE), 0);
    // The first try's files go as its flock fails: then the other lets go.
    std::thread releaser([&] {
        std::array<char, 4096> events {};
        (void)read(watch, events.data(), events.size());
        (void)close(hold[1]);
    });
    LineSession session;
    session.choose_folders(f.lock.path().c_str(), f.dev.path().c_str());
    LineTake const take = session.take(port, 60'000);
    // The thread uses the watch and the pipe, so it must be done before the descriptors are
    // closed.
    releaser.join();
    (void)close(watch);
    (void)close(held[0]);
    (void)waitpid(holder, nullptr, 0);
    EXPECT_EQ(take.outcome, LineTake::Outcome::Taken);
    // The first try's files were deleted, so this one can only come from a later claim.
    EXPECT_EQ(test_files::file_text(f.locked(own_file)), pid_text(getpid()));
    session.release(false);
    // release() must take the lock file away as well, not just the flock.
    struct stat left { };
    EXPECT_NE(lstat(f.locked(own_file).c_str(), &left), 0);
}

TEST(LockFiles, ReadsTheNumberInAnyWidth)
{
    struct Case {
        char const* name;
        char const* text;
        pid_t pid;
    };
    // A result of 0 means that no process is named. Blanks, tabs and newlines before the number
    // are skipped. Zero and negative numbers must not get through, because kill(2) takes them as
    // process groups. 99999999999 does not fit 32 bits: cut down it would be 1215752191, which
    // looks like a valid number, so it has to be refused instead.
    Case const cases[] = {
        { "as minicom writes it", "      4242\n", 4242 },
        { "as microcom writes it", "  77\n", 77 },
        { "no newline yet", "123", 123 },
        { "after a newline, spaces and a tab", "\n   \t 4242\n", 4242 },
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

// The text has the form of /proc's fdinfo for one descriptor, where a lock shows as a "lock:" line
// with the same fields as in /proc/locks.
TEST(HandedDown, OnlyAnExclusiveFlockCounts)
{
    struct Case {
        char const* name;
        char const* fdinfo;
        bool held;
    };
    // FLOCK and WRITE must stand together in one "lock:" line. In the last case both words occur,
    // but in the flags line, while the real lock is a POSIX one. With two locks, the first being
    // of the wrong kind must not end the search.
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
