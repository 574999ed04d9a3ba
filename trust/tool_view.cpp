/*
 * Builds the tool's view of proven copies and hands each start a working directory onto them.
 * make() creates a detached tmpfs written only through files_rw_, copies each named file in
 * through copy_in, which hashes the bytes as it writes them and compares the digest with the
 * signed entry, and then clones that mount read-only as files_ro_. hold_images() later swaps the
 * adapter images held after the first tool_files_ entries of files_. open_start() gives each start
 * a fresh scratch tmpfs with a clone of files_ro_ moved onto dir_name_, and ViewStart::enter()
 * attaches it in the child. The order is make(), then hold_images() as often as needed, then
 * open_start() once per start.
 */
#include "trust/tool_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_file.h"
#include "trust/file_hash.h"
#include "trust/sodium_init.h"

namespace trust {

namespace {

// The caller allocates one buffer of this size and copy_in reuses it for every file.
constexpr std::size_t kCopyChunk = kHashReadBytes;

// The line is always 0: a copy fails for a whole file, never for a line of the list.
TrustFailure failure(TrustFault fault, std::string file, std::string reason) {
    return TrustFailure{fault, std::move(file), 0, std::move(reason)};
}

// Starts with a space and wraps the strerror text in parentheses so it can be appended straight to
// a reason, as in "cannot be copied (No space left on device)".
std::string errno_text(int err) { return std::string(" (") + std::strerror(err) + ")"; }

// A new tmpfs of at most `bytes`, mounted nowhere: the descriptor of its root.
OwnedFd detached_tmpfs(std::size_t bytes, int& err) {
    // The filesystem context is given a size and a mode and then created, and fsmount turns it
    // into a mount descriptor attached to no path. The context descriptor is closed when `fs` goes
    // out of scope.
    OwnedFd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
    const std::string size = std::to_string(bytes);
    // The chain stops at the first call that fails, and `err` takes that call's errno.
    if (!fs || fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", size.c_str(), 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        err = errno;
        return OwnedFd();
    }
    // With NOSUID and NODEV, no copy can gain set-id powers or act as a device node, whatever bits
    // it had in the bundle.
    OwnedFd mnt(fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
    if (!mnt) err = errno;
    return mnt;
}

// Makes the directories of `name` (a normalised bundle name) beneath `dir`.
bool make_parents(int dir, const std::string& name) {
    // For "a/b/c.bin" this makes "a" and then "a/b"; the last segment is the file itself and is
    // left to the caller. EEXIST is accepted so that two files in one directory can both be
    // copied. On failure errno is left for the caller's message.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (mkdirat(dir, name.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A view the kernel refuses: a failure of the bundle directory that names
// what could not be made and the start it stopped.
TrustFailure refused(const VerifiedBundle& bundle, const std::string& what, int error, const std::string& start) {
    // path_of("") gives the bundle directory path with a trailing '/'.
    return failure(TrustFault::file_unusable, bundle.path_of(""),
                   "no view of the bundle can be made for the tool: " + what + errno_text(error) +
                       (start.empty() ? "" : " (" + start + ")"));
}

}  // namespace

// The name is normalised first, so "./a//b" finds the entry "a/b". The search is linear over the
// few files a view holds.
const ViewedFile* ToolView::file(std::string_view name) const {
    const std::string key = normalized_bundle_name(name);
    for (const ViewedFile& f : files_)
        if (f.name == key) return &f;
    return nullptr;
}

// Copies one listed file into the view and proves it while copying. Every early return after the
// copy is created removes the copy again, so files_ only ever lists copies whose bytes matched the
// signed digest.
std::optional<TrustFailure> ToolView::copy_in(const VerifiedBundle& bundle, const std::string& wanted,
                                              std::size_t budget, std::vector<unsigned char>& buf) {
    // A name missing from the signed list fails before anything in the bundle is opened.
    const ManifestEntry* entry = bundle.listed(wanted);
    if (!entry) return failure(TrustFault::file_unlisted, bundle.path_of(wanted), "not in the signed checksum list");
    // A file already held is neither read again nor counted against the budget. This is how
    // hold_images keeps its images and why a name given twice is harmless.
    if (file(entry->name)) return std::nullopt;
    std::string error;
    OwnedFd src = open_usable_file(bundle.dir_fd(), entry->name, error);
    if (!src) return failure(TrustFault::file_unusable, bundle.path_of(wanted), error);
    struct stat st {};
    if (fstat(src.get(), &st) != 0)
        return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be read" + errno_text(errno));
    // Any execute bit gives 0555, otherwise 0444: 0750 becomes 0555 and 0640 becomes 0444. The
    // open that creates the copy still returns a writable descriptor.
    const mode_t mode = (st.st_mode & 0111) != 0 ? 0555 : 0444;
    if (!make_parents(files_rw_.get(), entry->name))
        return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be copied" + errno_text(errno));
    // O_EXCL creates a new file and never writes into one that is already there.
    OwnedFd copy(openat(files_rw_.get(), entry->name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
    if (!copy)
        return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be copied" + errno_text(errno));
    // A copy that is not proven whole is not left behind.
    bool proven = false;
    // Scope guard. It holds references to the name and the flag, both of which outlive it, and it
    // unlinks the copy on every return until `proven` is set.
    struct Unlink {
        int dir;
        const std::string& name;
        const bool& keep;
        ~Unlink() {
            if (!keep) unlinkat(dir, name.c_str(), 0);
        }
    } unlink_unproven{files_rw_.get(), entry->name, proven};
    Sha256Hasher hasher;
    std::size_t total = 0;
    for (;;) {
        // EINTR is retried; any other read error drops the copy.
        const ssize_t n = read(src.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be read" + errno_text(errno));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        // This counts bytes read even for a copy that is later refused.
        bytes_copied_ += static_cast<std::size_t>(n);
        // The file may have grown since it was judged usable.
        if (total > kMaxProvenFileBytes)
            return failure(TrustFault::file_unusable, bundle.path_of(wanted),
                           "is larger than " + std::to_string(kMaxProvenFileBytes) + " bytes");
        // The budget is checked against this file's running total before each write. Going over it
        // reports ENOSPC without writing, just as a full tmpfs would. With a budget of 10 and
        // 8-byte chunks, the second chunk makes the total 16 and fails.
        const int werr = total > budget ? ENOSPC
                                         : write_all(copy.get(), std::string_view(reinterpret_cast<const char*>(buf.data()),
                                                                                  static_cast<std::size_t>(n)));
        if (werr != 0) {
            return failure(TrustFault::file_unusable, bundle.path_of(wanted),
                           werr == ENOSPC ? "does not fit the tool's view: the files it needs exceed " +
                                                std::to_string(kMaxViewBytes) + " bytes"
                                          : "cannot be copied" + errno_text(werr));
        }
        // The digest covers exactly the bytes written, so it proves the copy and not whatever the
        // bundle file holds later.
        hasher.update(buf.data(), static_cast<std::size_t>(n));
    }
    ViewedFile f;
    f.name = entry->name;
    f.size = total;
    f.digest = hasher.finish();
    // sodium_memcmp compares all 32 bytes in constant time and returns 0 when they are equal.
    if (sodium_memcmp(f.digest.data(), entry->digest.data(), f.digest.size()) != 0)
        return failure(TrustFault::hash_mismatch, bundle.path_of(wanted),
                       "SHA-256 " + sha256_hex(f.digest) + " differs from the signed " + sha256_hex(entry->digest));
    // From this point the guard keeps the file.
    proven = true;
    files_.push_back(std::move(f));
    return std::nullopt;
}

// The view is built in a local and moved into `out` only once every step has worked, so a failure
// leaves `out` as it was. ensure_sodium runs first because copy_in compares with sodium_memcmp.
std::optional<TrustFailure> ToolView::make(const VerifiedBundle& bundle, const std::string& dir_name,
                                           const std::vector<std::string>& names, const std::string& start,
                                           ToolView& out) {
    ensure_sodium();
    ToolView view;
    view.dir_name_ = dir_name;
    int err = 0;
    // Room for the tool's files and the images of one adapter.
    view.files_rw_ = detached_tmpfs(kMaxViewBytes + kMaxViewImages * kMaxProvenFileBytes, err);
    if (!view.files_rw_) return refused(bundle, "a file system for the copies", err, start);
    std::vector<unsigned char> buf(kCopyChunk);
    std::size_t used = 0;
    for (const std::string& wanted : names) {
        // Each file's budget is what is left of kMaxViewBytes, and `used` is recomputed from the
        // sizes held after each copy. A copy succeeds only if it fits its budget, so `used` never
        // passes kMaxViewBytes and the subtraction cannot wrap.
        if (auto f = view.copy_in(bundle, wanted, kMaxViewBytes - used, buf)) return f;
        used = 0;
        for (const ViewedFile& f : view.files_) used += f.size;
    }
    // Entries before this index are the tool's; hold_images never drops them.
    view.tool_files_ = view.files_.size();
    // What the starts are given: the copies, which no start can change.
    view.files_ro_ = OwnedFd(open_tree(view.files_rw_.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!view.files_ro_) return refused(bundle, "the copies cannot be made read-only", errno, start);
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(view.files_ro_.get(), "", AT_EMPTY_PATH, &ro, sizeof ro) != 0)
        return refused(bundle, "the copies cannot be made read-only", errno, start);
    // Moved out only after the read-only clone exists, which is what operator bool tests.
    out = std::move(view);
    return std::nullopt;
}

// Names are normalised and duplicates removed before counting, so the same image named two ways
// counts once.
std::optional<TrustFailure> ToolView::hold_images(const VerifiedBundle& bundle, const std::vector<std::string>& images) {
    std::vector<std::string> keys;
    for (const std::string& image : images) {
        std::string key = normalized_bundle_name(image);
        if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
    }
    // The count is checked before anything is dropped; the failure names the last image asked for.
    if (keys.size() > kMaxViewImages)
        return failure(TrustFault::file_unusable, bundle.path_of(images.back()),
                       "is one image more than the " + std::to_string(kMaxViewImages) + " a view holds");
    // Drop the images no longer wanted before any new one is read.
    for (std::size_t i = files_.size(); i-- > tool_files_;) {
        if (std::ranges::find(keys, files_[i].name) != keys.end()) continue;
        unlinkat(files_rw_.get(), files_[i].name.c_str(), 0);
        files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::vector<unsigned char> buf(kCopyChunk);
    // Images already held are skipped inside copy_in. If a later image fails, the new images
    // before it stay held.
    for (const std::string& image : images)
        if (auto f = copy_in(bundle, image, kMaxProvenFileBytes, buf)) return f;
    return std::nullopt;
}

// Builds one start's private scratch tmpfs, capped at kViewScratchBytes, and places a fresh clone
// of the read-only copies on dir_name_ inside it. The errno reported is from whichever step
// failed.
std::optional<TrustFailure> ToolView::open_start(const VerifiedBundle& bundle, const std::string& start,
                                                 ViewStart& out) const {
    int err = 0;
    ViewStart s;
    s.root_ = detached_tmpfs(kViewScratchBytes, err);
    if (!s.root_) return refused(bundle, "a working directory", err, start);
    const OwnedFd copies(open_tree(files_ro_.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!copies || mkdirat(s.root_.get(), dir_name_.c_str(), 0755) != 0 ||
        move_mount(copies.get(), "", s.root_.get(), dir_name_.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return refused(bundle, "the copies cannot be put in place", errno, start);
    out = std::move(s);
    return std::nullopt;
}

// Returns errno values and never throws, so it can run between fork and exec.
int ViewStart::enter() const {
    // A default or moved-from start has no root to attach.
    if (!root_) return EBADF;
    if (unshare(CLONE_NEWNS) != 0) return errno;
    // Nothing mounted here reaches another namespace, nothing mounted
    // elsewhere reaches this one.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    // Attached, the view has a path, so that a tool that asks for its
    // working directory (getcwd, a wrapper's `pwd`) gets an answer.
    if (move_mount(root_.get(), "", AT_FDCWD, ".", MOVE_MOUNT_F_EMPTY_PATH) != 0) return errno;
    // The process's working directory still names the directory underneath the new mount, so
    // fchdir to the mount's root is what puts relative paths inside the view.
    if (fchdir(root_.get()) != 0) return errno;
    return 0;
}

// Runs outside enter(), since it allocates. For EPERM, for example, the text ends "(Operation not
// permitted)".
std::string ViewStart::enter_failure_text(int error) {
    return "the view of the bundle cannot be entered (" + std::string(std::strerror(error)) + ")";
}

}  // namespace trust
