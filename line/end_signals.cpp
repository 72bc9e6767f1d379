// SPDX-License-Identifier: MIT
// Installing, holding and letting in the signals that end a serial program.
#include "end_signals.h"

namespace {

constexpr int end_signals[] = { SIGINT, SIGTERM, SIGHUP };
// The three as a set, made as they are installed.
sigset_t end_signal_set;

} // namespace

void set_signal_action(int signal_number, void (*handler)(int))
{
    struct sigaction action; // the fields sigaction reads are set below
    action.sa_handler = handler;
    action.sa_flags = 0;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
}

void install_end_signals(void (*on_end)(int))
{
    (void)sigemptyset(&end_signal_set);
    for (int const signal_number : end_signals) {
        set_signal_action(signal_number, on_end);
        (void)sigaddset(&end_signal_set, signal_number);
    }
}

void reset_end_signals()
{
    install_end_signals(SIG_DFL);
}

sigset_t hold_end_signals()
{
    sigset_t before; // filled by sigprocmask
    (void)sigprocmask(SIG_BLOCK, &end_signal_set, &before);
    return before;
}

void let_in_end_signals(sigset_t const& before)
{
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}
