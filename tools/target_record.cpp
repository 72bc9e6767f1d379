// SPDX-License-Identifier: MIT
// The target's record, its accepted pages and its reply times, each flushed as written.
#include "target_record.h"

#include <chrono>

namespace {

// The file at path opened with mode, or nullptr after printing why not; no path, no file.
std::FILE* open_output(char const* path, char const* mode, bool& ok)
{
    if (path == nullptr || !ok)
        return nullptr;
    std::FILE* const file = std::fopen(path, mode);
    if (file == nullptr) {
        std::perror(path);
        ok = false;
    }
    return file;
}

} // namespace

bool TargetRecord::open(Script const& script)
{
    bool ok = true;
    record_ = open_output(script.record_path, "w", ok);
    data_ = open_output(script.data_path, "wb", ok);
    times_ = open_output(script.times_path, "w", ok);
    return ok;
}

void TargetRecord::close()
{
    for (std::FILE** file : { &record_, &data_, &times_ }) {
        if (*file != nullptr)
            (void)std::fclose(*file);
        *file = nullptr;
    }
}

void TargetRecord::line(std::string const& text)
{
    if (record_ == nullptr)
        return;
    std::fprintf(record_, "%s\n", text.c_str());
    std::fflush(record_);
}

void TargetRecord::unexpected(std::uint8_t byte)
{
    char text[32];
    std::snprintf(text, sizeof text, "unexpected %02x", byte);
    line(text);
}

void TargetRecord::accepted(std::vector<std::uint8_t> const& page)
{
    if (data_ == nullptr)
        return;
    (void)std::fwrite(page.data(), 1, page.size(), data_);
    (void)std::fflush(data_);
}

void TargetRecord::reply_time(std::string const& stage)
{
    if (times_ == nullptr)
        return;
    auto const now
        = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch());
    std::fprintf(times_, "%s %.9f\n", stage.c_str(), now.count());
}
