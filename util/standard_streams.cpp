// SPDX-License-Identifier: MIT
// Fills closed standard descriptors with /dev/null.
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

int ensure_standard_descriptors(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // Those below are open by now, and open takes the lowest free number: this one.
        if (open("/dev/null", O_RDWR | O_NOCTTY) != fd)
            return -1;
    }
    return 0;
}
