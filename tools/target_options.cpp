// SPDX-License-Identifier: MIT
// The target's options, each value checked, and the file changes they script.
#include "target_options.h"

#include "pty_line.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// Goes to standard output for --help and to standard error after an unknown option. The limits in
// the text are typed out by hand, so a change to one of the Range constants below needs the same
// change here.
void usage(std::FILE* out)
{
    std::fputs(
        "usage: sim_target [options]\n"
        "Plays the firmware target on a pseudo-terminal for one upload; prints the slave path\n"
        "as the first line of standard output.\n"
        "  --master-fd N         serve on the pseudo-terminal master inherited as descriptor\n"
        "                        N, whose slave another program holds (an emulator's UART):\n"
        "                        no pty of its own, no slave path printed, no --link or\n"
        "                        --path-file, the line settings left as they are (recorded\n"
        "                        through the master); it ends on SIGTERM or SIGINT (end\n"
        "                        signal), on --timeout, or when standard input is a pipe\n"
        "                        that closes (end closed), closing only its copy of N\n"
        "  --path-file FILE      also write the slave path to FILE\n"
        "  --link PATH           make PATH a symbolic link to the slave (removed at exit);\n"
        "                        anything at PATH but an earlier link is left alone\n"
        "  --record FILE         write the event record to FILE, one line per event\n"
        "  --data FILE           write the bytes of every accepted page to FILE\n"
        "  --times FILE          write when each reply went out to FILE\n"
        "  --timeout SECONDS     exit by itself after this long, 1 to 86400 (default 60)\n"
        "                        It also exits once the uploader has closed the port for\n"
        "                        good (2 s after its last close, at once after connecting)\n"
        "                        and, when standard input is a pipe, once that closes while\n"
        "                        no uploader has the port open.\n"
        "  --junk N              send N junk lines (0 to 1000) after the reset byte, 200 ms\n"
        "                        apart\n"
        "  --pnok LIST           answer PNOK to pages: each number in the comma-separated\n"
        "                        LIST is one rejected arrival of that page, e.g. 1,1,4 rejects\n"
        "                        the first two arrivals of page 1 and the first of page 4\n"
        "  --snok                answer the length with SNOK\n"
        "  --final TEXT          send TEXT as the completion reply instead of RUN\n"
        "  --reply-at STAGE TEXT send TEXT instead of the reply due at STAGE\n"
        "  --silent-at STAGE     send nothing at STAGE\n"
        "  --hangup-at STAGE     close the pseudo-terminal at STAGE instead of replying\n"
        "  --hangup-in page:N K  close the pseudo-terminal once K (1 to 255) bytes of page N\n"
        "                        have arrived, in the middle of the page\n"
        "  --xoff-in page:N K    send XOFF (0x13) once K (1 to 255) bytes of page N's first\n"
        "                        arrival have come, as a target pacing the page; an XOFF in\n"
        "                        a reply is --reply-at STAGE '\\x13...'\n"
        "  --xon-after MS        send XON (0x11) MS milliseconds after each XOFF the target\n"
        "                        sent (by --xoff-in or in a reply); without it, never XON\n"
        "  --rewrite-at STAGE FILE SOURCE\n"
        "                        at STAGE, before answering, truncate FILE and write SOURCE's\n"
        "                        bytes into it, as a rebuild that rewrites an image in place\n"
        "  --rename-at STAGE FILE SOURCE\n"
        "                        the same, but through a new file renamed over FILE\n"
        "STAGE is connect, length, page:N (each arrival of page N, N from 1 to 16777215) or\n"
        "final; --hangup-at, --rewrite-at and --rename-at also take reset. TEXT is sent as\n"
        "given after C escapes (\\n, \\r, \\t, \\\\, \\xHH); end it with \\n to make it a line.\n"
        "Record lines: initial|reset|connect <settings>; junk <n>; length XX XX XX XX;\n"
        "page <n> <hex of its 256 bytes>; reply <stage> <escaped text>; silent <stage>;\n"
        "hangup <stage>; hangup page:N+<bytes of it>; rewritten|renamed <stage>;\n"
        "xoff page:N; xon;\n"
        "unexpected XX; last: end closed|hangup|signal|timeout|error received=<bytes>.\n"
        "<settings>: speed=<baud>\n"
        "csize=cs5..cs8 parenb= cstopb= crtscts= cread= clocal= (0 or 1) lflag=<names joined\n"
        "by |, or 0> opost= onlcr= iflag=0x<hex>.\n"
        "Escaped text: \\r \\n \\t \\\\ \\\" as in C, \\xhh for other bytes below 0x20 or from\n"
        "0x7f.\n",
        out);
}

