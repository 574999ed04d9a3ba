#include "front/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "front/console.h"

RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);
}

int32_t RunLock::take(RunState& st, int event_log_line) {
    // Close-on-exec: the tools qelvex runs must not hold the lock after it.
    // A read-only descriptor is enough for flock, and a link planted in the
    // shared lock directory is not followed.
    const int fd = ::open(kRunLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) {
        const int err = errno;
        open_event_log(st.log, event_log_line);
        log_event(st.log, TAG_WARNING, "Cannot open the run lock %s (%s); going on without it\n", kRunLockPath,
                  std::strerror(err));
        return 0;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        fd_ = fd;
        return 0;
    }
    const int err = errno;
    ::close(fd);
    open_event_log(st.log, event_log_line);
    if (err != EWOULDBLOCK) {
        log_event(st.log, TAG_WARNING, "Cannot lock the run lock %s (%s); going on without it\n", kRunLockPath,
                  std::strerror(err));
        return 0;
    }
    log_event(st.log, TAG_ERROR, "Another run holds the run lock %s; nothing was probed or flashed\n", kRunLockPath);
    print_message(st, format_bounded(kMessageSize,
                                     "\nAnother firmware update run holds %s; nothing was done. \n", kRunLockPath));
    return kStatusLockHeld;
}
