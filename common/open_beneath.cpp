#include "common/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.h"

namespace {

int open_resolved(int dirfd, const char* name, int flags, unsigned long long resolve) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = resolve;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return static_cast<int>(fd);
    }
}

}  // namespace

int open_beneath_dir(int dirfd, const char* name, int flags) {
    return open_resolved(dirfd, name, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

namespace {

// ELOOP in place of the ENOTDIR of an O_PATH | O_NOFOLLOW | O_DIRECTORY open
// whose name is a link.
int link_or(int dirfd, const std::string& name, int err) {
    struct stat st{};
    if (err == ENOTDIR && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
    errno = err;
    return -1;
}

// Without openat2 (a kernel before 5.6, or a system call filter that refuses
// it, as systemd's RestrictSUIDSGID= does): the path one name at a time,
// each opened beneath the one before without following a link.
int walk_without_links(int dirfd, const char* path, int flags) {
    std::vector<std::string> names;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (!name.empty() && name != ".") names.emplace_back(name);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    OwnedFd at;
    if (path[0] == '/') {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return -1;
    }
    if (names.empty()) return ::openat(at ? at.get() : dirfd, ".", flags | O_CLOEXEC);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int from = at ? at.get() : dirfd;
        OwnedFd next(::openat(from, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return link_or(from, names[i], errno);
        at = std::move(next);
    }
    const int from = at ? at.get() : dirfd;
    const int fd = ::openat(from, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : link_or(from, names.back(), errno);
}

}  // namespace

int open_without_links(int dirfd, const char* path, int flags) {
    const int fd = open_resolved(dirfd, path, flags, RESOLVE_NO_SYMLINKS);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return walk_without_links(dirfd, path, flags);
}
