// SPDX-License-Identifier: MIT
// A pseudo-terminal whose slave the test holds, as the emulator holds a board's UART, with
// its master to hand to a peer that serves on an inherited master (--master-fd).
#pragma once

#include "pty_line.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace e2e {

class HeldPty {
public:
    HeldPty()
    {
        master_ = open_master();
        if (master_ >= 0)
            slave_path_ = slave_path_of(master_);
        if (!slave_path_.empty())
            slave_ = open_slave(slave_path_);
    }
    ~HeldPty()
    {
        if (slave_ >= 0)
            (void)close(slave_);
        if (master_ >= 0)
            (void)close(master_);
    }
    HeldPty(HeldPty const&) = delete;
    HeldPty& operator=(HeldPty const&) = delete;

    bool ready() const { return slave_ >= 0; }
    std::string const& slave_path() const { return slave_path_; }
    // A copy of the master above 3, so that the child's dup2 to 3 clears close-on-exec; the
    // caller closes it once the peer has started.
    int master_for_child() const { return fcntl(master_, F_DUPFD_CLOEXEC, 10); }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

} // namespace e2e
