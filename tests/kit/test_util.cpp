/*
 * Helpers for the unit tests. TempDir makes a private directory with mkdtemp and removes it on
 * destruction, reporting a failed removal to the running test. capture_fd points a descriptor at a
 * file while a function runs, through the scoped Redirect, then reads the file back with slurp.
 */
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace testutil {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp rewrites the trailing six X's of the buffer in place, so path_ takes the final name.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, so a failed removal only fails
    // the test.
    fs::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "cannot remove temporary directory " << path_ << ": " << ec.message();
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Puts a saved descriptor back in place of fd when it goes out of scope.
class Redirect {
public:
    Redirect(int fd, const fs::path& file) : fd_(fd) {
        // The saved copy is close-on-exec, so programs that f starts do not inherit it.
        saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0) throw std::system_error(errno, std::generic_category(), "dup");
        int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) {
            // errno is kept before close, which could overwrite it.
            int err = errno;
            ::close(saved_);
            throw std::system_error(err, std::generic_category(), "open " + file.string());
        }
        ::dup2(out, fd_);
        ::close(out);
    }
    ~Redirect() {
        // Flushing here sends stdio output buffered during f into the file before fd points back
        // to its old target.
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_;
    int saved_ = -1;
};

}  // namespace

std::string capture_fd(int fd, const fs::path& file, const std::function<void()>& f) {
    // Flushing first keeps output buffered earlier out of the captured file.
    std::fflush(nullptr);
    {
        Redirect redirect(fd, file);
        f();
    }
    // The file is read only after Redirect has flushed and restored fd.
    return slurp(file);
}

}  // namespace testutil
