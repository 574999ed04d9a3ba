// Proven bundle files for a program that opens them by path: the EPROM tool
// gets image paths beneath nic_fw/ on its command line and opens them
// itself. In the child, just before exec, each such path is covered with a
// read-only copy of the proven bytes in a mount namespace of the child's
// own, so that what the program opens by that path is what was proven, and
// a change of the file in the bundle meanwhile reaches nothing. What is left:
// a file renamed over the path, or a directory on the path renamed, after
// the last check here and before the program opens the path, takes the copy
// away from that path again (the kernel detaches mounts on a file that is
// replaced); the check here catches every such change up to the exec.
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
// file over its path, then checks that each path now opens that copy. 0, or
// an errno with the reason in `error` when any step fails (ESTALE: the file
// at the path was replaced meanwhile); the child must then not exec. Needs
// CAP_SYS_ADMIN (qelvex runs as root). It allocates: for a single-threaded
// parent only.
int pin_proven_files(const std::vector<PinnedFile>& files, std::string& error);

}  // namespace trust
