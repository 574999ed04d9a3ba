/*
 * Marks the host as needing a reboot by making a marker file and recording a package name in a
 * list file beside it, both beneath a given directory. open_regular opens each path without
 * following a final link and rejects anything that is not a regular file. mark_reboot_required
 * writes the marker text only into an empty marker. It then reads the list back through contents
 * and appends the package line only when no line equals it exactly.
 */
#include "records/reboot_required.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/owned_fd.h"

namespace {


// Opens a regular file for reading and appending (created mode 0644);
// returns "" or what went wrong.
std::string open_regular(const std::filesystem::path& path, int& fd) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open, so the S_ISREG check below can
    // reject it. O_APPEND puts every write at the end whatever the file offset.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot open " + path.string() + ": " + std::strerror(errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return path.string() + " is not a regular file";
    }
    return "";
}

std::string contents(int fd) {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // pread reads from an explicit offset, so the descriptor's offset doesn't matter; a read
        // error ends the loop like end of file.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
        // Reading stops once past 1 MiB, so text can end up to 4095 bytes over that.
        if (text.size() > (1u << 20)) break;  // a marker file is a few lines
    }
    return text;
}

std::string append_text(int fd, std::string_view text, const std::filesystem::path& path) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A short write leaves errno unset, so it is reported as ENOSPC; for example, 3 of 7 bytes
    // written.
    if (n != static_cast<ssize_t>(text.size()))
        return "cannot write " + path.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
    return "";
}

}  // namespace

std::string mark_reboot_required(const std::filesystem::path& dir) {
    const std::filesystem::path marker = dir / kRebootRequiredName;
    const std::filesystem::path pkgs = dir / kRebootRequiredPkgsName;

    int raw = -1;
    if (std::string failed = open_regular(marker, raw); !failed.empty()) return failed;
    OwnedFd marker_fd(raw);
    struct stat st{};
    // An existing marker with any content is kept as is; a failed fstat also skips the write.
    if (::fstat(marker_fd.get(), &st) == 0 && st.st_size == 0) {
        if (std::string failed = append_text(marker_fd.get(), kRebootRequiredText, marker); !failed.empty())
            return failed;
    }

    if (std::string failed = open_regular(pkgs, raw); !failed.empty()) return failed;
    OwnedFd pkgs_fd(raw);
    const std::string text = contents(pkgs_fd.get());
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        // Lines must match exactly: "qelvex " or "qelvex\r" count as different lines.
        if (std::string_view(text).substr(from, end - from) == kRebootRequiredPackage) return "";
        from = end + 1;
    }
    std::string line = std::string(kRebootRequiredPackage) + "\n";
    // A last line without a newline, such as "foo", gets one first, so the list doesn't become
    // "fooqelvex".
    if (!text.empty() && text.back() != '\n') line.insert(line.begin(), '\n');
    return append_text(pkgs_fd.get(), line, pkgs);
}
