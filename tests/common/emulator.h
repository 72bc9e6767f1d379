// SPDX-License-Identifier: MIT
// How the tests that run built programs start them: in a cross build through the emulator,
// since a container has no binfmt handler that would run them by themselves.
#pragma once

#include <vector>

// The emulator's command words, null-terminated; the build defines TEST_EMULATOR as a list
// of string literals each followed by a comma, empty in a native build.
inline constexpr char const* emulator_words[] = { TEST_EMULATOR nullptr };

// Why a test that hands a program to the shell (flock and the like) skips in a cross build.
inline constexpr char shell_under_emulator[]
    = "the shell and flock run natively, a cross build's programs only through the emulator";

// argv with the emulator's command words, if any, in front.
template <typename Word> std::vector<Word> through_emulator(std::vector<Word> const& argv)
{
    std::vector<Word> command;
    for (char const* const* word = emulator_words; *word != nullptr; ++word)
        command.emplace_back(*word);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}
