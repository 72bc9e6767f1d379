// SPDX-License-Identifier: MIT
// Holds our store layer to the real library: stores each case's config and pending changes in
// the dirs both uciexport builds read, runs both on the same paths and compares what they
// print byte for byte. Fixed cases first, then every option of the fixture files, then cases
// drawn from a seed for a bounded number or time. Exits 1 on any mismatch.
#include "case_generator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The arguments become a Settings, and one Comparison holds it for the whole run. For each case,
// compare writes the config and pending changes to the two dirs, spawns both programs with the
// same arguments and reads their standard output back through a pipe. read_departures has to come
// before the first compare, because it fills the list by which paths are left out. Counters add up
// over the compare calls until report prints and clears them. A mismatch does not stop the run,
// but bad arguments, a bad departures table or a failed canary end it early with 2.
extern char** environ;

namespace {

// The seven strings have no default, and read_arguments refuses to go on while one of them is
// empty.
struct Settings {
    std::string own; // uciexport on our layer
    std::string real; // uciexport on the real library
    std::string uci_tool; // the real library's tool, to list the fixtures' options
    std::string config_dir;
    std::string save_dir;
    std::string departures;
    std::string fixtures;
    // read_arguments replaces this 0 with the current time before it looks at the options, so a
    // run without --seed draws new cases.
    std::uint64_t seed = 0;
    // This and the seconds below both bound the generated cases; whichever is reached first ends
    // them.
    std::uint64_t cases = 2000;
    double seconds = 60;
};

// A known departure: its name in the table, and which paths of a case it covers.
struct Departure {
    // Must equal the first tab-separated field of a line in the departures table for the entry to
    // take effect.
    char const* id;
    // True drops the path from the command lines of both programs.
    std::function<bool(StoreCase const& store_case, std::string_view path)> covers;
};

// Each departure the table may name. The table says why; the comparison skips the paths
// each one covers, and nothing else.
std::vector<Departure> const known_departures {
    { "slash-package",
        [](StoreCase const&, std::string_view path) {
            // Only the part before the first '.' or '=' is looked at: "sub/gen.s0.o0" gives
            // "sub/gen" and is covered, while a slash in a later part does not count. With neither
            // character present, end is npos and the whole path is taken.
            std::size_t const end = path.find_first_of(".=");
            return path.substr(0, end).find('/') != std::string_view::npos;
        } },
    { "nul-byte",
        [](StoreCase const& store_case, std::string_view) {
            // The path plays no part here: one NUL byte in either text covers every path of the
            // case.
            return store_case.config.find('\0') != std::string::npos
                || store_case.delta.find('\0') != std::string::npos;
        } },
};

std::optional<std::string> read_file(std::string const& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::nullopt;
    std::string text;
    std::array<char, 65536> buffer {};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
        text.append(buffer.data(), n);
    std::fclose(f);
    return text;
}

bool write_file(std::string const& path, std::string const& text)
{
    // Opening with "wb" empties an existing file, so nothing of the previous case stays behind a
    // shorter text.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "error: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    bool const written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, since buffered bytes may reach the disk, and fail to, only then.
    return std::fclose(f) == 0 && written;
}

// Runs the program with the arguments; returns its standard output, or nothing when it could
// not run or did not exit with 0.
std::optional<std::string> run(std::vector<std::string> const& arguments)
{
    // The pointers lead into the caller's strings, which outlive the spawn. The const_cast is
    // there because posix_spawn takes an array of char*.
    std::vector<char*> argv;
    for (std::string const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::array<int, 2> pipe_fds {};
    if (pipe(pipe_fds.data()) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program. It
    // returns the error number instead of setting errno, which is why the message below passes
    // that result to strerror.
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end before reading: while it is open, read would wait
    // for more instead of returning 0 when the child ends.
    close(pipe_fds[1]);
    std::string output;
    if (spawned == 0) {
        std::array<char, 65536> buffer {};
        // The pipe is drained before waitpid. The other way round, a child with more output than
        // the pipe holds would block in its write while the parent waited for it to end.
        for (ssize_t n; (n = read(pipe_fds[0], buffer.data(), buffer.size())) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            output.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    close(pipe_fds[0]);
    if (spawned != 0) {
        std::fprintf(stderr, "error: cannot run %s: %s\n", argv[0], std::strerror(spawned));
        return std::nullopt;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A program killed by a signal counts as failed, like one with a non-zero exit. The message
    // shows the raw wait status, so on Linux an exit with 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "error: %s ended with status %d\n", argv[0], status);
        return std::nullopt;
    }
    return output;
}

// Control bytes made visible; line feeds stay line breaks.
std::string visible(std::string_view text)
{
    std::string shown;
    for (char const c : text) {
        // Where char is signed, a byte above 127 would be negative and pass the test for control
        // bytes; as unsigned, the bytes of UTF-8 text go through unchanged.
        auto const byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n\n";
        } else if (c == '\\') {
            // Doubled, so that a backslash in the text cannot be taken for the start of an escape
            // written here.
            shown += "\\\\";
        } else if (byte < 32 || byte == 127) {
            std::array<char, 8> escaped {};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
            shown += escaped.data();
        } else {
            shown += c;
        }
    }
    return shown;
}

// Splits at line feeds and drops them. "a\n\nb\n" gives "a", "" and "b": empty lines inside are
// kept, but the final line feed adds no further line, and an empty text gives none.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class Comparison {
public:
    explicit Comparison(Settings chosen)
        : settings(std::move(chosen))
    {
    }

    bool read_departures()
    {
        std::optional<std::string> const table = read_file(settings.departures);
        if (!table) {
            std::fprintf(stderr, "error: cannot read %s\n", settings.departures.c_str());
            return false;
        }
        for (std::string const& line : lines_of(*table)) {
            if (line.empty() || line[0] == '#')
                continue;
            // A line without a tab is taken whole, as find then returns npos.
            std::string const id = line.substr(0, line.find('\t'));
            bool known = false;
            for (Departure const& departure : known_departures) {
                if (id == departure.id) {
                    // The pointer stays good because known_departures is constant and lives as
                    // long as the program.
                    listed.push_back(&departure);
                    known = true;
                }
            }
            // An unknown name is an error instead of being passed over, as its line would
            // otherwise have no effect without anyone noticing.
            if (!known) {
                std::fprintf(stderr, "error: the comparison knows no departure '%s'\n", id.c_str());
                return false;
            }
        }
        return true;
    }

    // Stores the case under the name and compares both builds on its paths. Returns false on
    // a mismatch or when a build could not run.
    bool compare(std::string const& package, StoreCase const& store_case, std::string_view rerun)
    {
        std::string const config_path = settings.config_dir + "/" + package;
        std::string const delta_path = settings.save_dir + "/" + package;
        if (!write_file(config_path, store_case.config))
            return false;
        // Cases share one package name, so a case without pending changes would otherwise be read
        // with those of the case before. The result is ignored because there is often no file to
        // remove.
        std::remove(delta_path.c_str());
        if (!store_case.delta.empty() && !write_file(delta_path, store_case.delta))
            return false;

        std::vector<std::string> paths;
        for (std::string const& path : store_case.paths) {
            Departure const* const departure = departure_of(store_case, path);
            if (departure == nullptr)
                paths.push_back(path);
            else
                ++skipped[departure->id];
        }
        // Each path is followed by the variable name "v", which is why output lines have the form
        // var v = "...";.
        std::vector<std::string> own_command { settings.own };
        for (std::string const& path : paths) {
            own_command.push_back(path);
            own_command.emplace_back("v");
        }
        std::vector<std::string> real_command = own_command;
        // Only the program differs between the two commands, so a difference in output comes from
        // the builds and not from what they were asked.
        real_command[0] = settings.real;
        std::optional<std::string> const own = run(own_command);
        std::optional<std::string> const real = run(real_command);
        ++case_count;
        path_count += paths.size();
        // A case whose every line is empty (a file the library refuses) tests little.
        if (real)
            for (std::string const& line : lines_of(*real))
                if (line != "var v = \"\";") {
                    // The break counts a case once, however many of its lines hold a value.
                    ++live_count;
                    break;
                }
        // Kept for main's canary check; it is empty when our build failed to run.
        last_output = own.value_or("");
        if (own && real && *own == *real)
            return true;

        std::printf("MISMATCH: %s (%s)\n--- config:\n%s\n--- pending changes:\n%s\n",
            store_case.name.c_str(), std::string(rerun).c_str(), visible(store_case.config).c_str(),
            visible(store_case.delta).c_str());
        // When a build did not run there are no lines to set side by side, and run has already
        // printed the error.
        if (own && real) {
            std::vector<std::string> const own_lines = lines_of(*own);
            std::vector<std::string> const real_lines = lines_of(*real);
            // Line i of the output is taken as the answer to path i. This pairing only serves the
            // report: the verdict above compares the whole outputs.
            for (std::size_t i = 0; i < paths.size(); ++i) {
                std::string const none = "(no line)";
                std::string const& ours = i < own_lines.size() ? own_lines[i] : none;
                std::string const& theirs = i < real_lines.size() ? real_lines[i] : none;
                if (ours != theirs)
                    std::printf("--- path %s\n  own:  %s\n  real: %s\n", visible(paths[i]).c_str(),
                        visible(ours).c_str(), visible(theirs).c_str());
            }
        }
        std::fflush(stdout);
        return false;
    }

    // Every option of every fixture file, by name and by "@type[N]" and "@type[-N]".
    bool compare_fixtures()
    {
        DIR* dir = opendir(settings.fixtures.c_str());
        if (dir == nullptr) {
            std::fprintf(stderr, "error: cannot read %s\n", settings.fixtures.c_str());
            return false;
        }
        std::vector<std::string> names;
        while (dirent const* entry = readdir(dir)) {
            std::string const name = entry->d_name;
            // A name holding '.' cannot be looked up: no package file.
            if (name.find('.') == std::string::npos)
                names.push_back(name);
        }
        closedir(dir);
        // readdir gives names in no set order; sorting makes runs over the same fixtures report
        // alike.
        std::sort(names.begin(), names.end());
        bool same = true;
        for (std::string const& name : names) {
            std::optional<std::string> const text = read_file(settings.fixtures + "/" + name);
            if (!text)
                continue;
            StoreCase fixture { "fixture " + name, *text, "", {} };
            // The listing tool reads the fixture from the config dir, so the file must be there
            // before the tool runs, although compare writes it again.
            if (!write_file(settings.config_dir + "/" + name, *text))
                return false;
            // Pending changes left under this name would alter the listing, and with it the paths
            // to compare.
            std::remove((settings.save_dir + "/" + name).c_str());
            std::optional<std::string> const listing = run({ settings.uci_tool, "-c",
                settings.config_dir, "-P", settings.save_dir, "-X", "show", name });
            // An empty listing would leave next to nothing to compare, so it counts as a mismatch
            // instead of passing quietly.
            if (!listing || listing->empty()) {
                std::printf("MISMATCH: fixture %s: the real library lists nothing\n", name.c_str());
                same = false;
                continue;
            }
            fixture.paths = listed_paths(name, *listing);
            // One lookup that should find nothing, beside those taken from the listing.
            fixture.paths.push_back(name + ".nosection.nooption");
            // compare stands on the left of && so that it still runs after an earlier mismatch;
            // with the operands swapped, the first false would skip the remaining fixtures.
            same = compare(name, fixture, "fixture") && same;
            std::remove((settings.config_dir + "/" + name).c_str());
        }
        return same;
    }

    void report(char const* what, std::chrono::steady_clock::time_point since)
    {
        std::chrono::duration<double> const took = std::chrono::steady_clock::now() - since;
        std::printf("%s: %llu cases (%llu with a value), %llu paths compared in %.1f s", what,
            static_cast<unsigned long long>(case_count), live_count,
            static_cast<unsigned long long>(path_count), took.count());
        for (auto const& [id, count] : skipped)
            std::printf("; %llu paths skipped as departure %s",
                static_cast<unsigned long long>(count), id.c_str());
        std::printf("\n");
        std::fflush(stdout);
        // Cleared so that the next report covers only its own group of cases. The first group also
        // counts the canary, which runs before it.
        case_count = 0;
        live_count = 0;
        path_count = 0;
        skipped.clear();
    }

    Settings const settings;
    std::string last_output; // of our layer, in the last comparison

private:
    Departure const* departure_of(StoreCase const& store_case, std::string_view path) const
    {
        // The first match in table order wins, so a path covered by two departures is counted
        // under one.
        for (Departure const* departure : listed)
            if (departure->covers(store_case, path))
                return departure;
        return nullptr;
    }

    std::vector<Departure const*> listed;
    std::map<std::string, unsigned long long> skipped;
    unsigned long long case_count = 0;
    // Cases for which the real library's build printed at least one line other than an empty
    // value.
    unsigned long long live_count = 0;
    unsigned long long path_count = 0;
};

constexpr char const* usage
    = "usage: uci_compare --own UCIEXPORT --real UCIEXPORT --uci UCI --config DIR --save DIR\n"
      "         --departures FILE --fixtures DIR [--seed N] [--cases N] [--seconds S]\n";

std::optional<Settings> read_arguments(int argc, char** argv)
{
    Settings settings;
    std::map<std::string_view, std::string*> const texts { { "--own", &settings.own },
        { "--real", &settings.real }, { "--uci", &settings.uci_tool },
        { "--config", &settings.config_dir }, { "--save", &settings.save_dir },
        { "--departures", &settings.departures }, { "--fixtures", &settings.fixtures } };
    settings.seed = static_cast<std::uint64_t>(std::time(nullptr));
    // Options come in pairs with their argument; i + 1 < argc keeps argv[i + 1] within the
    // arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view const option = argv[i];
        char const* const argument = argv[i + 1];
        if (auto const text = texts.find(option); text != texts.end())
            *text->second = argument;
        else if (option == "--seed")
            settings.seed = std::strtoull(argument, nullptr, 10);
        else if (option == "--cases")
            settings.cases = std::strtoull(argument, nullptr, 10);
        else if (option == "--seconds")
            settings.seconds = std::strtod(argument, nullptr);
        else
            return std::nullopt;
    }
    for (auto const& [option, text] : texts)
        if (text->empty())
            return std::nullopt;
    // argc counts the program name, so whole pairs make it odd: the seven required options give
    // 15. An even count means a last option without its argument, which the loop above never
    // looked at.
    if (argc % 2 == 0)
        return std::nullopt;
    return settings;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<Settings> const settings = read_arguments(argc, argv);
    if (!settings) {
        std::fputs(usage, stderr);
        return 2;
    }
    Comparison comparison(*settings);
    if (!comparison.read_departures())
        return 2;
    // If neither build read the scratch dirs, both could print the same empty values and every
    // case would seem to agree. A known value that must come out guards against that: compare
    // shows the builds alike, and last_output shows that ours found the value.
    StoreCase const canary { "canary", "config t s\n\toption o 'canary'\n", "", { "gen.s.o" } };
    if (!comparison.compare(case_package, canary, "both builds must read the scratch dirs")
        || comparison.last_output != "var v = \"canary\";\n") {
        std::fputs("error: a build does not read the scratch config dir\n", stderr);
        return 2;
    }
    bool same = true;

    auto started = std::chrono::steady_clock::now();
    for (StoreCase const& fixed : fixed_cases())
        same = comparison.compare(case_package, fixed, "fixed case") && same;
    comparison.report("fixed cases", started);

    started = std::chrono::steady_clock::now();
    same = comparison.compare_fixtures() && same;
    comparison.report("fixtures", started);

    started = std::chrono::steady_clock::now();
    std::printf("generated cases from seed %llu, at most %llu cases or %.0f s\n",
        static_cast<unsigned long long>(settings->seed),
        static_cast<unsigned long long>(settings->cases), settings->seconds);
    for (std::uint64_t k = 0; k < settings->cases; ++k) {
        // The time is checked between cases, so a case already begun runs to its end even past the
        // limit.
        std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed.count() >= settings->seconds)
            break;
        // Each case depends on its own seed alone. With --seed 100 the eighth case (k = 7) has
        // seed 107, and a rerun with --seed 107 --cases 1 draws it again as its first.
        std::uint64_t const seed = settings->seed + k;
        std::string const rerun = "rerun with --seed " + std::to_string(seed) + " --cases 1";
        same = comparison.compare(case_package, generate_case(seed), rerun) && same;
    }
    comparison.report("generated", started);
    std::puts(same ? "the two stores agree" : "the two stores DISAGREE");
    return same ? 0 : 1;
}
