// SPDX-License-Identifier: MIT
// The string and list layer through its C interface, on real malloc'd strings.
#include "string_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// A plain array without a NUL at its end, so its length of 4 has to be passed along with it.
constexpr char separators[] = { ' ', '\t', '\r', '\n' };

// Takes the array over: its strings, in order, checked against count and the NULL end.
std::vector<std::string> take(char** array, std::uint32_t count)
{
    std::vector<std::string> strings;
    for (std::uint32_t i = 0; i < count; ++i)
        strings.emplace_back(array[i]);
    EXPECT_EQ(array[count], nullptr);
    free_null_terminated_string_array(array);
    return strings;
}

// For a single malloc'd string, which must not be NULL: it is copied first and then freed.
std::string take(char* text)
{
    std::string const result = text;
    std::free(text);
    return result;
}

using Words = std::vector<std::string>;

Words split(char const* text, char const* set, int set_count)
{
    // 99 is a count that no case expects, so it would show if the call left count unwritten.
    std::uint32_t count = 99;
    char** const words = split_on_separators(text, set, set_count, -1, 0, &count);
    return take(words, count);
}

TEST(StringList, SplitsIntoNonEmptyPiecesInOrder)
{
    struct Case {
        char const* name;
        std::string text;
        Words words;
    };
    // A run of separators counts as one gap: the blanks, tab and line ends between T1, T2 and T3
    // give three pieces and no empty ones. Text with nothing but separators gives an empty array,
    // not a NULL pointer.
    Case const cases[] = {
        { "space", "a b", { "a", "b" } },
        { "tab", "a\tb", { "a", "b" } },
        { "carriage return", "a\rb", { "a", "b" } },
        { "line feed", "a\nb", { "a", "b" } },
        { "runs of separators", "T1  \t T2\r\n\nT3", { "T1", "T2", "T3" } },
        { "separators at both ends", " \t23.50 85.00\r\n", { "23.50", "85.00" } },
        { "only separators", " \t\r\n", {} },
        { "empty string", "", {} },
        { "no separator", "85.00C", { "85.00C" } },
        { "other characters stay", "a,b;c", { "a,b;c" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.text.c_str(), separators, 4), c.words);
    }
}

TEST(StringList, SplitUsesOnlyTheCountedSeparators)
{
    // Not NUL-terminated: the character after the counted ones is no separator.
    constexpr char two[] = { ',', ';', ' ' };
    // The blank is the third character of the array but only two are counted, so "c d" stays
    // whole.
    EXPECT_EQ(split("a,b;c d", two, 2), (Words { "a", "b", "c d" }));
}

