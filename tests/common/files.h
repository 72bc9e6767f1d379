// SPDX-License-Identifier: MIT
// Files for the tests: whole-file reads and writes, a scratch directory removed at the end of
// its scope, and a file planted for a scope that leaves its place as it was found.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace test_files {

// The whole file, or nothing when it cannot be opened or a read fails, as reads under
// /proc/<pid> do once that process has gone. Plain read(2): /proc files show no size.
inline std::optional<std::string> read_file(std::filesystem::path const& path)
{
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer {};
    ssize_t count = 0;
    while ((count = read(fd, buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(count));
    (void)close(fd);
    if (count < 0)
        return std::nullopt;
    return text;
}

// The whole file, or an empty text when it cannot be read.
inline std::string file_text(std::filesystem::path const& path)
{
    return read_file(path).value_or("");
}

// The file's lines without their line ends.
inline std::vector<std::string> file_lines(std::filesystem::path const& path)
{
    std::string const text = file_text(path);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t const end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Writes text as the whole file, made or emptied first; false when it cannot.
inline bool write_file(std::filesystem::path const& path, std::string_view text)
{
    std::FILE* const f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool const written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

// A fresh directory under the system's temporary one, named from the prefix, removed with all
// it holds at the end of the scope.
class TempDir {
public:
    explicit TempDir(std::string const& prefix)
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
        else
            ADD_FAILURE() << "cannot make a directory from " << pattern << ": "
                          << std::strerror(errno);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }

    bool made() const { return !path_.empty(); }
    std::filesystem::path const& path() const { return path_; }
    // The path of an entry of the directory.
    std::string file(std::string const& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A file written for the length of a scope; its place is then left as it was found, also
// when the test fails: the file removed, or its former bytes, mode, owner and times put back,
// and its directory removed again if it was made for it, else the directory's times put back.
class ScopedFile {
public:
    ScopedFile(std::filesystem::path path, std::string_view text)
        : path_(std::move(path))
    {
        std::filesystem::path const dir = path_.parent_path();
        struct stat info { };
        if (stat(dir.c_str(), &info) == 0)
            dir_found_ = info;
        else
            made_dir_ = mkdir(dir.c_str(), 0700) == 0;
        if (lstat(path_.c_str(), &info) == 0) {
            std::optional<std::string> text_found = read_file(path_);
            if (!S_ISREG(info.st_mode) || !text_found)
                return; // not ours to overwrite, nor could it be put back
            file_found_ = Found { std::move(*text_found), info };
        }
        written_ = write_file(path_, text);
    }
    ScopedFile(ScopedFile const&) = delete;
    ScopedFile& operator=(ScopedFile const&) = delete;
    ~ScopedFile()
    {
        if (file_found_) {
            (void)write_file(path_, file_found_->text);
            (void)chmod(path_.c_str(), file_found_->info.st_mode & 07777);
            (void)chown(path_.c_str(), file_found_->info.st_uid, file_found_->info.st_gid);
            restore_times(path_, file_found_->info);
        } else if (written_) {
            (void)unlink(path_.c_str());
        }
        std::filesystem::path const dir = path_.parent_path();
        if (made_dir_)
            (void)rmdir(dir.c_str());
        else if (dir_found_)
            restore_times(dir, *dir_found_);
    }

    bool written() const { return written_; }
    std::filesystem::path const& path() const { return path_; }

private:
    struct Found {
        std::string text;
        struct stat info;
    };

    static void restore_times(std::filesystem::path const& path, struct stat const& info)
    {
        std::array<timespec, 2> const times { info.st_atim, info.st_mtim };
        (void)utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
    }

    std::filesystem::path path_;
    std::optional<Found> file_found_;
    std::optional<struct stat> dir_found_;
    bool made_dir_ = false;
    bool written_ = false;
};

} // namespace test_files
