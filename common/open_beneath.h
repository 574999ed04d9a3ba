// Opening a name beneath a directory: the kernel resolves it (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS), so no absolute name, no ".."
// that climbs out and no symbolic link that leads out of the directory is
// followed. Shared by the image checks and the proof of signed bundle files.
#pragma once

// openat2 of `name` beneath `dirfd` with `flags` (O_CLOEXEC is added),
// retried on EINTR and EAGAIN. A descriptor, or -1 with errno set (EXDEV or
// ELOOP for a name that leads out of the directory).
int open_beneath_dir(int dirfd, const char* name, int flags);

// openat2 of `path` relative to `dirfd` (or AT_FDCWD) with `flags` (O_CLOEXEC
// is added), retried on EINTR and EAGAIN, following no symbolic link in any
// of its components (RESOLVE_NO_SYMLINKS): a descriptor, or -1 with errno set
// (ELOOP for a link on the way). Where openat2 is refused (ENOSYS), the path
// is walked one name at a time with O_NOFOLLOW, to the same effect.
int open_without_links(int dirfd, const char* path, int flags);
