#include "run/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "run/console.h"

namespace {

int g_held_fd = -1;

// Refuses the run: nothing is probed or flashed.
int32_t refuse(RunState& st, int event_log_line, const std::string& reason) {
    open_event_log(st.log, event_log_line);
    log_event(st.log, TAG_ERROR, "Cannot take the run lock %s (%s); nothing was probed or flashed\n", kRunLockPath,
              reason.c_str());
    print_message(st, format_bounded(kMessageSize, "\nCannot take the run lock %s (%s); nothing was done. \n",
                                     kRunLockPath, reason.c_str()));
    return kStatusLockHeld;
}

}  // namespace

int held_run_lock_fd() { return g_held_fd; }

RunLock::~RunLock() {
    if (fd_ >= 0) {
        if (g_held_fd == fd_) g_held_fd = -1;
        ::close(fd_);
    }
}

int32_t RunLock::take(RunState& st, int event_log_line) {
    // Close-on-exec: only the EPROM tool inherits it (the process runner
    // passes it on). No link is followed, and a FIFO or device cannot hang
    // the open. A read-only descriptor is enough for flock.
    const int fd =
        ::open(kRunLockPath, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int err = errno;
        return refuse(st, event_log_line, std::strerror(err));
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0) {
        const std::string reason = !S_ISREG(sb.st_mode) ? "not a regular file" : "not owned by root";
        ::close(fd);
        return refuse(st, event_log_line, reason);
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        fd_ = fd;
        g_held_fd = fd;
        return 0;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return refuse(st, event_log_line, std::strerror(err));
    open_event_log(st.log, event_log_line);
    log_event(st.log, TAG_ERROR, "Another run holds the run lock %s; nothing was probed or flashed\n", kRunLockPath);
    print_message(st, format_bounded(kMessageSize,
                                     "\nAnother firmware update run holds %s; nothing was done. \n", kRunLockPath));
    return kStatusLockHeld;
}
