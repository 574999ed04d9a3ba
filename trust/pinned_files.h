// Proven bundle files for a program that opens them by path: the EPROM tool
// gets image paths beneath nic_fw/ on its command line and opens them
// itself. In the child, just before exec, each such path is covered with a
// read-only copy of the proven bytes in a mount namespace of the child's
// own, so that what the program opens by that path is what was proven, and
// a change of the file in the bundle meanwhile reaches nothing.
#pragma once

#include <string>
#include <vector>

namespace trust {

struct PinnedFile {
    std::string path;    // as the program is handed it, e.g. "./nic_fw/a.rom"
    int proven_fd = -1;  // its proven copy (VerifiedBundle::open_proven)
};

// For a child process between fork and exec (qelvex is single-threaded):
// enters a private mount namespace, puts a read-only copy of each proven
// file over its path, then checks that each path now opens that copy. False,
// with the reason, when any step fails; the child must then not exec.
// Needs CAP_SYS_ADMIN (qelvex runs as root).
bool pin_proven_files(const std::vector<PinnedFile>& files, std::string& error);

}  // namespace trust
