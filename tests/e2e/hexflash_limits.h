// SPDX-License-Identifier: MIT
// hexflash's deadlines and delays in the tests, made from its own time limits: a limit changed
// in its time_limits.h moves every wait and delay of the tests that depends on it.
#pragma once

#include "child.h"
#include "hexflash/time_limits.h"

#include <chrono>
#include <string>

namespace e2e {

// The longest an upload may rightly take: the port's take, the reset and the purge, then a
// step that a target held up for less than the limit and one that waits out the whole limit.
inline constexpr auto hexflash_longest_run = std::chrono::milliseconds(port_take_wait_ms)
    + std::chrono::seconds(reset_pause.tv_sec) + std::chrono::seconds(purge_silence_seconds)
    + 2 * std::chrono::seconds(target_reply_timeout_seconds);
inline constexpr auto hexflash_deadline = hexflash_longest_run + hang_margin;

// sim_target's --timeout: it outlives every run's deadline, ending by itself only when a test
// left it behind.
inline std::string target_lifetime()
{
    auto const lifetime = std::chrono::ceil<std::chrono::seconds>(hexflash_deadline + hang_margin);
    return std::to_string(lifetime.count());
}

// sim_target's --xon-after for an XON that comes `tenths` tenths of the reply limit after the
// XOFF: within the limit, so the upload goes on wherever the limit is set.
inline std::string xon_after_tenths(unsigned int tenths)
{
    return std::to_string(target_reply_timeout_seconds * 100 * tenths);
}

} // namespace e2e
