/*
 * Keeps copies of the files a tool leaves in a working directory, beneath
 * state_dir/tool-files/<run>/<NN>-<label>/. keep counts each start. At the first start with
 * something to keep, open_run_dir checks the state directory, prunes the oldest run directories
 * and creates this run's directory, whose descriptor is then held for later starts. copy_tree
 * walks the source through directory descriptors and copy_file copies each regular file. files_,
 * bytes_ and cut_ add up across all starts, so the bounds apply to the whole run. Opens use
 * O_NOFOLLOW and *at calls relative to a directory already opened.
 */
#include "records/tool_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/atomic_file.h"
#include "records/history.h"

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A failed fstat counts as not passing trusted_directory.
bool trusted(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && trusted_directory(st);
}

// Opens (making it first when missing) the directory `name` beneath `at`
// without following a link; it must be root's and closed to others.
OwnedFd open_dir(int at, const char* name, const std::string& shown, std::string& error) {
    // An existing entry is accepted here; a file or link of that name then fails the
    // O_DIRECTORY|O_NOFOLLOW open below.
    if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + shown + ": " + errno_text(errno);
        return OwnedFd();
    }
    OwnedFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = "cannot open " + shown + ": " + errno_text(errno);
        return OwnedFd();
    }
    if (!trusted(fd.get())) {
        error = shown + " is not a directory owned by root and closed to others";
        return OwnedFd();
    }
    return fd;
}

// The entries of a directory, sorted, without "." and "..".
std::vector<std::string> entries_of(int dir) {
    std::vector<std::string> out;
    // fdopendir gets its own descriptor for "." because closedir closes it, which leaves the
    // caller's dir open.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    // Sorting gives a fixed order; run names begin with the UTC time, so the front entry is the
    // oldest run.
    std::sort(out.begin(), out.end());
    return out;
}

// Removes `name` beneath `at` and all it holds, following no link.
void remove_tree(int at, const std::string& name, int depth) {
    // unlinkat with flags 0 removes a file or a link itself and fails on a directory, which is
    // then emptied first. Deeper than kMaxKeptToolDepth+2 levels, nothing is removed.
    if (::unlinkat(at, name.c_str(), 0) == 0 || depth > kMaxKeptToolDepth + 2) return;
    const OwnedFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    for (const std::string& e : entries_of(dir.get())) remove_tree(dir.get(), e, depth + 1);
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// A name for a start's directory: no '/', nothing hidden.
std::string safe_label(const std::string& label) {
    std::string out;
    for (char c : label) out.push_back(c == '/' || c == '\0' ? '_' : c);
    // For example, "" becomes "_" and ".x" becomes "_.x", so no start directory is hidden or named
    // "." or "..".
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out.substr(0, 200);
}

}  // namespace

ToolFileKeeper::ToolFileKeeper(std::filesystem::path state_dir) : state_dir_(std::move(state_dir)) {}

std::string ToolFileKeeper::open_run_dir() {
    std::string error;
    const OwnedFd state(::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!state) return "cannot open " + state_dir_.string() + ": " + errno_text(errno);
    // The state directory itself must pass before anything beneath it is created.
    if (!trusted(state.get())) return state_dir_.string() + " is not a directory owned by root and closed to others";
    const std::filesystem::path all_path = state_dir_ / kToolFilesDirName;
    const OwnedFd all = open_dir(state.get(), kToolFilesDirName, all_path.string(), error);
    if (!all) return error;
    // The newest runs' directories stay, room made for this one.
    std::vector<std::string> runs = entries_of(all.get());
    // Using >= leaves room for the new run: with 16 entries the oldest is removed, and 15 old plus
    // the new one make 16. Any entry counts, not only directories.
    while (runs.size() >= kMaxKeptToolRuns) {
        remove_tree(all.get(), runs.front(), 0);
        runs.erase(runs.begin());
    }
    char name[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&now, &tm);
    // The UTC time to the second, then "-" and the pid, so two processes in the same second get
    // different names.
    const std::size_t n = std::strftime(name, sizeof name, "%Y%m%dT%H%M%SZ", &tm);
    std::snprintf(name + n, sizeof name - n, "-%d", static_cast<int>(::getpid()));
    // Creating the directory here makes an existing name an error instead of a reuse; the mkdirat
    // in open_dir then just meets EEXIST.
    if (::mkdirat(all.get(), name, 0700) != 0) return "cannot create " + (all_path / name).string() + ": " + errno_text(errno);
    run_fd_ = open_dir(all.get(), name, (all_path / name).string(), error);
    if (!run_fd_) return error;
    dir_ = (all_path / name).string();
    return "";
}

