#include "catalog/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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
    const std::string path = dir + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return ImageProblem{ImageFault::unusable, "does not exist"};
        return ImageProblem{ImageFault::unusable, std::string("cannot be read: ") + std::strerror(err)};
    }
    struct stat st {};
    const bool stated = fstat(fd, &st) == 0;
    close(fd);
    if (!stated || !S_ISREG(st.st_mode)) return ImageProblem{ImageFault::unusable, "is not a regular file"};
    if (st.st_size == 0) return ImageProblem{ImageFault::unusable, "is empty"};
    return std::nullopt;
}
