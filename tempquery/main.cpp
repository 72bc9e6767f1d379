// SPDX-License-Identifier: MIT
// tempquery: asks the temperature controller for its report and prints it, asking once more
// when a temperature column reads 85.00. A failed query shows only as the ERROR line, status
// 0; only running out of memory, or a closed standard descriptor that cannot be filled,
// ends it with status 1.
#include "controller_device.h"
#include "controller_line.h"
#include "end_signals.h"
#include "pause.h"
#include "reply_collector.h"
#include "standard_streams.h"
#include "string_list.h"
#include "stty_child.h"
#include "temperature_check.h"
#include "text_prefix.h"
#include "time_limit.h"
#include "time_limits.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

// SIGINT, SIGTERM, SIGHUP: the process ends as these signals end it, only with the line
// handed back, and without waiting at the port's last close for output that a held line
// would not take.
void end_on_signal(int signal_number)
{
    stop_stty();
    release_controller_line(false);
    set_signal_action(signal_number, SIG_DFL);
    (void)kill(getpid(), signal_number); // delivered as the handler returns
}

} // namespace

int main(int argc, char** argv)
{
    // Else the device could take a standard descriptor, and stty's messages or ours go to it.
    if (ensure_standard_descriptors() != 0)
        return 1;
    // Answered before anything touches the device; any other arguments are ignored.
    if (argc == 2 && same_text(argv[1], "--help")) {
        std::fputs("usage: tempquery\nPrints the temperature report of the controller on ", stdout);
        std::fputs(controller_device, stdout);
        std::fputs(";\nits last line reads ERROR when incomplete. Exit status: 0; 1 when memory\n"
                   "or /dev/null fails.\n",
            stdout);
        return 0;
    }
    if (argc == 2 && same_text(argv[1], "--version")) {
        std::fputs("tempquery " BOARDTOOLS_VERSION "\n", stdout);
        return 0;
    }
    install_time_limit();
    install_end_signals(end_on_signal);
    // Another caller's exchange is under way: ours would split its reply, and it ours.
    if (take_controller_line(LINE_LOCK_FOLDER, LINE_DEVICE_FOLDER) != 0) {
        std::fputs("\nERROR\n", stdout); // as a controller that does not answer
        return 0;
    }
    // Its result is ignored: the query goes on with the line as it is.
    (void)run_stty();
    ensure_canonical_input(); // stty leaves the input mode as another program may have left it
    pause_for(settle_pause);

    std::uint32_t count = 0;
    char** reply = collect_reply(&count);
    if (requires_requery(reply, count)) {
        free_null_terminated_string_array(reply);
        reply = collect_reply(&count); // the second reply is printed unchecked
    }
    release_controller_line(true);
    for (std::uint32_t i = 0; i < count; ++i)
        std::fputs(reply[i], stdout);
    free_null_terminated_string_array(reply);
    return 0;
}
