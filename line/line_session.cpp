// SPDX-License-Identifier: MIT
// The line session: lock files, the flock, a lock handed down, the tries, the release.
#include "line_session.h"

#include "handed_down.h"
#include "lock_files.h"
#include "monotonic_clock.h"
#include "pending_output.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> line_fd { -1 };
static_assert(decltype(line_fd)::is_always_lock_free);
volatile std::sig_atomic_t alarm_expired = 0;

namespace {

constexpr std::int64_t try_interval_ms = 50;

char const* lock_folder = nullptr;
bool files_claimed = false;
pid_t holder = 0;
void (*end_handler)(int) = nullptr;

// One try: the lock files, then the flock on our descriptor or one handed down to us.
bool try_take(int fd)
{
    if (!files_claimed && claim_lock_files(holder) != 0)
        return false;
    struct stat device { };
    // A file that takes no lock has no one to share it with.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK
        || (fstat(fd, &device) == 0 && line_handed_down(device, fd))) {
        files_claimed = true;
        return true;
    }
    holder = 0;
    if (!files_claimed)
        remove_lock_files();
    return false;
}

void on_signal(int signal_number)
{
    if (signal_number != SIGALRM) {
        end_handler(signal_number);
        return;
    }
    alarm_expired = 1;
    (void)alarm(1);
}

} // namespace

void choose_lock_folder(char const* folder)
{
    lock_folder = folder;
}

int take_line(char const* path, int flags, unsigned int wait_ms)
{
    int const fd = open(path, flags);
    if (fd < 0)
        return -1;
    if (!files_claimed && lock_folder != nullptr)
        name_lock_files(lock_folder, path);
    std::int64_t const deadline = monotonic_ms() + wait_ms;
    while (!try_take(fd)) {
        std::int64_t const left = deadline - monotonic_ms();
        if (left <= 0) {
            (void)close(fd);
            errno = EWOULDBLOCK;
            return -1;
        }
        std::int64_t const pause_ms = left < try_interval_ms ? left : try_interval_ms;
        timespec const pause { 0, static_cast<long>(pause_ms * nanoseconds_per_millisecond) };
        (void)nanosleep(&pause, nullptr);
    }
    line_fd.store(fd);
    return fd;
}

pid_t line_holder()
{
    return holder;
}

void settle_line_output(bool wait)
{
    settle_pending_output(line_fd.load(), wait);
}

void close_line(bool wait)
{
    settle_line_output(wait);
    int const fd = line_fd.exchange(-1);
    if (fd >= 0)
        (void)close(fd); // the descriptor is gone even when close reports an error
}

void release_line(bool wait)
{
    close_line(wait);
    remove_lock_files();
}

void install_line_signals(void (*on_end)(int))
{
    end_handler = on_end;
    struct sigaction action { };
    action.sa_handler = on_signal;
    action.sa_flags = 0;
    (void)sigemptyset(&action.sa_mask);
    for (int const signal_number : { SIGALRM, SIGINT, SIGTERM, SIGHUP })
        (void)sigaction(signal_number, &action, nullptr);
}
