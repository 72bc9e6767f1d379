// SPDX-License-Identifier: MIT
// The clock the line's waits are measured on: never set back, unlike the time of day.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;

// In 64 bits: a 32-bit board's long holds no more than 2.1 s of nanoseconds.
inline std::int64_t monotonic_ns()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t { now.tv_sec } * 1'000'000'000 + now.tv_nsec;
}

inline std::int64_t monotonic_ms()
{
    return monotonic_ns() / nanoseconds_per_millisecond;
}
