// SPDX-License-Identifier: MIT
// tempquery: asks the temperature controller for its report and prints it, asking once more
// when a temperature column reads 85.00. A failed query shows only as the ERROR line, status
// 0; only running out of memory, or a closed standard descriptor that cannot be filled,
// ends it with status 1.
#include "controller_device.h"
#include "controller_line.h"
#include "line_session.h"
#include "pause.h"
#include "reply_collector.h"
#include "standard_streams.h"
#include "string_list.h"
#include "temperature_check.h"
#include "time_limits.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// SIGINT, SIGTERM, SIGHUP: the process ends as these signals end it, only with the line
// handed back, and without waiting at the port's last close for output that a held line
// would not take.
void end_on_signal(int signal_number)
{
    release_line(false);
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
    (void)raise(signal_number); // delivered as the handler returns
}

} // namespace

int main(int argc, char** argv)
{
    // Else the device could take a standard descriptor, and stty's messages or ours go to it.
    if (ensure_standard_descriptors() != 0)
        return 1;
    // Answered before anything touches the device; any other arguments are ignored.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: tempquery\nPrints the temperature report of the controller on %s;\n"
                    "its last line reads ERROR when incomplete. Exit status: 0; 1 when memory\n"
                    "or /dev/null fails.\n",
            controller_device);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tempquery " BOARDTOOLS_VERSION);
        return 0;
    }
    install_line_signals(end_on_signal);
    choose_lock_folder(LINE_LOCK_FOLDER);
    // Another caller's exchange is under way: ours would split its reply, and it ours.
    if (take_controller_line() != 0) {
        std::fputs("\nERROR\n", stdout); // as a controller that does not answer
        return 0;
    }
    // The command is fixed at build time, the device quoted; running stty is the job here.
    // Its result is ignored: the query goes on with the line as it is.
    int const stty_status = std::system(stty_command.data()); // NOLINT(cert-env33-c)
    (void)stty_status;
    ensure_canonical_input(); // stty leaves the input mode as another program may have left it
    pause_for(settle_pause);

    std::uint32_t count = 0;
    char** reply = collect_reply(&count);
    if (requires_requery(reply, count)) {
        free_null_terminated_string_array(reply);
        reply = collect_reply(&count); // the second reply is printed unchecked
    }
    release_line(true);
    for (std::uint32_t i = 0; i < count; ++i)
        std::printf("%s", reply[i]);
    free_null_terminated_string_array(reply);
    return 0;
}
