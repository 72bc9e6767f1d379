// SPDX-License-Identifier: MIT
// The controller's line settings, set by "stty -F '<device>' -echo 9600" through the shell.
#pragma once

// Runs the command through /bin/sh in a process group of its own and waits for it. Unlike
// system(), ignores no signal meanwhile: SIGINT, SIGTERM and SIGHUP end tempquery as they do
// elsewhere, and its handler stops the child (stop_stty). Returns the child's wait status,
// or -1 when it could not be started. Prints nothing.
int run_stty();

// Kills the child's process group and reaps it, if it runs: no stty changes the line after
// tempquery has let it go. Async-signal-safe; for a handler that ends the process, as it
// leaves errno changed.
void stop_stty();
