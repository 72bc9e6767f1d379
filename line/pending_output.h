// SPDX-License-Identifier: MIT
// What a port still holds for its line when a program gives up on it.
#pragma once

// Lets what the port still holds for the line leave, as long as those bytes need at the
// line's speed with a margin (wait), or not at all, then discards what is still there: what
// a line held by XOFF keeps, which the port's last close would otherwise wait for up to the
// driver's closing time, 30 s by default. Nothing pending (a pseudo-terminal always reads
// so), nothing discarded. Async-signal-safe; prints nothing.
void settle_pending_output(int fd, bool wait);
