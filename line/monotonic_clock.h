// SPDX-License-Identifier: MIT
// The clock the line's waits are measured on: never set back, unlike the time of day.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds on the monotonic clock, modulo 2^32. A wait compares only differences
// (ms_until), which stay exact for spans up to 24 days: 32-bit arithmetic that a 32-bit CPU
// does inline, where 64 bits would call libgcc or take many instructions.
inline std::uint32_t monotonic_ms()
{
    timespec now; // filled by clock_gettime
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000U
        + static_cast<std::uint32_t>(now.tv_nsec / 1'000'000);
}

// Milliseconds from now until deadline, a monotonic_ms value; 0 or less once it has passed.
inline std::int32_t ms_until(std::uint32_t deadline)
{
    return static_cast<std::int32_t>(deadline - monotonic_ms());
}
