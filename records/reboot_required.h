// The reboot-required marker of Debian (unattended-upgrades, needrestart,
// update-motd and configuration tools read it): /run/reboot-required says
// that the host needs a reboot, and each line of /run/reboot-required.pkgs
// names a package that asked for it. qelvex sets both after a run that
// flashed an adapter, because new firmware loads only at the next boot.
#pragma once

#include <filesystem>
#include <string>

inline constexpr const char* kRebootRequiredDir = "/run";
inline constexpr const char* kRebootRequiredName = "reboot-required";
inline constexpr const char* kRebootRequiredPkgsName = "reboot-required.pkgs";
inline constexpr const char* kRebootRequiredText = "*** System restart required ***\n";
inline constexpr const char* kRebootRequiredPackage = "qelvex";

// Creates DIR/reboot-required (with Debian's text when it is new) and adds
// the line "qelvex" to DIR/reboot-required.pkgs unless it is there already.
// Files that are not regular files are left alone. Returns "" or what went
// wrong.
std::string mark_reboot_required(const std::filesystem::path& dir = kRebootRequiredDir);
