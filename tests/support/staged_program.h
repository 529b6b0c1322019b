// A built program as another user can run it. The build tree may sit in a
// folder that only its owner can enter (a home folder of mode 0700 or 0750),
// where an exec by another user ends in "permission denied" before the
// program starts. So a test that runs a program as another user copies it
// into a folder of mode 0755 of its own, removed with the test, and runs the
// copy. A sanitizer's suppressions file named in its options is copied too,
// for the same reason.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kestrun::testing {

class StagedProgram {
  public:
    explicit StagedProgram(const std::filesystem::path& program) {
        namespace fs = std::filesystem;
        ::chmod(temp_.path().c_str(), 0755);
        for (fs::path up = temp_.path().parent_path(); !up.empty(); up = up.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
                ADD_FAILURE() << up
                              << " is closed to other users: set TMPDIR to a folder they can reach";
            if (up == up.root_path()) break;
        }
        path_ = temp_.path() / program.filename();
        std::error_code ec;
        fs::copy_file(program, path_, fs::copy_options::overwrite_existing, ec);
        if (ec) ADD_FAILURE() << "cannot stage " << program << ": " << ec.message();
        ::chmod(path_.c_str(), 0755);

        for (char** e = environ; *e != nullptr; ++e) environment_.push_back(stagedEntry(*e));
        for (std::string& entry : environment_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }

    const std::filesystem::path& path() const { return path_; }

    // Our environment for execve, with suppressions files pointing at the
    // staged copies. Prepared here, since a child of a threaded test must not
    // build it between fork and exec.
    char* const* environment() const { return pointers_.data(); }

  private:
    // NAME_OPTIONS=...:suppressions=PATH:... with PATH copied beside the program.
    std::string stagedEntry(std::string entry) {
        const std::size_t equals = entry.find('=');
        const std::string_view name = std::string_view(entry).substr(0, equals);
        if (equals == std::string::npos || !name.ends_with("SAN_OPTIONS")) return entry;
        const std::string key = "suppressions=";
        const std::size_t at = entry.find(key, equals);
        if (at == std::string::npos) return entry;
        const std::size_t from = at + key.size();
        const std::size_t end = std::min(entry.find(':', from), entry.size());
        const std::filesystem::path original = entry.substr(from, end - from);
        const std::filesystem::path copy =
            temp_.path() / (std::string(name) + "-" + original.filename().string());
        std::error_code ec;
        std::filesystem::copy_file(original, copy,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        ::chmod(copy.c_str(), 0644);
        return entry.substr(0, from) + copy.string() + entry.substr(end);
    }

    TempDir temp_;
    std::filesystem::path path_;
    std::vector<std::string> environment_;
    std::vector<char*> pointers_;
};

}  // namespace kestrun::testing
