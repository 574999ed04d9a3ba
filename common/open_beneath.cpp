#include "common/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

int open_without_links(int dirfd, const char* path, int flags) {
    return open_resolved(dirfd, path, flags, RESOLVE_NO_SYMLINKS);
}
