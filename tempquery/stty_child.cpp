// SPDX-License-Identifier: MIT
// The stty child: the command text, and its run that a signal can end.
#include "stty_child.h"

#include "controller_device.h"
#include "end_signals.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::string_view stty_prefix = "stty -F '";
constexpr std::string_view stty_suffix = "' -echo 9600";
constexpr std::string_view escaped_quote = "'\\''"; // close the quotes, a quoted ', reopen

constexpr std::size_t count_quotes(std::string_view text)
{
    std::size_t quotes = 0;
    for (char const c : text)
        quotes += c == '\'' ? 1 : 0;
    return quotes;
}

constexpr std::string_view device { controller_device };
constexpr std::size_t stty_length = stty_prefix.size() + device.size()
    + count_quotes(device) * (escaped_quote.size() - 1) + stty_suffix.size();

// "stty -F '<device>' -echo 9600", the device single-quoted for the shell: whatever path a
// build chooses stays one argument.
constexpr std::array<char, stty_length + 1> make_stty_command()
{
    std::array<char, stty_length + 1> text {};
    std::size_t end = 0;
    auto const append = [&](std::string_view part) {
        for (char const c : part)
            text[end++] = c;
    };
    append(stty_prefix);
    for (char const c : device) {
        if (c == '\'')
            append(escaped_quote);
        else
            text[end++] = c;
    }
    append(stty_suffix);
    text[end] = '\0';
    return text;
}

constexpr std::array<char, stty_length + 1> stty_command = make_stty_command();

// The running child's process number (its group's too), else 0; shared with the handler.
std::atomic<pid_t> stty_pid { 0 };
static_assert(decltype(stty_pid)::is_always_lock_free);

} // namespace

int run_stty()
{
    // The child's number is noted before any signal can ask for it.
    sigset_t const before = hold_end_signals();
    pid_t const child = fork();
    if (child == 0) {
        (void)setpgid(0, 0);
        reset_end_signals();
        let_in_end_signals(before);
        // The command is fixed at build time, the device quoted; running stty is the job here.
        (void)execl("/bin/sh", "sh", "-c", stty_command.data(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child > 0) {
        (void)setpgid(child, child); // no matter which of the two runs first
        stty_pid.store(child);
    }
    let_in_end_signals(before);
    if (child < 0)
        return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    stty_pid.store(0);
    return status;
}

void stop_stty()
{
    pid_t const child = stty_pid.exchange(0);
    if (child <= 0)
        return;
    (void)kill(-child, SIGKILL);
    (void)waitpid(child, nullptr, 0);
}
