// SPDX-License-Identifier: MIT
// The lock files of a line: ours claimed and removed, others' judged, stale ones taken over.
#include "lock_files.h"

#include "end_signals.h"
#include "text_prefix.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr std::string_view lock_prefix = "LCK..";
// microcom creates its file, then writes its number: only so long may a file hold none.
constexpr std::int32_t numberless_ms = 1000;
// Wider than any number a program writes, blanks included.
constexpr std::size_t lock_text_size = 64;
constexpr mode_t lock_file_mode = 0644; // others read the number, whatever our umask
// Where another program's name of the device may lead from, below the device folder.
constexpr char const* device_subfolders[] = { "", "/serial/by-id", "/serial/by-path" };

char const* last_part(char const* path)
{
    char const* name = path;
    for (char const* c = path; *c != '\0'; ++c)
        if (*c == '/')
            name = c + 1;
    return name;
}

bool same_file(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file was modified within numberless_ms of now, either way: a file still
// being made. In 32 bits: only a difference of a few seconds is worked out in milliseconds.
bool modified_just_now(struct stat const& file)
{
    timespec now; // filled by clock_gettime
    (void)clock_gettime(CLOCK_REALTIME, &now);
    // Unsigned, so that no difference overflows: -2 to 2 are 2 past the wrap and below it.
    using Seconds = std::make_unsigned_t<decltype(now.tv_sec)>;
    Seconds const seconds
        = static_cast<Seconds>(now.tv_sec) - static_cast<Seconds>(file.st_mtim.tv_sec);
    if (seconds + 2 > 4)
        return false;
    std::int32_t const age_ms = static_cast<std::int32_t>(seconds) * 1000
        + static_cast<std::int32_t>((now.tv_nsec - file.st_mtim.tv_nsec) / 1'000'000);
    return age_ms >= -numberless_ms && age_ms < numberless_ms;
}

// Whether the process a file names lives: a process of another user counts too.
bool lives(pid_t pid)
{
    return pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

void LockFiles::name(char const* lock_folder, char const* device_folder, char const* path)
{
    remove();
    lock_folder_ = nullptr; // no files, ours or others', for what is no character device
    struct stat device; // filled by stat
    if (lock_folder == nullptr || stat(path, &device) != 0 || !S_ISCHR(device.st_mode))
        return;
    lock_folder_ = lock_folder;
    device_folder_ = device_folder;
    device_ = device.st_rdev;
    std::array<char, PATH_MAX> resolved; // filled by realpath
    char const* const names[] = { realpath(path, resolved.data()), path };
    for (char const* const full : names) {
        if (full == nullptr)
            continue;
        OwnFile& file = own_[own_count_];
        int const length = std::snprintf(file.path.data(), file.path.size(), "%s/%.*s%s",
            lock_folder, static_cast<int>(lock_prefix.size()), lock_prefix.data(), last_part(full));
        if (length > 0 && static_cast<std::size_t>(length) < file.path.size()
            && (own_count_ == 0 || !same_text(own_[0].path.data(), file.path.data())))
            ++own_count_;
    }
}

// Created whole or not at all: no signal ends us between the create and the record, nor
// before the number is in. The mode is set again, as the umask may have cut it. The record
// holds the file's change time too: a file made in its place since may reuse its inode.
LockFiles::Created LockFiles::create(OwnFile& file)
{
    sigset_t const before = hold_end_signals();
    Created result = Created::Unusable;
    int const fd = open(
        file.path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, lock_file_mode);
    if (fd < 0) {
        result = errno == EEXIST ? Created::Exists : Created::Unusable;
    } else {
        std::array<char, 16> number; // filled by snprintf
        int const length = std::snprintf(number.data(), number.size(), "%10d\n", getpid());
        struct stat created; // filled by fstat
        if (fchmod(fd, lock_file_mode) == 0
            && write(fd, number.data(), static_cast<std::size_t>(length)) == length
            && fstat(fd, &created) == 0) {
            file.device = created.st_dev;
            file.inode = created.st_ino;
            file.changed = created.st_ctim;
            file.created.store(true);
            result = Created::Ours;
        } else { // a file with no number would hold others off for a second
            (void)unlink(file.path.data());
        }
        (void)close(fd);
    }
    let_in_end_signals(before);
    return result;
}

// Whether another's file at path holds the line: its process lives, it is no regular file,
// it holds no number yet, or another caller is taking it over. A stale one is removed by the
// one caller that holds its flock, and only while the path still names it; one that cannot
// be removed holds, noted in stale_file_.
bool LockFiles::judge_held(LockPath const& lock_path)
{
    char const* const path = lock_path.data();
    holder_ = 0;
    struct stat seen; // filled by lstat
    if (lstat(path, &seen) != 0)
        return errno != ENOENT;
    if (!S_ISREG(seen.st_mode))
        return true; // a link, a device, a FIFO: nothing of ours to read or remove
    int const fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    struct stat file; // filled by fstat
    std::array<char, lock_text_size> text; // filled by the read
    ssize_t const got
        = fstat(fd, &file) == 0 && same_file(file, seen) ? read(fd, text.data(), text.size()) : -1;
    bool held = true;
    if (got >= 0) {
        holder_ = read_lock_pid(std::string_view(text.data(), static_cast<std::size_t>(got)));
        // Less than a second without a number, or written in the future: still being made.
        bool const fresh = holder_ == 0 && modified_just_now(file);
        held = fresh || (holder_ != 0 && lives(holder_));
    }
    if (!held) {
        struct stat there; // filled by stat
        // Another caller takes it over now, or has already: judged again at the next try.
        bool const taken_over = flock(fd, LOCK_EX | LOCK_NB) != 0 || stat(path, &there) != 0
            || !same_file(there, file);
        if (taken_over) {
            holder_ = 0;
            held = true;
        } else if (unlink(path) != 0 && errno != ENOENT) {
            stale_file_ = path;
            held = true;
        }
    }
    (void)close(fd); // and with it the flock
    return held;
}

bool LockFiles::is_own_file(LockPath const& path) const
{
    for (std::size_t i = 0; i < own_count_; ++i)
        if (same_text(own_[i].path.data(), path.data()))
            return true;
    return false;
}

// Whether name, in the device folder or one of its serial/ folders, is a node of the device.
bool LockFiles::names_device(char const* name) const
{
    for (char const* const subfolder : device_subfolders) {
        LockPath path; // filled by snprintf
        int const length
            = std::snprintf(path.data(), path.size(), "%s%s/%s", device_folder_, subfolder, name);
        struct stat node; // filled by stat
        if (length > 0 && static_cast<std::size_t>(length) < path.size()
            && stat(path.data(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device_)
            return true;
    }
    return false;
}

// Another program's file for the device under a name of its own. The folder is read once.
bool LockFiles::others_hold()
{
    if (lock_folder_ == nullptr || device_folder_ == nullptr)
        return false;
    DIR* const folder = opendir(lock_folder_);
    if (folder == nullptr)
        return false;
    bool held = false;
    while (dirent const* const entry = readdir(folder)) {
        if (!begins_with(entry->d_name, lock_prefix) || entry->d_name[lock_prefix.size()] == '\0')
            continue;
        LockPath& path = other_file_;
        int const length
            = std::snprintf(path.data(), path.size(), "%s/%s", lock_folder_, entry->d_name);
        if (length > 0 && static_cast<std::size_t>(length) < path.size() && !is_own_file(path)
            && names_device(entry->d_name + lock_prefix.size()) && judge_held(path)) {
            held = true;
            break;
        }
    }
    (void)closedir(folder);
    return held;
}

LockVerdict LockFiles::refusal()
{
    remove_created();
    if (stale_file_ != nullptr)
        return LockVerdict::StaleFileStays;
    return holder_ > 0 ? LockVerdict::HeldByProcess : LockVerdict::HeldUnnamed;
}

LockVerdict LockFiles::claim()
{
    holder_ = 0;
    stale_file_ = nullptr;
    for (std::size_t i = 0; i < own_count_; ++i) {
        // Tried again twice after a look at the file there: a stale file removed, or one let
        // go between our create and our look.
        Created created = Created::Exists;
        for (int attempt = 0; created == Created::Exists && attempt < 3; ++attempt) {
            if (attempt > 0 && judge_held(own_[i].path))
                return refusal();
            created = create(own_[i]);
        }
        // A folder we cannot write in may still hold another's file under another name.
        if (created == Created::Exists)
            return refusal();
    }
    return others_hold() ? refusal() : LockVerdict::Ours;
}

void LockFiles::remove_created()
{
    for (std::size_t i = 0; i < own_count_; ++i) {
        OwnFile& file = own_[i];
        if (!file.created.load())
            continue;
        struct stat now; // filled by stat
        if (stat(file.path.data(), &now) == 0 && now.st_dev == file.device
            && now.st_ino == file.inode && now.st_ctim.tv_sec == file.changed.tv_sec
            && now.st_ctim.tv_nsec == file.changed.tv_nsec)
            (void)unlink(file.path.data());
        file.created.store(false);
    }
}

void LockFiles::remove()
{
    remove_created();
    own_count_ = 0;
}

pid_t read_lock_pid(std::string_view text)
{
    while (!text.empty()
        && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'
            || text.front() == '\r'))
        text.remove_prefix(1);
    std::uint32_t value = 0;
    for (; !text.empty() && text.front() >= '0' && text.front() <= '9'; text.remove_prefix(1)) {
        if (value > INT_MAX / 10)
            return 0; // the next digit takes it past INT_MAX
        value = value * 10 + static_cast<std::uint32_t>(text.front() - '0');
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<pid_t>(value);
}
