// SPDX-License-Identifier: MIT
// The signals that end a serial program early: SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <csignal>

// Installs handler for signal_number (SIG_DFL and SIG_IGN too): flags 0, so no SA_RESTART,
// and an empty mask. Async-signal-safe.
void set_signal_action(int signal_number, void (*handler)(int));

// Installs on_end for the three, as set_signal_action does. on_end must be
// async-signal-safe and release the line.
void install_end_signals(void (*on_end)(int));

// Puts back the default action of the three: for a child before it runs another program,
// which must not run our handler on a copy of our line.
void reset_end_signals();

// Holds the three back: they stay pending until let in. Returns the mask from before. Holds
// none before install_end_signals, when no handler of ours could run anyway.
sigset_t hold_end_signals();

// Puts back the mask hold_end_signals returned: what is pending is delivered now.
void let_in_end_signals(sigset_t const& before);
