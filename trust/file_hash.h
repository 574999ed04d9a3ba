// SHA-256 of what a descriptor holds, and the bounded reading of small files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/owned_fd.h"
#include "trust/sha256sums.h"

namespace trust {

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
