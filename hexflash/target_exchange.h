// SPDX-License-Identifier: MIT
// The upload protocol with the target once the port is open: the reset byte, then connect,
// length, pages and verdict, each step a reply line within its limit (time_limits.h). Writes
// are bounded too: a line that the target holds with XOFF as long ends the step as a silent
// target does.
#pragma once

#include <csignal>
#include <cstdint>

// The write limits use the time limit's alarm (time_limit.h).

// Every step takes the port's descriptor, prints its info: lines on standard output and
// returns 0, or returns -1 after printing its error lines (a failing call's reason, then at
// most one line of its own). None closes anything or ends the program.

// Sends the reset byte 0x00; a failed write is reported and passed over, as the target's
// next reply decides. -1 only when the line stayed held.
int reset_target(int fd);

// Sends 0x05 and awaits RDY: "info: Connecting to target", then "info: Connected".
int connect_to_target(int fd);

// Sends the padded length, page_count pages of 256 bytes, as four little-endian bytes and
// awaits SOK ("info: Program size accepted"); SNOK or another reply fails.
int send_program_length(int fd, std::uint32_t page_count);

// Sends page_count pages, each asked of the image (next_image_page, image_file.h) as it
// starts ("info: Sending page n of m") and awaited with POK; a PNOK sends the same page again
// ("info: Error detected while sending page n", "info: Resending page n"), five times per
// upload at most.
int send_pages(int fd, std::uint32_t page_count);

// Awaits the verdict: 0 on RUN; CHK or another reply fails. The caller holds the termination
// signals back; they come in only while the reply is awaited, with waiting_mask.
int await_verdict(int fd, sigset_t const& waiting_mask);
