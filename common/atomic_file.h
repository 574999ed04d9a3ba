// Replacing a file whole: the new content goes to a new file beside the
// target, which is synced and renamed over the target, and the directory is
// synced, so that a reader sees the old file or the new one, never a part,
// and a power loss cannot bring the old one back. The directory is opened
// once: the new file is created, renamed and synced beneath that descriptor,
// so a directory renamed or replaced in between cannot redirect it, and
// neither the new file's name nor the target is followed if it is a link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct ReplaceOptions {
    // The new file's name: ".<name>.XXXXXX" (a name readers of a folder of
    // "*.prom" files skip) rather than "<name>.XXXXXX".
    bool hidden_temporary = false;
    // The mode of the new file; none: the mode of the regular file it
    // replaces, or that of a newly created file (0666 less the umask).
    std::optional<mode_t> mode;
    // Mode bits the new file never has, whatever `mode` gives.
    mode_t mode_dropped = 0;
    // The target's directory is opened without following a symbolic link in
    // any component of its path (ELOOP, at the OpenDirectory step, if one
    // is there), so that whoever owns a directory on the way cannot send the
    // file elsewhere.
    bool directory_without_links = false;
};

struct ReplaceFailure {
    enum class Step { OpenDirectory, Create, Mode, Write, Sync, Close, Rename, SyncDirectory };
    Step step;
    int error;              // the system error number
    std::string directory;  // the target's directory
    std::string temporary;  // the new file's path, when it was created
};

// Writes the file `target` anew with what `write` writes to the descriptor
// it is handed (it returns 0, or the system error number). Nothing when the
// target was replaced; otherwise why not, and no new file is left behind
// (unless only the final sync of the directory failed, after the rename).
std::optional<ReplaceFailure> replace_file(const std::string& target, const ReplaceOptions& options,
                                           const std::function<int(int fd)>& write);

// The same, for the file `name` beneath the directory `dir_fd` that the
// caller opened (and checked) itself; `directory` is its path, for the
// failure's text.
std::optional<ReplaceFailure> replace_file_at(int dir_fd, const std::string& directory, const std::string& name,
                                              const ReplaceOptions& options, const std::function<int(int fd)>& write);

// Writes all of `data` to `fd`, again after an interruption or a short write.
// 0, or the system error number (ENOSPC for a write that wrote nothing).
int write_all(int fd, std::string_view data);
