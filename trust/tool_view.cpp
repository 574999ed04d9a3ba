#include "trust/tool_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_file.h"
#include "trust/file_hash.h"
#include "trust/sodium_init.h"

namespace trust {

namespace {

constexpr std::size_t kCopyChunk = kHashReadBytes;

TrustFailure failure(TrustFault fault, std::string file, std::string reason) {
    return TrustFailure{fault, std::move(file), 0, std::move(reason)};
}

std::string errno_text(int err) { return std::string(" (") + std::strerror(err) + ")"; }

// A new tmpfs of at most `bytes`, mounted nowhere: the descriptor of its root.
OwnedFd detached_tmpfs(std::size_t bytes, int& err) {
    OwnedFd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
    const std::string size = std::to_string(bytes);
    if (!fs || fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", size.c_str(), 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        err = errno;
        return OwnedFd();
    }
    OwnedFd mnt(fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
    if (!mnt) err = errno;
    return mnt;
}

// Makes the directories of `name` (a normalised bundle name) beneath `dir`.
bool make_parents(int dir, const std::string& name) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (mkdirat(dir, name.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

const ViewedFile* ToolView::file(std::string_view name) const {
    const std::string key = normalized_bundle_name(name);
    for (const ViewedFile& f : files_)
        if (f.name == key) return &f;
    return nullptr;
}

std::optional<TrustFailure> ToolView::make(const VerifiedBundle& bundle, const std::string& dir_name,
                                           const std::vector<std::string>& names, const std::string& start,
                                           ToolView& out) {
    ensure_sodium();
    // A view the kernel refuses: a failure of the bundle directory that
    // names what could not be made and the start it stopped.
    auto refused = [&](const std::string& what, int error) {
        return failure(TrustFault::file_unusable, bundle.path_of(""),
                       "no view of the bundle can be made for the tool: " + what + errno_text(error) +
                           (start.empty() ? "" : " (" + start + ")"));
    };
    ToolView view;
    int err = 0;
    view.files_fd_ = detached_tmpfs(kMaxViewBytes, err);
    if (!view.files_fd_) return refused("a file system for the copies", err);
    std::vector<unsigned char> buf(kCopyChunk);
    for (const std::string& wanted : names) {
        const ManifestEntry* entry = bundle.listed(wanted);
        if (!entry)
            return failure(TrustFault::file_unlisted, bundle.path_of(wanted), "not in the signed checksum list");
        if (view.file(entry->name)) continue;
        std::string error;
        OwnedFd src = open_usable_file(bundle.dir_fd(), entry->name, error);
        if (!src) return failure(TrustFault::file_unusable, bundle.path_of(wanted), error);
        struct stat st {};
        if (fstat(src.get(), &st) != 0)
            return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be read" + errno_text(errno));
        const mode_t mode = (st.st_mode & 0111) != 0 ? 0555 : 0444;
        if (!make_parents(view.files_fd_.get(), entry->name))
            return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be copied" + errno_text(errno));
        OwnedFd copy(openat(view.files_fd_.get(), entry->name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode));
        if (!copy)
            return failure(TrustFault::file_unusable, bundle.path_of(wanted), "cannot be copied" + errno_text(errno));
        Sha256Hasher hasher;
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = read(src.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return failure(TrustFault::file_unusable, bundle.path_of(wanted),
                               "cannot be read" + errno_text(errno));
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
            // The file may have grown since it was judged usable.
            if (total > kMaxProvenFileBytes)
                return failure(TrustFault::file_unusable, bundle.path_of(wanted),
                               "is larger than " + std::to_string(kMaxProvenFileBytes) + " bytes");
            hasher.update(buf.data(), static_cast<std::size_t>(n));
            if (const int werr = write_all(copy.get(), std::string_view(reinterpret_cast<const char*>(buf.data()),
                                                                        static_cast<std::size_t>(n)));
                werr != 0) {
                return failure(TrustFault::file_unusable, bundle.path_of(wanted),
                               werr == ENOSPC ? "does not fit the tool's view: the files it needs exceed " +
                                                    std::to_string(kMaxViewBytes) + " bytes"
                                              : "cannot be copied" + errno_text(werr));
            }
        }
        ViewedFile f;
        f.name = entry->name;
        f.size = total;
        f.digest = hasher.finish();
        if (sodium_memcmp(f.digest.data(), entry->digest.data(), f.digest.size()) != 0)
            return failure(TrustFault::hash_mismatch, bundle.path_of(wanted),
                           "SHA-256 " + sha256_hex(f.digest) + " differs from the signed " +
                               sha256_hex(entry->digest));
        view.files_.push_back(std::move(f));
    }
    // The copies can no longer change, through any path.
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(view.files_fd_.get(), "", AT_EMPTY_PATH, &ro, sizeof ro) != 0)
        return refused("the copies cannot be made read-only", errno);
    view.root_ = detached_tmpfs(kViewScratchBytes, err);
    if (!view.root_)
        return refused("a working directory", err);
    if (mkdirat(view.root_.get(), dir_name.c_str(), 0755) != 0 ||
        move_mount(view.files_fd_.get(), "", view.root_.get(), dir_name.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return refused("the copies cannot be put in place", errno);
    out = std::move(view);
    return std::nullopt;
}

std::optional<TrustFailure> ToolView::prove_again(const VerifiedBundle& bundle, std::string_view name) const {
    const ManifestEntry* entry = bundle.listed(name);
    if (!entry) return failure(TrustFault::file_unlisted, bundle.path_of(name), "not in the signed checksum list");
    const OwnedFd fd(openat(files_fd_.get(), entry->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Sha256 got{};
    std::string error;
    if (!fd) return failure(TrustFault::file_unusable, bundle.path_of(name), "has no copy in the tool's view");
    if (!sha256_of_fd(fd.get(), got, error)) return failure(TrustFault::file_unusable, bundle.path_of(name), error);
    if (sodium_memcmp(got.data(), entry->digest.data(), got.size()) != 0)
        return failure(TrustFault::hash_mismatch, bundle.path_of(name),
                       "SHA-256 " + sha256_hex(got) + " differs from the signed " + sha256_hex(entry->digest));
    return std::nullopt;
}

int ToolView::enter() const {
    if (!root_) return EBADF;
    if (unshare(CLONE_NEWNS) != 0) return errno;
    // Nothing mounted here reaches another namespace, nothing mounted
    // elsewhere reaches this one.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    // Attached, the view has a path, so that a tool that asks for its
    // working directory (getcwd, a wrapper's `pwd`) gets an answer.
    if (move_mount(root_.get(), "", AT_FDCWD, ".", MOVE_MOUNT_F_EMPTY_PATH) != 0) return errno;
    if (fchdir(root_.get()) != 0) return errno;
    return 0;
}

std::string ToolView::enter_failure_text(int error) {
    return "the view of the bundle cannot be entered (" + std::string(std::strerror(error)) + ")";
}

}  // namespace trust
