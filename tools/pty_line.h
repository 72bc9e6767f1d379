// SPDX-License-Identifier: MIT
// What both simulated peers do with their line: a pseudo-terminal of their own or an inherited
// master, the link a program finds it by, and the bytes and settings as their records show them.
#pragma once

#include <string>
#include <string_view>
#include <termios.h>

// Opens a new pseudo-terminal master, granted and unlocked. Its descriptor, or -1 with errno
// set; silent.
int open_master();

// The path of the slave of master_fd, or "" with errno set when master_fd is no pseudo-terminal
// master. Silent.
std::string slave_path_of(int master_fd);

// Opens the slave at path without making it our controlling terminal. The descriptor, or -1
// with errno set; silent.
int open_slave(std::string const& path);

// Points the symbolic link `link` at target in one step, replacing whatever link was there.
// 0, or -1 with errno set; silent.
int aim_link(char const* link, std::string const& target);

// Removes `link` if it still points at target: another peer may have taken it over since.
void remove_link(char const* link, std::string const& target);

// Writes all of bytes to fd, again after an interrupted write. True, or false when a write
// failed or took nothing; silent.
bool write_all(int fd, std::string_view bytes);

// Line settings as the target's record shows them: "speed=<baud> csize=cs<5..8> parenb=0|1
// cstopb=0|1 crtscts=0|1 cread=0|1 clocal=0|1 lflag=<names joined by |, or 0> opost=0|1
// onlcr=0|1 iflag=0x<hex>".
std::string describe_settings(termios const& t);

// Bytes as both records show them: \r \n \t \\ \" as in C, \xhh (lower case) for every other
// byte below 0x20 or from 0x7f up, the rest as they are.
std::string escape_bytes(std::string_view bytes);

// Text given on the command line as bytes: \n \r \t, \xH or \xHH, and a backslash before any
// other character stands for that character, so what escape_bytes writes reads back the same.
std::string unescape_bytes(char const* text);
