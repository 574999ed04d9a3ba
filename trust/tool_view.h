// The view of a signed bundle that the EPROM tool runs in. A tool is started
// by path ("./nic_fw/zer1_azevi") and opens its images and its own files by
// path, so the proof of the bundle holds for what it reads only when no
// other process can change what those paths name. A view is a file system of
// its own (a tmpfs made with fsmount, attached to no path of any mount
// namespace) whose NAME/ directory is a second, read-only tmpfs holding
// copies of the files the start needs, each hashed while it was copied and
// compared with the signed list. In the child, just before exec, the view is
// attached over the working directory in a private mount namespace and
// entered: the command line stays as it is, a script finds its interpreter,
// an ELF tool finds its $ORIGIN libraries, and what happens to the bundle's
// own paths meanwhile reaches nothing the tool can see.
//
// The working directory of the view (outside NAME/) is writable, so that a
// tool can write its log there; it is a private scratch space of at most
// kViewScratchBytes, dropped when the tool and all it started have ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.h"
#include "trust/sha256sums.h"
#include "trust/verified_bundle.h"

namespace trust {

// The most that the proven copies of one view may take together.
inline constexpr std::size_t kMaxViewBytes = 2 * kMaxProvenFileBytes;
// What a tool may write into its working directory.
inline constexpr std::size_t kViewScratchBytes = 64 * 1024 * 1024;

// One file copied into a view: its name in the bundle and the SHA-256 of the
// bytes copied (the signed one) and their number.
struct ViewedFile {
    std::string name;
    Sha256 digest{};
    std::size_t size = 0;
};

class ToolView {
public:
    ToolView() = default;
    ToolView(ToolView&&) = default;
    ToolView& operator=(ToolView&&) = default;

    // Builds a view whose directory `dir_name` (the bundle directory as the
    // command lines name it, e.g. "nic_fw") holds proven copies of `names`
    // of `bundle`: each is opened beneath the bundle, must be usable
    // (open_usable_file), is hashed while it is copied and compared with its
    // signed entry. An executable file (any run bit) is copied with mode
    // 0555, any other with 0444. A failure names the file and the reason;
    // a kernel that refuses the view is a file_unusable failure of the
    // bundle directory, whose reason ends with " (<start>)" when `start`
    // (the start of the tool the view is for) is given.
    static std::optional<TrustFailure> make(const VerifiedBundle& bundle, const std::string& dir_name,
                                            const std::vector<std::string>& names, const std::string& start,
                                            ToolView& out);

    const std::vector<ViewedFile>& files() const { return files_; }
    const ViewedFile* file(std::string_view name) const;

    // Hashes the copy of `name` in the view again and compares it with the
    // signed entry: the proof of an image at its own write.
    std::optional<TrustFailure> prove_again(const VerifiedBundle& bundle, std::string_view name) const;

    // For the child between fork and exec: enters a private mount namespace,
    // attaches the view over the working directory there and makes it the
    // working directory. 0, or an errno; the child must then not exec.
    // Makes no allocation.
    int enter() const;

    // Why enter() failed, for an event: "the view of the bundle cannot be
    // entered (REASON)".
    static std::string enter_failure_text(int error);

    explicit operator bool() const { return static_cast<bool>(root_); }

private:
    OwnedFd root_;   // the writable working directory, with the copies on dir_name
    OwnedFd files_fd_;  // the read-only file system of the copies
    std::vector<ViewedFile> files_;
};

}  // namespace trust
