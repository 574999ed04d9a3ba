// Image names of the firmware catalog: a name is a file inside the bundle
// directory ("./nic_fw/"). The flashing step checks both images of an
// adapter with this before the first write, and the bundle checker reports
// the same faults, so what one refuses the other names.
#pragma once

#include <optional>
#include <string>

enum class ImageFault {
    outside,   // absolute, a ".." segment, a link out of the directory, empty or
               // a NUL byte: never handed to the tool
    unusable,  // absent, not a regular file, unreadable or empty
};

struct ImageProblem {
    ImageFault fault;
    std::string reason;  // e.g. "does not exist", "has a \"..\" segment"
};

// Why `name` does not name a usable image inside `dir` (which ends with '/'),
// or nullopt when it does. Relative names below `dir`, subfolders included,
// are fine. The name is resolved beneath `dir`: a symbolic link that stays
// inside it is followed, one that leaves it (or has an absolute target) is
// refused as `outside`. The type is checked before the file is opened, so a
// device node or a FIFO is never opened; the file must be a readable,
// non-empty regular file.
std::optional<ImageProblem> check_image_file(const std::string& dir, const std::string& name);

// Only the lexical part: absolute names, ".." segments, empty names and NUL
// bytes.
std::optional<ImageProblem> check_image_name(const std::string& name);
