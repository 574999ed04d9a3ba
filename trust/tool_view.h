// The view of a signed bundle that the EPROM tool runs in. A tool is started
// by path ("./nic_fw/zer1_azevi") and opens its images and its own files by
// path, so the proof of the bundle holds for what it reads only when no
// other process can change what those paths name. The proven copies live in
// a file system of their own (a tmpfs made with fsmount, attached to no path
// of any mount namespace): the tool's files, copied once per run, and the
// images of the adapter in hand, each hashed while it was copied and
// compared with the signed list. Nothing but the view itself writes there,
// through a descriptor no start inherits; the starts see the copies through
// a read-only mount.
//
// Each start of the tool gets a working directory of its own, a second
// tmpfs whose NAME/ directory is a read-only mount of the copies. In the
// child, just before exec, it is attached over the working directory in a
// private mount namespace and entered: the command line stays as it is, a
// script finds its interpreter, an ELF tool finds its $ORIGIN libraries, and
// what happens to the bundle's own paths meanwhile reaches nothing the tool
// can see.
//
// The working directory of a start (outside NAME/) is writable, so that a
// tool can write its log there; it is a private scratch space of at most
// kViewScratchBytes, which the run can still read after the tool has ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.h"
#include "trust/sha256sums.h"
#include "trust/verified_bundle.h"

namespace trust {

// The most that the proven copies of the tool's files may take together.
inline constexpr std::size_t kMaxViewBytes = 2 * kMaxProvenFileBytes;
// The images of one adapter held in a view at a time.
inline constexpr std::size_t kMaxViewImages = 2;
// What a tool may write into its working directory.
inline constexpr std::size_t kViewScratchBytes = 64 * 1024 * 1024;

// One file copied into a view: its name in the bundle and the SHA-256 of the
// bytes copied (the signed one) and their number.
struct ViewedFile {
    std::string name;
    Sha256 digest{};
    std::size_t size = 0;
};

// The working directory of one start of the tool, with the view's copies on
// the bundle directory's name.
class ViewStart {
public:
    // For the child between fork and exec: enters a private mount namespace,
    // attaches the working directory over the current one there and makes
    // it the working directory. 0, or an errno; the child must then not
    // exec. Makes no allocation. A start is entered once.
    int enter() const;

    // Why enter() failed, for an event: "the view of the bundle cannot be
    // entered (REASON)".
    static std::string enter_failure_text(int error);

    // The working directory, to read what the tool left there once it has
    // ended.
    int dir_fd() const { return root_.get(); }

    explicit operator bool() const { return static_cast<bool>(root_); }

private:
    friend class ToolView;
    OwnedFd root_;
};

class ToolView {
public:
    ToolView() = default;
    ToolView(ToolView&&) = default;
    ToolView& operator=(ToolView&&) = default;

    // Builds a view whose directory `dir_name` (the bundle directory as the
    // command lines name it, e.g. "nic_fw") holds proven copies of `names`
    // of `bundle` (the tool and the files it needs): each is opened beneath
    // the bundle, must be usable (open_usable_file), is hashed while it is
    // copied and compared with its signed entry. An executable file (any
    // run bit) is copied with mode 0555, any other with 0444. A failure
    // names the file and the reason; a kernel that refuses the view is a
    // file_unusable failure of the bundle directory, whose reason ends with
    // " (<start>)" when `start` (the start of the tool the view is made
    // for) is given.
    static std::optional<TrustFailure> make(const VerifiedBundle& bundle, const std::string& dir_name,
                                            const std::vector<std::string>& names, const std::string& start,
                                            ToolView& out);

    // Makes the images the view holds `images` (at most kMaxViewImages):
    // an image held already is kept as it is, read from the bundle no more;
    // the others held are dropped first, then each new one is copied in as
    // make() copies. A file of the tool's is never dropped. After a failure
    // the view holds none of the failed image.
    std::optional<TrustFailure> hold_images(const VerifiedBundle& bundle, const std::vector<std::string>& images);

    // A working directory for one start, with the copies as they are now.
    // A kernel that refuses it fails as make() says, for `start`.
    std::optional<TrustFailure> open_start(const VerifiedBundle& bundle, const std::string& start,
                                           ViewStart& out) const;

    // Every file of the view: the tool's files, then the images held.
    const std::vector<ViewedFile>& files() const { return files_; }
    const ViewedFile* file(std::string_view name) const;

    // The bytes read from the bundle and hashed into the view so far.
    std::size_t bytes_copied() const { return bytes_copied_; }

    explicit operator bool() const { return static_cast<bool>(files_ro_); }

private:
    std::optional<TrustFailure> copy_in(const VerifiedBundle& bundle, const std::string& wanted,
                                        std::size_t budget, std::vector<unsigned char>& buf);

    std::string dir_name_;
    OwnedFd files_rw_;  // the file system of the copies, as the view writes it
    OwnedFd files_ro_;  // the same, read-only: what each start is given
    std::vector<ViewedFile> files_;
    std::size_t tool_files_ = 0;  // the first entries of files_
    std::size_t bytes_copied_ = 0;
};

}  // namespace trust
