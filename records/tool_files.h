// The files the EPROM tool writes in its working directory (its log, which
// vendor support asks for). In a signed run the tool works in a private
// scratch space that is dropped with its view; what it left there is kept
// after each start, in one directory per run beneath the state directory:
// /var/lib/qelvex/tool-files/<run>/<NN>-<start>/. Every directory on the
// way is opened without following links and must be root's and closed to
// others, as the history's; files are made new (never opened through a
// link). Bounded: at most kMaxKeptToolFiles files and kMaxKeptToolBytes
// bytes per run (a file past the budget is cut), and the newest
// kMaxKeptToolRuns run directories.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/owned_fd.h"

inline constexpr const char* kToolFilesDirName = "tool-files";
inline constexpr std::size_t kMaxKeptToolFiles = 64;
inline constexpr std::size_t kMaxKeptToolBytes = 16u << 20;
inline constexpr std::size_t kMaxKeptToolRuns = 16;
// Directories below a start's working directory that are looked into.
inline constexpr int kMaxKeptToolDepth = 8;

class ToolFileKeeper {
public:
    // `state_dir`: the directory that holds tool-files/ (/var/lib/qelvex).
    explicit ToolFileKeeper(std::filesystem::path state_dir);

    // Copies the regular files beneath the directory `from` (a start's
    // working directory), but for its entry `skip` (the bundle's copies),
    // into the run's directory, below "<NN>-<label>". Makes the run's
    // directory at the first start that left a file. "" or why nothing more
    // could be kept.
    std::string keep(int from, const std::string& skip, const std::string& label);

    // The run's directory once made, else "".
    const std::string& dir() const { return dir_; }
    // Files or bytes were left out for the bounds.
    bool cut() const { return cut_; }

private:
    std::string open_run_dir();
    void copy_tree(int from, int to, int depth, const std::string& skip, std::string& error);
    bool copy_file(int from, const char* name, int to, std::string& error);

    std::filesystem::path state_dir_;
    OwnedFd run_fd_;
    std::string dir_;
    std::size_t files_ = 0, bytes_ = 0, starts_ = 0;
    bool cut_ = false;
    bool failed_ = false;
};
