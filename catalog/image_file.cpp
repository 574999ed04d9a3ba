#include "catalog/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/open_beneath.h"
#include "common/owned_fd.h"

namespace {

// Opens `name` beneath the directory `dirfd`: symbolic links are followed as
// long as they stay below it; one that leads out of it (a ".." too far, an
// absolute target, a /proc magic link) fails with EXDEV or ELOOP.
int open_beneath(int dirfd, const std::string& name, int flags) {
    return open_beneath_dir(dirfd, name.c_str(), flags);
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
    const OwnedFd base(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) return open_failure(errno);

    // The type first, from a descriptor that opens nothing: a device node is
    // never opened (opening some arms them), a FIFO never waited on.
    const OwnedFd path(open_beneath(base.get(), name, O_PATH));
    if (path.get() < 0) return open_failure(errno);
    struct stat seen {};
    if (::fstat(path.get(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return ImageProblem{ImageFault::unusable, "is not a regular file"};

    // Then readable, and still the same file: a swap in between is refused.
    const OwnedFd file(open_beneath(base.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return open_failure(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        return ImageProblem{ImageFault::unusable, "is not a regular file"};
    if (st.st_size == 0) return ImageProblem{ImageFault::unusable, "is empty"};
    return std::nullopt;
}
