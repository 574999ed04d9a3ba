/*
 * Writes a file by creating a randomly named sibling beneath an open directory descriptor, filling
 * and syncing it, renaming it over the target and then syncing the directory. replace_file splits
 * a path and opens its directory, and replace_file_at takes a descriptor the caller already holds.
 * Both go through replace_beneath, which uses random_suffix for the name and mode_for for the
 * final mode. write_all is a loop a caller's write callback can use.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/open_beneath.h"
#include "common/owned_fd.h"

namespace {

// Tries at a free name for the new file before giving up, as mkstemp does.
constexpr int kTemporaryNameAttempts = 100;
constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six characters drawn from 62 give about 5.7e10 names, so a clash with an existing file is rare
// and is simply retried.
constexpr std::size_t kRandomCharacters = 6;  // the "XXXXXX"
constexpr mode_t kNewFileMode = 0666;

std::string random_suffix() {
    std::array<unsigned char, kRandomCharacters> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // Each random byte picks a character by remainder: byte 200 gives index 200 % 62 = 14, which
    // is 'O'.
    for (unsigned char b : bytes) out.push_back(kNameCharacters[b % kNameCharacters.size()]);
    return out;
}

// The mode the new file gets.
mode_t mode_for(int dir_fd, const std::string& name, const ReplaceOptions& options) {
    mode_t mode;
    struct stat old {};
    if (options.mode) {
        mode = *options.mode;
    } else if (::fstatat(dir_fd, name.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set back at once. With umask 022 the
        // new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = kNewFileMode & ~mask;
    }
    // mode_dropped is applied after every source of the mode: 0666 with 0066 dropped gives 0600.
    return mode & ~options.mode_dropped;
}

// Creates the new file beneath `dir_fd`, writes, syncs and renames it over
// `name`, and syncs the directory; `prefix` goes before the new file's name
// in a failure.
std::optional<ReplaceFailure> replace_beneath(int dir_fd, const std::string& directory, const std::string& prefix,
                                              const std::string& name, const ReplaceOptions& options,
                                              const std::function<int(int fd)>& write) {
    using Step = ReplaceFailure::Step;
    const std::string stem = (options.hidden_temporary ? "." : "") + name + ".";
    std::string temporary;
    OwnedFd fd;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
        temporary = stem + random_suffix();
        // O_EXCL makes each try create a file that did not exist before, and 0600 keeps it private
        // until fchmod gives it its final mode. Only EEXIST leads to another name; any other error
        // ends the loop.
        fd.reset(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return ReplaceFailure{Step::Create, errno, directory, ""};

    // Closes the descriptor before unlinking, so no half-written file stays behind, and reports
    // the new file's path with the directory prefix.
    auto fail = [&](Step step, int error) {
        fd.reset();
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return ReplaceFailure{step, error, directory, prefix + temporary};
    };
    if (::fchmod(fd.get(), mode_for(dir_fd, name, options)) != 0) return fail(Step::Mode, errno);
    if (const int err = write(fd.get()); err != 0) return fail(Step::Write, err);
    if (::fsync(fd.get()) != 0) return fail(Step::Sync, errno);
    if (const int err = fd.close(); err != 0) return fail(Step::Close, err);
    // The rename comes only after the data is synced and the file is closed, so the target is
    // never replaced by unsynced content.
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) return fail(Step::Rename, errno);
    // EINVAL: a file system that cannot sync a directory, nothing to wait for.
    if (::fsync(dir_fd) != 0 && errno != EINVAL)
        return ReplaceFailure{Step::SyncDirectory, errno, directory, prefix + temporary};
    return std::nullopt;
}

}  // namespace

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that wrote zero bytes makes no progress, so ENOSPC is returned instead of
        // looping forever.
        if (n == 0) return ENOSPC;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<ReplaceFailure> replace_file(const std::string& target, const ReplaceOptions& options,
                                           const std::function<int(int fd)>& write) {
    using Step = ReplaceFailure::Step;
    const std::size_t slash = target.rfind('/');
    // "a/b" gives directory "a", name "b" and prefix "a/"; "/x" gives "/", "x" and "/"; "x" gives
    // ".", "x" and "".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : directory == "/" ? "/" : directory + "/";

    // A target that names a directory ("dir/") cannot be replaced by a file.
    if (name.empty()) return ReplaceFailure{Step::Create, EISDIR, directory, ""};
    // The directory is opened once, and every later step works beneath this descriptor, which is
    // closed when the function returns.
    const OwnedFd dir(options.directory_without_links
                          ? open_without_links(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY)
                          : ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return ReplaceFailure{Step::OpenDirectory, errno, directory, ""};
    return replace_beneath(dir.get(), directory, prefix, name, options, write);
}

std::optional<ReplaceFailure> replace_file_at(int dir_fd, const std::string& directory, const std::string& name,
                                              const ReplaceOptions& options, const std::function<int(int fd)>& write) {
    // The prefix avoids a doubled slash at the root: for directory "/" and name "f", the new file
    // is reported as "/f.XXXXXX".
    return replace_beneath(dir_fd, directory, directory == "/" ? "/" : directory + "/", name, options, write);
}
