/*
 * Loads the trusted publisher keys from one directory and decides whether signatures are required.
 * lstat judges the path itself. The directory is then listed for names ending ".pub", which are
 * sorted and capped, and each one is opened relative to the listing's descriptor, checked to be a
 * regular file, read within a size limit and parsed. Each failure is recorded as a problem rather
 * than stopping the load, and none of them clears `required`.
 */
#include "trust/trusted_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "trust/file_hash.h"

namespace trust {

namespace {

// After fdopendir the DIR owns the directory descriptor, so closing it here closes that descriptor
// on every return.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// At least one byte must come before ".pub": "a.pub" qualifies, while ".pub" and "a.pub.bak" do
// not.
bool is_key_file_name(const std::string& name) {
    constexpr std::string_view suffix = ".pub";
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only used for messages: "/etc/k" and "/etc/k/" both join "a.pub" as "/etc/k/a.pub".
std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

TrustedKeys load_trusted_keys(const std::string& dir) {
    TrustedKeys out;
    // Anything at the path but a plain directory (a link, dangling or not,
    // a file) asks for keys: should it yield none, every bundle is refused.
    struct stat at {};
    // lstat does not follow links, so a link counts as not-a-directory and makes keys required
    // even when it points to a directory.
    const bool present = lstat(dir.c_str(), &at) == 0;
    if (present && !S_ISDIR(at.st_mode)) out.required = true;
    // open does follow links, so a link to a directory is then read like the directory itself.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        const int err = errno;
        // An absent path whose open also fails gives no keys, no problem and no requirement.
        if (present) {
            out.required = true;
            out.problems.push_back({dir, S_ISLNK(at.st_mode) && err == ENOENT
                                             ? std::string("is a link to nothing")
                                             : std::string("cannot be read (") + std::strerror(err) + ")"});
        }
        return out;
    }
    std::unique_ptr<DIR, DirCloser> listing(fdopendir(dfd));
    if (!listing) {
        // fdopendir failed, so the descriptor was never handed over and must be closed here.
        close(dfd);
        out.required = true;
        out.problems.push_back({dir, std::string("cannot be read (") + std::strerror(errno) + ")"});
        return out;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; resetting errno before each call tells
    // the two apart.
    errno = 0;
    while (const dirent* e = readdir(listing.get())) {
        std::string name = e->d_name;
        if (is_key_file_name(name)) names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0) {
        out.required = true;
        out.problems.push_back({dir, std::string("cannot be listed (") + std::strerror(errno) + ")"});
    }
    // Sorting makes both the order of the keys and the choice made by the cap independent of the
    // listing order.
    std::sort(names.begin(), names.end());
    if (!names.empty()) out.required = true;
    // With 120 key files, the first 100 by name are read and one problem reports the other 20.
    if (names.size() > kMaxTrustedKeyFiles) {
        out.problems.push_back({dir, "holds " + std::to_string(names.size()) + " key files; only the first " +
                                         std::to_string(kMaxTrustedKeyFiles) + " are read"});
        names.resize(kMaxTrustedKeyFiles);
    }
    for (const std::string& name : names) {
        const std::string path = join(dir, name);
        // Opening relative to the listed directory reads from that same directory. O_NONBLOCK
        // keeps a FIFO named "*.pub" from blocking the open.
        OwnedFd fd(openat(dirfd(listing.get()), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            out.problems.push_back({path, std::string("cannot be opened (") + std::strerror(errno) + ")"});
            continue;
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            out.problems.push_back({path, "is not a regular file"});
            continue;
        }
        std::string text, error;
        if (!read_small_file(fd.get(), kMaxKeyFileBytes, text, error)) {
            out.problems.push_back({path, error});
            continue;
        }
        std::optional<PublicKey> key = parse_public_key(text, error);
        if (!key) {
            out.problems.push_back({path, error});
            continue;
        }
        out.keys.push_back(*key);
        out.key_files.push_back(path);
    }
    // Covers a path that requires keys but yields nothing else to report, such as a link to an
    // empty directory.
    if (out.required && out.keys.empty() && out.problems.empty())
        out.problems.push_back({dir, "holds no key file"});
    return out;
}

}  // namespace trust
