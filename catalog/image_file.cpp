#include "catalog/image_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// A descriptor closed on scope exit.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens `name` beneath the directory `dirfd`: symbolic links are followed as
// long as they stay below it; one that leads out of it (a ".." too far, an
// absolute target, a /proc magic link) fails with EXDEV or ELOOP.
int open_beneath(int dirfd, const std::string& name, int flags) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the walk; the kernel asks to retry.
    }
}

std::optional<ImageProblem> open_failure(int err) {
    if (err == EXDEV || err == ELOOP)
        return ImageProblem{ImageFault::outside, "leads out of the bundle directory through a symbolic link"};
    if (err == ENOENT || err == ENOTDIR) return ImageProblem{ImageFault::unusable, "does not exist"};
    return ImageProblem{ImageFault::unusable, std::string("cannot be read: ") + std::strerror(err)};
}

}  // namespace

std::optional<ImageProblem> check_image_name(const std::string& name) {
    if (name.empty()) return ImageProblem{ImageFault::outside, "is an empty name"};
    if (name.find('\0') != std::string::npos) return ImageProblem{ImageFault::outside, "holds a NUL byte"};
    if (name.front() == '/') return ImageProblem{ImageFault::outside, "is an absolute name"};
    std::string_view rest = name;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return ImageProblem{ImageFault::outside, "has a \"..\" segment"};
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::nullopt;
}

std::optional<ImageProblem> check_image_file(const std::string& dir, const std::string& name) {
    if (auto problem = check_image_name(name)) return problem;
    const Fd base(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (base.fd < 0) return open_failure(errno);

    // The type first, from a descriptor that opens nothing: a device node is
    // never opened (opening some arms them), a FIFO never waited on.
    const Fd path(open_beneath(base.fd, name, O_PATH));
    if (path.fd < 0) return open_failure(errno);
    struct stat seen {};
    if (::fstat(path.fd, &seen) != 0 || !S_ISREG(seen.st_mode))
        return ImageProblem{ImageFault::unusable, "is not a regular file"};

    // Then readable, and still the same file: a swap in between is refused.
    const Fd file(open_beneath(base.fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) return open_failure(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        return ImageProblem{ImageFault::unusable, "is not a regular file"};
    if (st.st_size == 0) return ImageProblem{ImageFault::unusable, "is empty"};
    return std::nullopt;
}
