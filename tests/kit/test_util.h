// Small helpers shared by the unit tests: a private temporary directory, the
// contents of a file, and what a function writes to a file descriptor.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testutil {

// A fresh private directory (mode 0700, made by mkdtemp) in the system's
// temporary directory, named `prefix` followed by six random characters.
// It is removed with everything in it when the object goes away; a
// directory that cannot be removed fails the running test.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole contents of a file, byte for byte; "" when it is missing.
std::string slurp(const std::filesystem::path& file);

// Runs f with the file descriptor fd sent to `file` (created or truncated)
// and returns what was written there. All stdio streams are flushed before
// and after, and fd is restored even when f throws.
std::string capture_fd(int fd, const std::filesystem::path& file, const std::function<void()>& f);

}  // namespace testutil
