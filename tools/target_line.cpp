// SPDX-License-Identifier: MIT
// The target's pseudo-terminal, its publication, and the uploader's opens and closes of it.
#include "target_line.h"

#include "pty_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Far longer than the uploader takes to close and reopen the port after the reset byte.
constexpr auto client_grace = std::chrono::seconds(2);

} // namespace

bool TargetLine::open(Script const& script, std::string& initial)
{
    struct stat input { };
    watch_driver_
        = fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
    if (script.master_fd >= 0) {
        // The emulator holds the slave and owns the line: its settings are only read.
        master_ = script.master_fd;
        termios t {};
        if (slave_path_of(master_).empty() || tcgetattr(master_, &t) != 0) {
            std::fprintf(
                stderr, "sim_target: descriptor %d is no pseudo-terminal master\n", master_);
            return false;
        }
        initial = describe_settings(t);
        return true;
    }
    master_ = open_master();
    if (master_ < 0) {
        std::perror("sim_target: pseudo-terminal");
        return false;
    }
    slave_path_ = slave_path_of(master_);
    if (slave_path_.empty()) {
        std::perror("sim_target: ptsname");
        return false;
    }
    // Our own slave descriptor keeps the line up while the uploader closes and reopens it.
    slave_ = open_slave(slave_path_);
    if (slave_ < 0) {
        std::perror("sim_target: open slave");
        return false;
    }
    // Start from settings the uploader must change, so the record shows what it set itself
    // (a pseudo-terminal keeps eight bits, no parity and the receiver on by itself).
    termios t {};
    if (tcgetattr(slave_, &t) == 0) {
        (void)cfsetispeed(&t, B9600);
        (void)cfsetospeed(&t, B9600);
        t.c_cflag &= ~tcflag_t { CSIZE | CLOCAL };
        t.c_cflag |= tcflag_t { CS7 | PARENB | CSTOPB | CRTSCTS };
        t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        t.c_oflag |= tcflag_t { OPOST | ONLCR };
        (void)tcsetattr(slave_, TCSANOW, &t);
        (void)tcgetattr(slave_, &t);
        initial = describe_settings(t);
    }
    // Started after our own open, so every event is the uploader's.
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ >= 0 && inotify_add_watch(watch_, slave_path_.c_str(), IN_OPEN | IN_CLOSE) < 0)
        stop_watching();
    return true;
}

bool TargetLine::publish(Script const& script)
{
    if (script.path_file != nullptr) {
        std::FILE* f = std::fopen(script.path_file, "w");
        if (f == nullptr || std::fprintf(f, "%s\n", slave_path_.c_str()) < 0
            || std::fclose(f) != 0) {
            std::perror("sim_target: path file");
            return false;
        }
    }
    if (script.link_path != nullptr) {
        // Only an earlier link is ours to replace; anything else there is someone's file.
        struct stat info { };
        if (lstat(script.link_path, &info) == 0 && !S_ISLNK(info.st_mode)) {
            std::fprintf(
                stderr, "sim_target: %s exists and is not a symbolic link\n", script.link_path);
            return false;
        }
        if (aim_link(script.link_path, slave_path_) != 0) {
            std::perror("sim_target: link");
            return false;
        }
        link_path_ = script.link_path;
    }
    std::printf("%s\n", slave_path_.c_str());
    std::fflush(stdout);
    return true;
}

void TargetLine::close()
{
    stop_watching();
    if (slave_ >= 0)
        (void)::close(slave_);
    if (master_ >= 0)
        (void)::close(master_);
    slave_ = master_ = -1;
    if (link_path_ != nullptr)
        remove_link(link_path_, slave_path_);
    link_path_ = nullptr;
}

std::optional<std::string> TargetLine::settings() const
{
    // A pty master reads the settings of its slave.
    termios t {};
    if (tcgetattr(slave_ >= 0 ? slave_ : master_, &t) != 0)
        return std::nullopt;
    return describe_settings(t);
}

void TargetLine::release_slave()
{
    if (slave_ < 0)
        return;
    stop_watching();
    (void)::close(slave_);
    slave_ = -1;
}

std::optional<TargetLine::Clock::time_point> TargetLine::uploader_gone_at() const
{
    if (!clients_gone_since_)
        return std::nullopt;
    return *clients_gone_since_ + client_grace;
}

int TargetLine::driver_input() const
{
    return watch_driver_ ? STDIN_FILENO : -1;
}

// Counts the uploader's opens and closes of the slave; the count falling to none starts the
// grace period, a new open ends it.
void TargetLine::note_slave_events()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t const count = read(watch_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < count;) {
        inotify_event event {};
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_OPEN) != 0)
            ++clients_;
        if ((event.mask & IN_CLOSE) != 0 && clients_ > 0)
            --clients_;
        if (clients_ > 0)
            clients_gone_since_.reset();
        else if (!clients_gone_since_ && (event.mask & IN_CLOSE) != 0)
            clients_gone_since_ = Clock::now();
    }
}

// The driver closing our standard input while no uploader has the port means none will come.
void TargetLine::note_driver_input()
{
    char buffer[256];
    ssize_t const count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0 || (count < 0 && (errno == EINTR || errno == EAGAIN)))
        return;
    watch_driver_ = false;
    if (clients_ == 0)
        clients_gone_since_ = Clock::now() - client_grace;
}

void TargetLine::stop_watching()
{
    if (watch_ >= 0)
        (void)::close(watch_);
    watch_ = -1;
    clients_gone_since_.reset();
    watch_driver_ = false;
}
