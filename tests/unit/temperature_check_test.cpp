// SPDX-License-Identifier: MIT
// The temperature check as pure logic, on replies built as collect_reply returns them.
#include "temperature_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A complete reply whose header and value lines are the given ones, as the controller ends
// each line.
bool check(char const* header, char const* values)
{
    // The closing null pointer is an element too, so size() is 9 and the count passed on is 8. The
    // header then sits at index 5, which is count - 3, and the values at index 7, which is count -
    // 1.
    std::vector<char const*> const reply { "Port 1: up\r\n", "Port 2: up\r\n", "Port 3: up\r\n",
        "Port 4: up\r\n", "Readings\r\n", header, "--\r\n", values, nullptr };
    return requires_requery(reply.data(), static_cast<std::uint32_t>(reply.size() - 1));
}

TEST(TemperatureCheck, RequeriesWhenATemperatureColumnReads85)
{
    struct Case {
        char const* name;
        char const* header;
        char const* values;
        bool requery;
    };
    // The rows fix an open range: 84.99 and 85.01 are outside it, 84.995 and 85.005 inside. A
    // column counts by the first letter of its header word, in either case, so "temp" does and
    // "xT" does not. When the numbers of header words and values differ, or there are only two
    // columns, the answer is false even with 85.00 present.
    constexpr Case cases[] = {
        { "85.00 in the middle", "T1 T2 T3\n", "23.50 85.00 24.00\n", true },
        { "85.00 in the last column", "T1 T2 T3\n", "23.50 24.00 85.00\n", true },
        { "no reading near 85", "T1 T2 T3\n", "23.50 24.00 24.50\n", false },
        { "lower bound excluded", "T1 T2 T3\n", "23.50 84.99 24.00\n", false },
        { "upper bound excluded", "T1 T2 T3\n", "23.50 85.01 24.00\n", false },
        { "85", "T1 T2 T3\n", "85 24.00 24.00\n", true },
        { "85.0", "T1 T2 T3\n", "24.00 24.00 85.0\n", true },
        { "84.995", "T1 T2 T3\n", "24.00 84.995 24.00\n", true },
        { "85.005", "T1 T2 T3\n", "24.00 85.005 24.00\n", true },
        { "trailing unit", "T1 T2 T3\n", "24.00 85.00C 24.00\n", true },
        { "no number", "T1 T2 T3\n", "24.00 C85.00 24.00\n", false },
        { "lower-case header", "temp hum fan\n", "85.00 40 1200\n", true },
        { "T elsewhere in the header", "xT Port hum\n", "85.00 85.00 85.00\n", false },
        { "85.00 outside temperature columns", "Fan T1 T2\n", "85.00 24.00 24.00\n", false },
        { "more values than headers", "T1 T2 T3\n", "85.00 85.00 85.00 85.00\n", false },
        { "fewer values than headers", "T1 T2 T3\n", "85.00 85.00\n", false },
        { "two-word header", "T1 T2\n", "85.00 85.00\n", false },
        { "separators of every kind", "\tT1  T2\tT3\r\n", " 23.50\t\t85.00 24.00\r\n", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.header, c.values), c.requery);
    }
}

TEST(TemperatureCheck, ReadsTheThirdAndTheLastLineFromTheEnd)
{
    // Header and value lines sit at count - 3 and count - 1, whatever came before them.
    char const* const values_in_middle[]
        = { "T1 T2 T3\n", "85.00 85.00 85.00\n", "23.50 24.00 24.50\n", nullptr };
    EXPECT_FALSE(requires_requery(values_in_middle, 3));
    char const* const header_in_middle[]
        = { "Fan Hum Load\n", "T1 T2 T3\n", "85.00 85.00 85.00\n", nullptr };
    EXPECT_FALSE(requires_requery(header_in_middle, 3));
    char const* const after_other_lines[] = { "T1 T2 T3\n", "85.00 85.00 85.00\n", "T1 T2 T3\n",
        "--\n", "23.50 85.00 24.00\n", nullptr };
    EXPECT_TRUE(requires_requery(after_other_lines, 5));
}

TEST(TemperatureCheck, LeavesShortAndIncompleteRepliesAlone)
{
    char const* const error_only[] = { "\nERROR\n", nullptr };
    // One or two lines are too few for count - 3 to name a line.
    EXPECT_FALSE(requires_requery(error_only, 1));
    char const* const one_line[] = { "T1 T2 T3 85.00\n", "\nERROR\n", nullptr };
    EXPECT_FALSE(requires_requery(one_line, 2));
    char const* const incomplete[]
        = { "Port 1: up\n", "T1 T2 T3\n", "85.00 85.00 85.00\n", "\nERROR\n", nullptr };
    EXPECT_FALSE(requires_requery(incomplete, 4)); // the value line is the error line
}

} // namespace
