// SPDX-License-Identifier: MIT
// tempquery's time limits and fixed pauses, each named once.
#pragma once

#include <cstdint>
#include <ctime>

// The command's write, and the reply after it.
inline constexpr unsigned int controller_timeout_seconds = 10;
// A caller of a status page waits no longer for its turn than for a silent controller.
inline constexpr unsigned int turn_wait_ms = controller_timeout_seconds * 1000;
// What the line received before the command is discarded until the line is quiet this long,
// at most the longest.
inline constexpr std::int32_t quiet_ms = 20;
inline constexpr std::int32_t longest_discard_ms = 200;
// After stty, before the command.
inline constexpr timespec settle_pause { 0, 1'000'000 };
// Between the command's write and the reply's read.
inline constexpr timespec command_pause { 0, 1'000'000 };
// After a read that yields no line (end of file, hang-up, error): the device has nothing
// now, so wait instead of spinning until the time limit.
inline constexpr timespec idle_pause { 0, 5'000'000 };
