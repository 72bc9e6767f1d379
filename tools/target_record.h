// SPDX-License-Identifier: MIT
// What the target writes down, each in the file its option names, as it happens.
//
// The record (--record) holds one line per event:
//   initial <settings>        the line settings the target starts the port with
//   reset <settings>          the settings seen when the reset byte arrived
//   junk <n>                  a junk line was sent
//   connect <settings>        the settings seen when the connect byte arrived
//   length XX XX XX XX        the four length bytes
//   page <n> <512 hex digits> a page as received (once per transmission)
//   reply <stage> <text>      a reply sent, escaped as escape_bytes does (pty_line.h)
//   silent <stage>            no reply sent, by script
//   rewritten|renamed <stage> a file was changed at that stage, by script
//   hangup <stage>            the target hung up, by script
//   hangup page:<n>+<k>       the target hung up within page n, having received k of its bytes
//   xoff page:<n>             XOFF (0x13) sent within page n, by script
//   xon                       XON (0x11) sent, the set time after an XOFF
//   unexpected XX             a byte that did not fit the protocol at that point
//   end <reason> received=<n> the last line: closed (the uploader closed the port), hangup,
//                             signal, timeout or error; n counts every byte received
// <settings> are as describe_settings writes them (pty_line.h).
// The data file (--data) receives the bytes of every page the target answered "POK".
// The times file (--times) gets "<stage> <seconds>" on the steady clock as each reply goes out,
// for benchmarks.
#pragma once

#include "target_options.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TargetRecord {
public:
    // Opens the files the script names. False after printing which one failed.
    bool open(Script const& script);
    void close();

    // Adds a line to the record, if there is one.
    void line(std::string const& text);
    void unexpected(std::uint8_t byte);
    // Keeps the bytes of a page the target accepted.
    void accepted(std::vector<std::uint8_t> const& page);
    // Notes the time as the reply at stage goes out.
    void reply_time(std::string const& stage);

private:
    std::FILE* record_ = nullptr;
    std::FILE* data_ = nullptr;
    std::FILE* times_ = nullptr;
};
