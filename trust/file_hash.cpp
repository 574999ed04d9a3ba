#include "trust/file_hash.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/open_beneath.h"
#include "trust/sodium_init.h"

namespace trust {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

Sha256 sha256_of(std::string_view data) {
    ensure_sodium();
    Sha256 out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

bool sha256_of_fd(int fd, Sha256& out, std::string& error) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buf(kReadChunk);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
        offset += n;
    }
    crypto_hash_sha256_final(&state, out.data());
    return true;
}

OwnedFd open_beneath(int dirfd, std::string_view name, std::string& error) {
    const std::string path(name);
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "is not a file name";
        return OwnedFd();
    }
    const int fd = open_beneath_dir(dirfd, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        switch (errno) {
            case ENOENT: error = "does not exist"; break;
            case EXDEV: error = "lies outside the bundle directory"; break;
            default: error = std::string("cannot be opened (") + std::strerror(errno) + ")";
        }
        return OwnedFd();
    }
    OwnedFd owned(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "is not a regular file";
        return OwnedFd();
    }
    // Reads of a regular file do not block; the flag is no longer needed.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return owned;
}

bool read_small_file(int fd, std::size_t limit, std::string& out, std::string& error) {
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            error = "is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace trust