// What a numeric option takes, for the message when it gets something else.
struct Range {
    // Worded to follow "needs" and to come before "from low to high" in report_bad_value.
    char const* needs;
    // Both bounds are inclusive.
    long low;
    long high;
};

// The four length bytes count at most this many whole pages.
constexpr Range page_number { "page:N with a page number", 1, UINT32_MAX / page_size };
// Stops one short of a full page, so a scripted hang-up or XOFF falls inside the page: 1 to 255
// for pages of 256 bytes.
constexpr Range byte_count { "a byte count", 1, page_size - 1 };
constexpr Range seconds { "a whole number of seconds", 1, 86400 };
constexpr Range lines { "a whole number of lines", 0, 1000 };
// Zero is a real delay here, not "off": Target::send schedules the XON for any value from 0 up.
// The top is one day, which still fits the int it is stored in.
constexpr Range milliseconds { "a whole number of milliseconds", 0, 86'400'000 };
// The INT_MAX limit keeps the later cast from long to int lossless.
constexpr Range descriptor { "a descriptor number", 0, INT_MAX };

// The options that take one number.
struct NumberOption {
    char const* name;
    Range range;
    // A pointer to member lets the table name the field before any Script exists; parse_options
    // applies it to the Script it is filling.
    int Script::*value;
};
// A new option that takes one int needs just a row here to be parsed, provided its range fits an
// int; its help text in usage is separate.
constexpr NumberOption number_options[] = {
    { "--timeout", seconds, &Script::timeout_seconds },
    { "--junk", lines, &Script::junk_lines },
    { "--xon-after", milliseconds, &Script::xon_after_ms },
    { "--master-fd", descriptor, &Script::master_fd },
};

// The value of text if it is a decimal number within range; strtol alone would take blanks,
// a sign, trailing junk and an overflow.
std::optional<long> whole_number(char const* text, Range const& range)
{
    // Besides blanks and signs this refuses the empty string, whose terminator is below '0'.
    // add_rejections and page_of count on that for a missing number.
    if (*text < '0' || *text > '9')
        return std::nullopt;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    // The test of *end refuses text such as "12x", where strtol stops at the x and still returns
    // 12.
    if (errno != 0 || *end != '\0' || value < range.low || value > range.high)
        return std::nullopt;
    return value;
}

// For --timeout 0 this prints: sim_target: --timeout needs a whole number of seconds from 1 to
// 86400, not "0".
void report_bad_value(std::string const& option, Range const& range, char const* value)
{
    std::fprintf(stderr, "sim_target: %s needs %s from %ld to %ld, not \"%s\"\n", option.c_str(),
        range.needs, range.low, range.high, value);
}

// The page of a stage page:N, if it is one.
std::optional<long> page_of(std::string const& stage)
{
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    if (stage.rfind("page:", 0) != 0)
        return std::nullopt;
    // Skips the five characters of "page:". A bare "page:" leaves an empty string, which
    // whole_number refuses.
    return whole_number(stage.c_str() + 5, page_number);
}

// The hangup flag decides whether reset is accepted; the file-change options pass true as well. No
// reply is due at reset, and Target::serve takes any action stored for it as a hang-up, so letting
// --silent-at through here would close the line instead of keeping quiet.
bool valid_stage(std::string const& stage, bool hangup)
{
    if (stage == "connect" || stage == "length" || stage == "final")
        return true;
    if (stage == "reset")
        return hangup;
    return page_of(stage).has_value();
}

