// SPDX-License-Identifier: MIT
// The table of hostile values, hostile_values.txt beside this file, that the browser test and
// the emulated board's page cases both read.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace test_data {

struct HostileValue {
    std::string name;
    std::string value;
};

// Undoes the table's escapes: \\ \t \n \r and \xHH.
inline std::string unescape_value(std::string const& text)
{
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            value += text[i];
            continue;
        }
        char const kind = text[++i];
        if (kind == 'x' && i + 2 < text.size()) {
            value += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            value += kind == 't' ? '\t' : kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind;
        }
    }
    return value;
}

// The rows of the table at path, in order; none when it cannot be read.
inline std::vector<HostileValue> read_hostile_values(std::string const& path)
{
    std::vector<HostileValue> rows;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::size_t const tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        rows.push_back({ line.substr(0, tab), unescape_value(line.substr(tab + 1)) });
    }
    return rows;
}

} // namespace test_data