TEST(StringList, ReplacesEveryOccurrenceLeftToRightOnce)
{
    struct Case {
        char const* name;
        char const* text;
        char const* search;
        char const* replacement;
        char const* result;
    };
    // The search goes on after the text it has matched and does not look at what it has put in. In
    // "aaa" the match takes the first two characters and leaves one, hence "ba". Doubling a
    // backslash would never end if the replacement were searched again. An empty search text would
    // match everywhere, so it is treated as no match.
    constexpr Case cases[] = {
        { "every occurrence", "a\"b\"c", "\"", "\\\"", "a\\\"b\\\"c" },
        { "left to right, no overlap", "aaa", "aa", "b", "ba" },
        { "replacement holds the search text", "a\\b\\", "\\", "\\\\", "a\\\\b\\\\" },
        { "replacement makes a new match", "xab", "ab", "a", "xa" },
        { "shorter replacement", "--a--b--", "--", "-", "-a-b-" },
        { "no match", "plain", "\"", "\\\"", "plain" },
        { "empty result", "abab", "ab", "", "" },
        { "empty text", "", "a", "b", "" },
        { "empty search matches nothing", "abc", "", "x", "abc" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        char* const result = dynamic_replace(c.text, c.search, c.replacement);
        EXPECT_NE(result, c.text); // always a new string, even when nothing matched
        EXPECT_EQ(take(result), c.result);
    }
}

// The first argument tells how many strings follow. With 0 the result is still a string of its own
// to free, just an empty one.
TEST(StringList, JoinsStringsInArgumentOrder)
{
    EXPECT_EQ(take(dynamic_strcat(3, "var ", "name", " = ")), "var name = ");
    EXPECT_EQ(take(dynamic_strcat(3, "", "b", "")), "b");
    EXPECT_EQ(take(dynamic_strcat(1, "only")), "only");
    EXPECT_EQ(take(dynamic_strcat(0)), "");
}

TEST(StringList, DuplicatesIntoNewString)
{
    char const text[] = "Port 1: ok\n";
    char* const copy = safe_strdup(text);
    // The copy must have its own memory, as take() frees it and text is an array on the stack.
    EXPECT_NE(copy, text);
    EXPECT_EQ(take(copy), text);
}

TEST(StringList, HandsBackValuesInPushOrderWithCount)
{
    for (int const size : { 0, 1, 8, 9, 1000 }) { // around the first growth, and many
        SCOPED_TRACE(size);
        string_list* const list = initialize_list();
        // The list owns the strings once pushed; these pointers are kept only for comparison.
        std::vector<char*> pushed;
        for (int i = 0; i < size; ++i) {
            pushed.push_back(safe_strdup(std::to_string(i).c_str()));
            EXPECT_EQ(push_list(list, pushed.back()), 0);
        }
        std::uint32_t count = 99;
        // With 20 the values pass to the caller in a NULL-terminated array, which has to be freed
        // together with its strings.
        char** const values = destroy_list(list, 20, &count);
        ASSERT_EQ(count, static_cast<std::uint32_t>(size));
        // Pointers are compared, not text: a list that copied its strings would fail here.
        for (int i = 0; i < size; ++i)
            EXPECT_EQ(values[i], pushed[static_cast<std::size_t>(i)]); // the very strings pushed
        EXPECT_EQ(values[count], nullptr);
        free_null_terminated_string_array(values);
    }
}

// With 0 there is nothing to hand back, so the result is NULL and count is set to 0. The caller
// must not use or free the pushed string afterwards.
TEST(StringList, OtherDestroyModeFreesTheValues)
{
    string_list* const list = initialize_list();
    (void)push_list(list, safe_strdup("a"));
    std::uint32_t count = 99;
    EXPECT_EQ(destroy_list(list, 0, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(StringList, NullArgumentsReadAsEmpty)
{
    // Even for NULL text the split returns a real array with just its NULL end, so callers can
    // loop over it and free it as usual.
    EXPECT_EQ(split(nullptr, separators, 4), Words {});
    EXPECT_EQ(split("a b", nullptr, 0), Words { "a b" });
    EXPECT_EQ(take(safe_strdup(nullptr)), "");
    // A NULL among the arguments adds nothing and does not end the list: "c" is still joined.
    EXPECT_EQ(take(dynamic_strcat(3, "a", nullptr, "c")), "ac");
    EXPECT_EQ(take(dynamic_replace(nullptr, "a", "b")), "");
    // A NULL search text matches nothing, while a NULL replacement in the next line deletes what
    // was matched.
    EXPECT_EQ(take(dynamic_replace("a.b", nullptr, "x")), "a.b");
    EXPECT_EQ(take(dynamic_replace("a.b", ".", nullptr)), "ab");
    std::uint32_t count = 99;
    char** const values = destroy_list(nullptr, 20, &count);
    EXPECT_EQ(take(values, count), Words {});
    // The value is taken over even when the push fails, so the caller must not free it after a -1.
    EXPECT_EQ(push_list(nullptr, safe_strdup("freed by push_list")), -1);
    free_null_terminated_string_array(nullptr);
}

// In a death test's child: a NULL returned by safe_strdup would crash with a signal instead.
// Standard output goes to a file, fully buffered, holding the start of a report.
// Unused where the address sanitizer skips that test.
[[maybe_unused]] void copy_under_small_limit(char const* text, char const* output)
{
    // Status 2 keeps a failed setup apart from the 1 that the test expects.
    if (std::freopen(output, "w", stdout) == nullptr)
        std::exit(2);
    // This text is short enough to stay in the buffer, so it reaches the file only if the way out
    // of the program flushes it.
    std::printf("var first = \"1\";\n");
    // 16 MiB of address space against a copy of 64 MiB. Memory already mapped, the source text
    // included, stays usable; only new requests fail.
    rlimit const limit { 16u << 20, 16u << 20 }; // well below the copy asked for
    (void)setrlimit(RLIMIT_AS, &limit);
    char* const copy = safe_strdup(text);
    copy[0] = 'y';
    // Reached only if the copy succeeded in spite of the limit; status 0 then fails the test.
    std::exit(0);
}

// The report printed so far is flushed, not lost with the process.
TEST(StringListDeathTest, EndsTheProgramWhenMemoryRunsOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator does not run out under an RLIMIT_AS";
#else
    std::string const big(std::size_t { 64 } << 20, 'x');
    std::string output = ::testing::TempDir() + "string-list-oom-XXXXXX";
    // mkstemp replaces the X's in place and creates the file, so output holds the real name
    // afterwards. The descriptor is closed because the child opens the file by name.
    int const fd = mkstemp(output.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The statement runs in a child process, so neither the memory limit nor the redirected
    // standard output touches this one. The message is looked for on standard error, the status
    // must be 1.
    EXPECT_EXIT(copy_under_small_limit(big.c_str(), output.c_str()), ::testing::ExitedWithCode(1),
        "error: out of memory");
    std::ifstream in(output);
    std::string const printed { std::istreambuf_iterator<char>(in),
        std::istreambuf_iterator<char>() };
    // The exact comparison also rules out a report written twice or an error message mixed into
    // it.
    EXPECT_EQ(printed, "var first = \"1\";\n");
    std::remove(output.c_str());
#endif
}

} // namespace