// Each comma-separated number of list counts one rejection of that page.
bool add_rejections(char const* list, Script& script)
{
    // The terminator is handled like a comma, so the last number is counted before the loop
    // returns. "1,1,4" ends as two rejections for page 1 and one for page 4, which Target::serve
    // counts down as those pages arrive. On a bad item the counts made so far stay in script, and
    // the caller gives up.
    std::string item;
    for (char const* p = list;; ++p) {
        if (*p != ',' && *p != '\0') {
            item += *p;
            continue;
        }
        // An empty item fails here, so "1,,4", "1," and "" are all refused.
        auto const page = whole_number(item.c_str(), page_number);
        if (!page)
            return false;
        // A page not seen before starts from zero, and a second --pnok adds to the counts of the
        // first.
        ++script.rejections[static_cast<unsigned long>(*page)];
        item.clear();
        if (*p == '\0')
            return true;
    }
}

} // namespace

// Returns 0 to go on, 1 after printing the help and -1 after printing an error; main turns the
// last two into exit codes 0 and 2. Options apply from left to right, so a later one replaces an
// earlier one for the same field or stage, except --pnok, which adds up. After a nonzero result
// script may be partly filled.
int parse_options(int argc, char** argv, Script& script)
{
    for (int i = 1; i < argc; ++i) {
        std::string const option = argv[i];
        // Sees i by reference, so it has to run before i moves past the option. With argc 3 and
        // the option at i = 2, one argument is too many: 2 + 1 >= 3.
        auto const needs = [&](int count) {
            if (i + count >= argc) {
                std::fprintf(
                    stderr, "sim_target: %s needs %d argument(s)\n", option.c_str(), count);
                return false;
            }
            return true;
        };
        auto const stage_ok = [&](std::string const& stage, bool hangup) {
            if (valid_stage(stage, hangup))
                return true;
            // A stage that starts with "page:" can be wrong in its number alone, so the message
            // gives the allowed range.
            if (stage.rfind("page:", 0) == 0)
                report_bad_value(option, page_number, stage.c_str());
            else
                std::fprintf(
                    stderr, "sim_target: bad stage '%s' for %s\n", stage.c_str(), option.c_str());
            return false;
        };
        // The value of a numeric option, or nothing after printing what it needs.
        auto const number = [&](char const* value, Range const& range) {
            auto const checked = whole_number(value, range);
            if (!checked)
                report_bad_value(option, range, value);
            return checked;
        };
        // Looked up ahead of the chain below, where a null pointer means the option is not in the
        // table.
        NumberOption const* numeric = nullptr;
        for (auto const& candidate : number_options)
            if (option == candidate.name)
                numeric = &candidate;
        if (option == "--help" || option == "-h") {
            usage(stdout);
            return 1;
        }
        if (option == "--snok") {
            // Equal to --reply-at length with the same text. Target::serve goes on to wait for
            // pages whatever the reply said.
            script.replies["length"] = "SNOK\n";
        } else if (option == "--path-file" || option == "--link" || option == "--record"
            || option == "--data" || option == "--times" || option == "--pnok"
            || option == "--final" || option == "--silent-at" || option == "--hangup-at") {
            if (!needs(1))
                return -1;
            // Points into argv, which lasts as long as the process, so script can keep the bare
            // pointer.
            char const* const value = argv[++i];
            if (option == "--path-file") {
                script.path_file = value;
            } else if (option == "--link") {
                script.link_path = value;
            } else if (option == "--record") {
                script.record_path = value;
            } else if (option == "--data") {
                script.data_path = value;
            } else if (option == "--times") {
                script.times_path = value;
            } else if (option == "--final") {
                // Sent exactly as unescaped: no newline is added, so a reply meant as a line must
                // end in \n.
                script.replies["final"] = unescape_bytes(value);
            } else if (option == "--pnok") {
                if (!add_rejections(value, script)) {
                    std::fprintf(stderr,
                        "sim_target: --pnok needs page numbers from 1 to %ld joined by commas, "
                        "not \"%s\"\n",
                        page_number.high, value);
                    return -1;
                }
            } else {
                bool const hangup = option == "--hangup-at";
                if (!stage_ok(value, hangup))
                    return -1;
                // A stage holds one action, and Target::answer looks at it before any scripted
                // reply, so the action wins if both are given.
                script.actions[value] = hangup ? Action::Hangup : Action::Silent;
            }
        } else if (option == "--hangup-in" || option == "--xoff-in") {
            if (!needs(2))
                return -1;
            // Both values are read relative to i, which moves on once they have passed their
            // checks. Each of the two options keeps one page and one count.
            char const* const stage = argv[i + 1];
            auto const page = page_of(stage);
            if (!page) {
                report_bad_value(option, page_number, stage);
                return -1;
            }
            auto const bytes = number(argv[i + 2], byte_count);
            if (!bytes)
                return -1;
            (option == "--hangup-in" ? script.hangup_page : script.xoff_page)
                = static_cast<unsigned long>(*page);
            (option == "--hangup-in" ? script.hangup_bytes : script.xoff_bytes)
                = static_cast<std::size_t>(*bytes);
            i += 2;
        } else if (numeric != nullptr) {
            if (!needs(1))
                return -1;
            auto const value = number(argv[++i], numeric->range);
            if (!value)
                return -1;
            // The cast loses nothing, because every range in number_options fits an int.
            script.*(numeric->value) = static_cast<int>(*value);
        } else if (option == "--rewrite-at" || option == "--rename-at") {
            // The count is checked first, so that argv[i + 1] is not turned into a string when it
            // is the null pointer at the end of argv.
            if (!needs(3) || !stage_ok(argv[i + 1], true))
                return -1;
            // One change is kept per stage. Target::answer applies it at each arrival of a page,
            // so a page that is rejected and sent again has the file changed again.
            script.changes[argv[i + 1]] = { option == "--rename-at", argv[i + 2], argv[i + 3] };
            // Leaves i on the last value; the loop's own step then moves to the next option.
            i += 3;
        } else if (option == "--reply-at") {
            if (!needs(2) || !stage_ok(argv[i + 1], false))
                return -1;
            // For a page stage the text also steers the upload: Target::serve moves to the next
            // page if it starts with "POK", and otherwise waits for the same page again.
            script.replies[argv[i + 1]] = unescape_bytes(argv[i + 2]);
            i += 2;
        } else {
            std::fprintf(stderr, "sim_target: unknown option %s\n", option.c_str());
            usage(stderr);
            return -1;
        }
    }
    // Checked after the loop because the options may come in either order. Descriptor 0 counts as
    // given, so the test is for zero or more.
    if (script.master_fd >= 0 && (script.link_path != nullptr || script.path_file != nullptr)) {
        std::fputs("sim_target: --master-fd has no slave path for --link or --path-file\n", stderr);
        return -1;
    }
    return 0;
}

