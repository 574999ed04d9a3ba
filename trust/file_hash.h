// SHA-256 of bytes and of what a descriptor holds, and the bounded reading of
// small files. SHA-256 comes from libcrypto, which picks the CPU's SHA
// instructions where the CPU has them; every digest qelvex, qelvex-check and
// the history compute goes through this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/owned_fd.h"
#include "trust/sha256sums.h"

struct evp_md_ctx_st;

namespace trust {

// Size of one read of a file being hashed: large enough that the read calls
// cost little beside the hashing.
inline constexpr std::size_t kHashReadBytes = 1024 * 1024;

// SHA-256 computed piece by piece, for callers that hash bytes while they
// copy them. finish() gives the digest and starts a new one. Throws
// std::bad_alloc when libcrypto has no memory for its state.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Sha256 finish();

private:
    evp_md_ctx_st* ctx_;
};

// SHA-256 of the bytes of `data`.
Sha256 sha256_of(std::string_view data);

// SHA-256 of the whole file behind `fd`, read from offset 0 with pread (the
// descriptor's offset is not moved). False, with the reason, on a read error.
bool sha256_of_fd(int fd, Sha256& out, std::string& error);

// Opens `name` beneath the directory `dirfd`: no absolute name, no ".."
// and no symbolic link may lead out of it (openat2 with RESOLVE_BENEATH),
// read-only, close-on-exec, non-blocking (a FIFO cannot hang the caller).
// The file must be a regular file. An invalid descriptor and the reason
// (e.g. "does not exist") on failure.
OwnedFd open_beneath(int dirfd, std::string_view name, std::string& error);

// The whole content of a regular file of at most `limit` bytes.
bool read_small_file(int fd, std::size_t limit, std::string& out, std::string& error);

}  // namespace trust
