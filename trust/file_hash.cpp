#include "trust/file_hash.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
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

#define QELVEX_TEXT_OF(x) #x
#define QELVEX_TEXT(x) QELVEX_TEXT_OF(x)
// The libcrypto of the headers this file is built with.
constexpr const char* kLibcrypto = "libcrypto.so." QELVEX_TEXT(OPENSSL_SHLIB_VERSION);
#undef QELVEX_TEXT
#undef QELVEX_TEXT_OF

// libcrypto, loaded when the first digest is computed. Loading the library
// costs every process about 1.4 MB of resident memory (its relocation tables
// and relocated data), and most runs (a listing of an unsigned bundle, a
// query of the installed versions) never hash a byte. The functions keep the
// types of the headers. The library stays loaded until the process ends: the
// digest implementation below lives as long.
class Libcrypto {
public:
    static const Libcrypto& get() {
        static const Libcrypto lib;
        return lib;
    }

    decltype(&::OPENSSL_init_crypto) init_crypto;
    decltype(&::EVP_MD_fetch) md_fetch;
    decltype(&::EVP_MD_free) md_free;
    decltype(&::EVP_MD_CTX_new) ctx_new;
    decltype(&::EVP_MD_CTX_free) ctx_free;
    decltype(&::EVP_DigestInit_ex2) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
    decltype(&::EVP_Digest) digest;

private:
    Libcrypto() {
        handle_ = dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle_ == nullptr) throw std::runtime_error(std::string("libcrypto cannot be loaded: ") + dlerror());
        bind(init_crypto, "OPENSSL_init_crypto");
        bind(md_fetch, "EVP_MD_fetch");
        bind(md_free, "EVP_MD_free");
        bind(ctx_new, "EVP_MD_CTX_new");
        bind(ctx_free, "EVP_MD_CTX_free");
        bind(digest_init, "EVP_DigestInit_ex2");
        bind(digest_update, "EVP_DigestUpdate");
        bind(digest_final, "EVP_DigestFinal_ex");
        bind(digest, "EVP_Digest");
    }

    template <class F>
    void bind(F& f, const char* name) {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(std::string(kLibcrypto) + " has no " + name);
        f = reinterpret_cast<F>(symbol);
    }

    void* handle_ = nullptr;
};

// The SHA-256 implementation, fetched from libcrypto once: a fetch per
// digest would cost a lookup in its provider tables each time.
const EVP_MD* sha256_md() {
    struct MdFree {
        void operator()(EVP_MD* md) const { Libcrypto::get().md_free(md); }
    };
    static const std::unique_ptr<EVP_MD, MdFree> md = [] {
        const Libcrypto& lib = Libcrypto::get();
        // The machine's OpenSSL configuration file is not read: whatever it
        // names, the digest is the default provider's.
        (void)lib.init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return std::unique_ptr<EVP_MD, MdFree>(lib.md_fetch(nullptr, "SHA256", nullptr));
    }();
    if (!md) throw std::runtime_error("libcrypto offers no SHA-256");
    return md.get();
}

void start(EVP_MD_CTX* ctx) {
    if (Libcrypto::get().digest_init(ctx, sha256_md(), nullptr) != 1)
        throw std::runtime_error("libcrypto cannot start a SHA-256");
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(Libcrypto::get().ctx_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    try {
        start(ctx_);
    } catch (...) {
        Libcrypto::get().ctx_free(ctx_);
        throw;
    }
}

Sha256Hasher::~Sha256Hasher() { Libcrypto::get().ctx_free(ctx_); }

void Sha256Hasher::update(const void* data, std::size_t size) {
    // The default provider's SHA-256 update cannot fail on a started digest.
    if (size != 0 && Libcrypto::get().digest_update(ctx_, data, size) != 1)
        throw std::runtime_error("libcrypto failed a SHA-256");
}

Sha256 Sha256Hasher::finish() {
    Sha256 out{};
    unsigned int len = 0;
    if (Libcrypto::get().digest_final(ctx_, out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("libcrypto failed a SHA-256");
    start(ctx_);
    return out;
}

Sha256 sha256_of(std::string_view data) {
    const EVP_MD* md = sha256_md();
    Sha256 out{};
    unsigned int len = 0;
    if (Libcrypto::get().digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != out.size())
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