// Without rename, the file is truncated and filled in place, so a program that has it open sees
// the new bytes. With rename, a new file takes over the name, and a program that has the old one
// open keeps the old contents. A failure ends the target's run with an error.
int change_file(Change const& change)
{
    // Opened before the target, so a missing source leaves the file as it was instead of
    // truncated.
    std::FILE* const in = std::fopen(change.source.c_str(), "rb");
    // The new file sits in the same directory, as rename cannot move a file across file systems.
    std::string const target = change.rename ? change.file + ".new" : change.file;
    std::FILE* const out = in != nullptr ? std::fopen(target.c_str(), "wb") : nullptr;
    bool ok = out != nullptr;
    char buffer[4096];
    // Testing ok first keeps fread away from a null stream when an open failed. A source of 10000
    // bytes goes through as 4096, 4096 and 1808, then a count of 0 ends the loop.
    for (std::size_t count = 0; ok && (count = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = std::fwrite(buffer, 1, count, out) == count;
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
    ok = ok && !std::ferror(in);
    // Closing flushes what is still buffered, so a full disk may show up here first. fclose stands
    // before ok in the expression so that it runs even after a failed copy.
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    if (in != nullptr)
        (void)std::fclose(in);
    // Comes after the close, so the name passes to a file whose bytes are all written out.
    if (ok && change.rename)
        ok = std::rename(target.c_str(), change.file.c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "sim_target: cannot change %s: %s\n", change.file.c_str(),
            std::strerror(errno));
        return -1;
    }
    return 0;
}
