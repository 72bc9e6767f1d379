// SPDX-License-Identifier: MIT
// The alarm that bounds the serial programs' blocking calls.
#include "time_limit.h"

#include "end_signals.h"

#include <unistd.h>

volatile std::sig_atomic_t alarm_expired = 0;

namespace {

void on_alarm(int /*signal_number*/)
{
    alarm_expired = 1;
    (void)alarm(1);
}

} // namespace

void install_time_limit()
{
    set_signal_action(SIGALRM, on_alarm);
}

void arm_time_limit(unsigned int seconds)
{
    alarm_expired = 0;
    (void)alarm(seconds);
}

int cancel_time_limit()
{
    (void)alarm(0);
    return alarm_expired;
}
