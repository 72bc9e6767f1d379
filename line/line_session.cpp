// SPDX-License-Identifier: MIT
// The line session: the open, the tries, the settings for a moment, the close and release.
#include "line_session.h"

#include "handed_down.h"
#include "monotonic_clock.h"
#include "pending_output.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

constexpr std::int32_t try_interval_ms = 50;
constexpr long nanoseconds_per_millisecond = 1'000'000;
// Never blocks: a terminal would wait for its carrier, a FIFO for its other end.
constexpr int open_flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// The lock files' verdicts are the take's outcomes of the same names.
static_assert(static_cast<int>(LockVerdict::HeldByProcess)
    == static_cast<int>(LineTake::Outcome::HeldByProcess));
static_assert(
    static_cast<int>(LockVerdict::HeldUnnamed) == static_cast<int>(LineTake::Outcome::HeldUnnamed));
static_assert(static_cast<int>(LockVerdict::StaleFileStays)
    == static_cast<int>(LineTake::Outcome::StaleFileStays));

LineTake refused(LockVerdict verdict, LockFiles const& files)
{
    return { static_cast<LineTake::Outcome>(verdict), files.holder(), 0, files.stale_file() };
}

} // namespace

void LineSession::choose_folders(char const* lock_folder, char const* device_folder)
{
    lock_folder_ = lock_folder;
    device_folder_ = device_folder;
}

// One try: the lock files, then the flock on our descriptor or one handed down to us.
LineTake LineSession::try_take(int fd)
{
    if (!files_claimed_) {
        LockVerdict const verdict = lock_files_.claim();
        if (verdict != LockVerdict::Ours)
            return refused(verdict, lock_files_);
    }
    struct stat device; // filled by fstat
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        flock_ = Flock::Ours; // a file that takes no lock has no one to share it with
    } else if (fstat(fd, &device) == 0 && line_handed_down(device, fd)) {
        flock_ = Flock::HandedDown;
    } else {
        if (!files_claimed_)
            lock_files_.remove_created();
        return { LineTake::Outcome::HeldUnnamed, 0, 0, nullptr };
    }
    files_claimed_ = true;
    return {};
}

LineTake LineSession::take(char const* path, unsigned int wait_ms)
{
    int const fd = open(path, O_RDWR | open_flags);
    if (fd < 0)
        return { LineTake::Outcome::OpenFailed, 0, errno, nullptr };
    path_ = path;
    if (!files_claimed_)
        lock_files_.name(lock_folder_, device_folder_, path);
    std::uint32_t const deadline = monotonic_ms() + wait_ms;
    LineTake result; // one object for every return: no copy of it
    for (;;) {
        result = try_take(fd);
        if (result.outcome == LineTake::Outcome::Taken)
            break;
        std::int32_t const left = ms_until(deadline);
        if (left <= 0) {
            (void)::close(fd);
            return result;
        }
        std::int32_t const pause_ms = left < try_interval_ms ? left : try_interval_ms;
        timespec const pause { 0, pause_ms * nanoseconds_per_millisecond };
        (void)nanosleep(&pause, nullptr);
    }
    (void)fcntl(fd, F_SETFL, 0); // reads and writes block from here on
    fd_.store(fd);
    return result;
}

int LineSession::open_again(int flags) const
{
    struct stat line; // filled by fstat
    struct stat again; // filled by fstat
    int const own = fd_.load();
    if (own < 0 || path_ == nullptr || fstat(own, &line) != 0)
        return -1;
    int const fd = open(path_, flags | open_flags, 0); // creates nothing: no O_CREAT
    if (fd < 0)
        return -1;
    if (fstat(fd, &again) != 0 || again.st_dev != line.st_dev || again.st_ino != line.st_ino
        || fcntl(fd, F_SETFL, 0) != 0) {
        (void)::close(fd);
        return -1;
    }
    return fd;
}

termios const* LineSession::keep_settings()
{
    int const fd = fd_.load();
    if (fd < 0 || tcgetattr(fd, &saved_) != 0)
        return nullptr;
    settings_saved_.store(true); // saved_ is whole now: a handler may put it back
    return &saved_;
}

void LineSession::put_back_settings()
{
    if (!settings_saved_.load())
        return;
    int const fd = fd_.load();
    if (fd >= 0)
        (void)tcsetattr(fd, TCSANOW, &saved_);
    settings_saved_.store(false);
}

void LineSession::settle_output(bool wait)
{
    settle_pending_output(fd_.load(), wait);
}

void LineSession::close(bool wait)
{
    put_back_settings();
    settle_output(wait);
    int const fd = fd_.exchange(-1);
    if (fd >= 0)
        (void)::close(fd); // the descriptor is gone even when close reports an error
    flock_ = Flock::None;
}

void LineSession::release(bool wait)
{
    close(wait);
    lock_files_.remove();
    files_claimed_ = false;
    path_ = nullptr;
}
