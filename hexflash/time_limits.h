// SPDX-License-Identifier: MIT
// hexflash's time limits and fixed pauses, each named once.
#pragma once

#include <ctime>

// The target's reply to each step, the verdict included.
inline constexpr unsigned int target_reply_timeout_seconds = 10;
// A line that the target holds with XOFF ends the step as a silent target does, so no sooner.
inline constexpr unsigned int target_write_timeout_seconds = target_reply_timeout_seconds;
// Another caller's try holds its lock files only for a moment.
inline constexpr unsigned int port_take_wait_ms = 1000;
// The purge before the connect byte ends once the line has been silent this long.
inline constexpr unsigned int purge_silence_seconds = 1;
// The target's reset, after the reset byte.
inline constexpr timespec reset_pause { 1, 0 };
// After each page byte.
inline constexpr timespec byte_pause { 0, 10'000 };