bool ToolFileKeeper::copy_file(int from, const char* name, int to, std::string& error) {
    const OwnedFd src(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Entries that are not regular files or can't be opened are skipped, and true lets the walk go
    // on.
    if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;  // not a file: left
    // The 65th file sets cut_, and false ends copying in the current directory.
    if (files_ >= kMaxKeptToolFiles) {
        cut_ = true;
        return false;
    }
    const OwnedFd dst(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst) {
        error = "cannot create a file in " + dir_ + ": " + errno_text(errno);
        return false;
    }
    // A file counts once created, even if the byte budget leaves it empty.
    ++files_;
    char buf[64 * 1024];
    for (;;) {
        // The budget is shared by every file of the run. Once it is used up, a one-byte probe sets
        // cut_ only if the source still had data, so a file ending exactly at the budget doesn't
        // set it.
        const std::size_t room = kMaxKeptToolBytes - bytes_;
        if (room == 0) {
            char probe;
            if (::read(src.get(), &probe, 1) > 0) cut_ = true;
            break;
        }
        const ssize_t n = ::read(src.get(), buf, std::min(sizeof buf, room));
        // Other read errors end this file and keep what was already written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (const int err = write_all(dst.get(), std::string_view(buf, static_cast<std::size_t>(n))); err != 0) {
            error = "cannot write in " + dir_ + ": " + errno_text(err);
            return false;
        }
        bytes_ += static_cast<std::size_t>(n);
    }
    return true;
}

void ToolFileKeeper::copy_tree(int from, int to, int depth, const std::string& skip, std::string& error) {
    for (const std::string& name : entries_of(from)) {
        // After an error the remaining entries are passed over; skip applies only at the top
        // level.
        if (!error.empty() || (depth == 0 && name == skip)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link neither a directory nor a regular file, so it is
        // skipped.
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // depth counts levels below the start's directory; at 8 the subdirectory is not
            // entered.
            if (depth >= kMaxKeptToolDepth) {
                cut_ = true;
                continue;
            }
            const OwnedFd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) continue;
            if (::mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot create a directory in " + dir_ + ": " + errno_text(errno);
                return;
            }
            const OwnedFd sub_to(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub_to) continue;
            copy_tree(sub.get(), sub_to.get(), depth + 1, skip, error);
        } else if (S_ISREG(st.st_mode)) {
            if (!copy_file(from, name.c_str(), to, error)) return;
        }
    }
}

std::string ToolFileKeeper::keep(int from, const std::string& skip, const std::string& label) {
    // Every call takes a number, even one with nothing to keep, so numbers can jump, as in 01-
    // then 03-.
    ++starts_;
    bool any = false;
    // Any entry besides skip counts, even an empty directory, and makes the run directory.
    for (const std::string& name : entries_of(from)) any = any || name != skip;
    if (!any) return "";
    if (!run_fd_) {
        // After a failure no new attempt is made, so later starts return "" and the error is
        // reported once.
        if (failed_) return "";  // said once
        if (std::string error = open_run_dir(); !error.empty()) {
            failed_ = true;
            dir_.clear();
            return error;
        }
    }
    char number[16];
    // With %02zu, start 1 gives "01-" and start 123 gives "123-".
    std::snprintf(number, sizeof number, "%02zu-", starts_);
    const std::string start = number + safe_label(label);
    std::string error;
    if (::mkdirat(run_fd_.get(), start.c_str(), 0700) != 0) return "cannot create " + dir_ + "/" + start + ": " + errno_text(errno);
    const OwnedFd to(::openat(run_fd_.get(), start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return "cannot open " + dir_ + "/" + start + ": " + errno_text(errno);
    copy_tree(from, to.get(), 0, skip, error);
    return error;
}
