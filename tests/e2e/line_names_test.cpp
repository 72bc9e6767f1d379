// SPDX-License-Identifier: MIT
// The names a line is locked under: our files, whole and readable by all, under the port's
// resolved name and the name it was given; another program's file under any name that leads
// to the port; and a file whose number comes after the first look.
#include "hexflash_fixture.h"
#include "line_events.h"
#include "line_holder.h"
#include "line_query.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace e2e;

// A process that lives for the whole test, as a terminal program attached to the port does.
std::string live_holder()
{
    return "process " + std::to_string(getpid());
}

using HexflashLineNames = HexflashFixture;

// Given a link to the port, hexflash locks both names, the link's and the port's own, each
// file "%10d\n" naming it and readable by every other program whatever umask it runs under.
TEST_F(HexflashLineNames, WritesEachNameWholeWhateverTheUmask)
{
    std::string const image = write_image(256);
    std::string const port = start_peer();
    std::string const link = dir_.file("line-names-given");
    ASSERT_EQ(symlink(port.c_str(), link.c_str()), 0);
    std::vector<std::string> const files { lock_file_for(port),
        lock_file_named("line-names-given") };
    mode_t const umask_before = umask(077);
    Result const r = run_held({ image, link }, head(256), "info: Serial port closed\n", [&] {
        EXPECT_TRUE(await_record_line("reset", Clock::now() + peer_deadline));
        for (std::string const& file : files) {
            SCOPED_TRACE(file);
            std::string const text = test_files::file_text(file);
            long const pid = std::atol(text.c_str());
            EXPECT_EQ(text, lock_text(pid));
            // Its command line names the program; under an emulator, after the emulator's.
            EXPECT_NE(test_files::file_text("/proc/" + std::to_string(pid) + "/cmdline")
                          .find(std::string(HEXFLASH_PATH) + '\0'),
                std::string::npos);
            struct stat info { };
            ASSERT_EQ(lstat(file.c_str(), &info), 0) << std::strerror(errno);
            EXPECT_EQ(info.st_mode & 07777, 0644u);
        }
    });
    (void)umask(umask_before);
    finish_peer(false);
    EXPECT_EQ(r.out, transcript(256));
    EXPECT_EQ(r.status, 0);
    for (std::string const& file : files)
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
}

// A terminal program's lock file under any name of the port keeps hexflash off, naming the
// program: the name hexflash was given, or a name in the device folder or its serial/ folders
// (as minicom -D /dev/serial/by-id/... locks it) while hexflash is given another.
TEST_F(HexflashLineNames, HonoursEveryNameOfThePort)
{
    struct Case {
        char const* name;
        char const* subfolder; // of the device folder; null: a link of the test's own, given
    };
    constexpr Case cases[] = {
        { "the name it is given", nullptr },
        { "a name in the device folder", "" },
        { "a name in serial/by-id", "/serial/by-id" },
        { "a name in serial/by-path", "/serial/by-path" },
    };
    std::string const image = write_image(256);
    std::string const name = "line-names-other";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const port = start_peer();
        std::string const own_file = lock_file_for(port);
        std::optional<PortName> other;
        std::string given = port;
        if (c.subfolder != nullptr) {
            other.emplace(c.subfolder, name, port);
        } else {
            given = dir_.file(name);
            ASSERT_EQ(symlink(port.c_str(), given.c_str()), 0);
        }
        std::string const held = lock_file_named(name);
        test_files::ScopedFile const lock_file(held, lock_text(getpid()));
        ASSERT_TRUE(lock_file.written());
        Result const r = run({ image, given });
        finish_peer(true);
        EXPECT_EQ(r.out, refused_out);
        EXPECT_EQ(r.err, refused_by(given, live_holder()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test_files::file_text(held), lock_text(getpid()));
        EXPECT_FALSE(fs::exists(fs::symlink_status(own_file)));
        if (c.subfolder == nullptr)
            (void)unlink(given.c_str());
    }
}

// A file with no number yet is being made: it holds the line, and the next try reads it
// again. The number written meanwhile (the trace stops hexflash as its first read of the file
// returns empty) names the holder, and the file is left to it.
TEST_F(HexflashLineNames, NumberWrittenAfterTheFirstLookHolds)
{
    TRACE_OR_SKIP(strace);
    std::string const image = write_image(256);
    std::string const port = start_peer();
    std::string const lock_file = lock_file_for(port);
    ASSERT_TRUE(test_files::write_file(lock_file, ""));
    std::string const trace = dir_.file("trace");
    Result const r = run_program(signalled_on(strace, trace, lock_file, "read", "SIGSTOP", 1,
                                     { HEXFLASH_PATH, image, port }),
        Clock::now() + run_deadline, {}, -1, [&](Child& tracer) {
            ASSERT_TRUE(await_trace(trace, stopped_line, Clock::now() + run_deadline));
            ASSERT_TRUE(test_files::write_file(lock_file, lock_text(getpid())));
            resume_tracee(tracer);
        });
    finish_peer(true);
    EXPECT_NE(test_files::file_text(trace).find("read("), std::string::npos);
    EXPECT_EQ(r.out, refused_out);
    EXPECT_EQ(r.err, refused_by(port, live_holder()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test_files::file_text(lock_file), lock_text(getpid()));
    (void)unlink(lock_file.c_str());
}

class QueryLineNames : public ::testing::Test {
protected:
    void SetUp() override { remove_controller_device(); }
    void TearDown() override { remove_controller_device(); }
};

// The controller's port locked by a terminal program under its serial/by-id name: tempquery
// waits its 10 s for it, sends nothing and marks the report incomplete, the file left.
TEST_F(QueryLineNames, WaitsForAPortLockedUnderAnotherName)
{
    QueryController controller("numbered");
    ASSERT_TRUE(controller.ready());
    PortName const other(
        "/serial/by-id", "line-names-controller", fs::canonical(controller_device).string());
    std::string const held = lock_file_named("line-names-controller");
    test_files::ScopedFile const lock_file(held, lock_text(getpid()));
    ASSERT_TRUE(lock_file.written());
    Result const r = run_program(query_argv(), Clock::now() + run_limit);
    EXPECT_EQ(r.out, "\nERROR\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test_files::file_text(held), lock_text(getpid()));
    EXPECT_EQ(query_lock_files(), std::vector<std::string> {});
    EXPECT_EQ(controller.record(), "");
}

} // namespace
