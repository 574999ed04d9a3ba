/*
 * Covers each path a child program will open with a read-only copy of its proven bytes, inside a
 * new mount namespace, and checks that the path now resolves to that copy. pin_proven_files runs
 * every step in order and stops at the first failure. It returns an errno either from fail, which
 * takes errno (EIO when errno is 0), or from refuse, which is given one. Covers placed before a
 * failure stay in place.
 */
#include "trust/pinned_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/owned_fd.h"

namespace trust {

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

int fail(std::string& error, const std::string& what) {
    const int err = errno ? errno : EIO;
    error = what + " (" + std::strerror(err) + ")";
    return err;
}

int refuse(std::string& error, const std::string& what, int err) {
    error = what;
    return err;
}

// Copies all of `from` (from offset 0, with pread) to `to`.
bool copy_all(int from, int to) {
    // The 64 KiB buffer lives on the stack, and pread leaves the offset of proven_fd where it was.
    char buf[kCopyChunk];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(from, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        offset += n;
        // write may take fewer bytes than asked, so this loop writes the rest of the piece before
        // the next read.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
    }
}

}  // namespace

int pin_proven_files(const std::vector<PinnedFile>& files, std::string& error) {
    // With no files nothing is changed, not even the namespace.
    if (files.empty()) return 0;
    if (unshare(CLONE_NEWNS) != 0) return fail(error, "cannot make a mount namespace");
    // Marking every mount private, recursively, keeps the covers made below from propagating to
    // the mounts shared with the parent.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(error, "cannot make the mounts private");
    // A file system of the child's own, attached nowhere: nobody else can
    // reach the copies.
    OwnedFd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!fs) return fail(error, "cannot make a file system for the copies");
    if (fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0700", 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return fail(error, "cannot make a file system for the copies");
    // The tmpfs is mounted nosuid, nodev and noexec but attached to no path; only the store
    // descriptor reaches it.
    OwnedFd store(fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
    if (!store) return fail(error, "cannot make a file system for the copies");

    for (std::size_t i = 0; i < files.size(); ++i) {
        const PinnedFile& f = files[i];
        // The file the path names now, as the program will resolve it.
        OwnedFd target(open(f.path.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (!target || fstat(target.get(), &st) != 0) return fail(error, f.path + " cannot be opened");
        if (!S_ISREG(st.st_mode)) return refuse(error, f.path + " is not a regular file", EINVAL);
        const std::string name = "copy" + std::to_string(i);
        // The copies are named copy0, copy1 and so on, and O_EXCL refuses a name that already
        // exists.
        OwnedFd copy(openat(store.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0444));
        if (!copy || !copy_all(f.proven_fd, copy.get())) return fail(error, f.path + " cannot be copied");
        struct stat copied {};
        if (fstat(copy.get(), &copied) != 0) return fail(error, f.path + " cannot be copied");
        // OPEN_TREE_CLONE makes a detached mount of just this one file, which move_mount then
        // places over target.
        OwnedFd tree(open_tree(store.get(), name.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (!tree) return fail(error, f.path + " cannot be covered");
        mount_attr ro{};
        ro.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &ro, sizeof ro) != 0)
            return fail(error, f.path + " cannot be covered");
        if (move_mount(tree.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
            return fail(error, f.path + " cannot be covered");
        // The path, resolved again as the program will, must open the copy:
        // a file swapped in between (which removes the cover) is caught.
        struct stat now {};
        if (stat(f.path.c_str(), &now) != 0) return fail(error, f.path + " cannot be opened");
        // Device and inode must equal the copy's; any other file means the path changed between
        // the open of target and the cover.
        if (now.st_dev != copied.st_dev || now.st_ino != copied.st_ino)
            return refuse(error, f.path + " was replaced while it was being protected", ESTALE);
    }
    return 0;
}

}  // namespace trust
