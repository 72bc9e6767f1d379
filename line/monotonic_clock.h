// SPDX-License-Identifier: MIT
// The clock the line's waits are measured on: never set back, unlike the time of day.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;

// Milliseconds in 64 bits, as a 32-bit board's long would wrap after 24 days of uptime. Exact
// without dividing 64 bits, which a 32-bit CPU leaves to libgcc: only the nanoseconds of the
// second, a long, are divided.
inline std::int64_t monotonic_ms()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    long const milliseconds = now.tv_nsec / 1'000'000; // of the second
    return std::int64_t { now.tv_sec } * 1000 + milliseconds;
}
