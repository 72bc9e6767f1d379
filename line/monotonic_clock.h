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

// Exact without dividing 64 bits, which a 32-bit CPU leaves to libgcc: only the nanoseconds
// of the second, a long, are divided.
inline std::int64_t monotonic_ms()
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    long const milliseconds = now.tv_nsec / 1'000'000; // of the second
    return std::int64_t { now.tv_sec } * 1000 + milliseconds;
}
