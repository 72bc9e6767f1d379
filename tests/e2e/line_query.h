// SPDX-License-Identifier: MIT
// tempquery's test build in the line tests, by the names they use: tempquery's own fixture
// (tempquery_fixture.h) serves, with the lock file under the device link's own name, and a
// fixture for a query and an upload on one line.
#pragma once

#include "files.h"
#include "hexflash_fixture.h"
#include "line_events.h"
#include "tempquery_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

using QueryController = tempquery_e2e::Controller;
using tempquery_e2e::numbered_report;
using tempquery_e2e::remove_controller_device;

inline std::vector<std::string> query_argv()
{
    return tempquery_e2e::tempquery_argv();
}

// The controller's record of count commands, each sent with the line set by stty.
inline std::string query_commands(int count)
{
    return tempquery_e2e::commands(count);
}

// The controller line's lock files still in the lock folder, by name.
inline std::vector<std::string> query_lock_files()
{
    return tempquery_e2e::line_lock_files();
}

// The lock file under the device link's own name; the other is lock_file_for(controller_device).
inline std::string link_lock_file()
{
    return lock_file_named(std::filesystem::path(controller_device).filename().string());
}

// The longest a query may rightly take, its limits' sum and the margin (tempquery_fixture.h).
using tempquery_e2e::run_limit;

// A query test: the device link cleared before and after, and a scratch folder.
class QueryLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_controller_device();
        ASSERT_TRUE(dir_.made());
    }
    void TearDown() override { remove_controller_device(); }

    test_files::TempDir const dir_ { "line-query" };
};

// The controller's link aimed at hexflash's target: a query and an upload on one line.
class QueryBesideUpload : public HexflashFixture {
protected:
    void SetUp() override
    {
        remove_controller_device();
        HexflashFixture::SetUp();
    }
    void TearDown() override
    {
        HexflashFixture::TearDown();
        remove_controller_device();
    }
};

} // namespace e2e
