#include "trust/file_hash.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/open_beneath.h"

namespace trust {

namespace {

// The SHA-256 implementation, fetched from libcrypto once: a fetch per
// digest would cost a lookup in its provider tables each time.
const EVP_MD* sha256_md() {
    // The machine's OpenSSL configuration file is not read: whatever it
    // names, the digest is the default provider's.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)initialised;
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                   &EVP_MD_free);
    if (!md) throw std::runtime_error("libcrypto offers no SHA-256");
    return md.get();
}

void start(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::runtime_error("libcrypto cannot start a SHA-256");
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    try {
        start(ctx_);
    } catch (...) {
        EVP_MD_CTX_free(ctx_);
        throw;
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

void Sha256Hasher::update(const void* data, std::size_t size) {
    // The default provider's SHA-256 update cannot fail on a started digest.
    if (size != 0 && EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("libcrypto failed a SHA-256");
}

Sha256 Sha256Hasher::finish() {
    Sha256 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("libcrypto failed a SHA-256");
    start(ctx_);
    return out;
}

Sha256 sha256_of(std::string_view data) {
    Sha256 out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != out.size())
        throw std::runtime_error("libcrypto failed a SHA-256");
    return out;
}

bool sha256_of_fd(int fd, Sha256& out, std::string& error) {
    // A small file gets a buffer of its size (one read and the read that
    // sees its end); a large one is read in large pieces, sequentially, so
    // that the kernel reads ahead of the hashing.
    struct stat st {};
    std::size_t chunk = kHashReadBytes;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size >= 0 && static_cast<std::size_t>(st.st_size) < kHashReadBytes)
            chunk = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
        else
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    const auto buf = std::make_unique_for_overwrite<unsigned char[]>(chunk);
    Sha256Hasher hasher;
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf.get(), chunk, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0) break;
        hasher.update(buf.get(), static_cast<std::size_t>(n));
        offset += n;
    }
    out = hasher.finish();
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
