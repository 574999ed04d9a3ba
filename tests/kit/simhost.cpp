// Simulated host: see simhost.h. Layout of one host directory:
//   sys/devices/<address>/...  bound over /sys/bus/pci
//   pci.ids                    bound over /usr/share/misc/pci.ids
//   tmp/                       bound over /tmp
//   work/                      the working directory, with nic_fw/
//   sbin/                      only with set_sbin_lspci: bound over /sbin
//   run/                       stdin, stdout and stderr of the last run
//   runfs/                     bound over /run
//   state/, config/            bound over /var/lib/qelvex and /etc/qelvex
//   overlay/                   upper layers of /var/lib and /etc where the
//                              system lacks those directories
#include "simhost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// The process environment, copied into each run after the host's overrides are applied.
extern char** environ;

namespace simhost {
namespace fs = std::filesystem;

namespace {

#ifdef SIMHOST_DIR
// Parent directory for host directories, fixed at build time; an empty string makes Host fall back
// to the system temporary directory.
constexpr const char* kHostsDir = SIMHOST_DIR;
#else
constexpr const char* kHostsDir = "";
#endif

// Names of files in tool_state(), whose path each run receives in FAKE_ZER1_AZEVI_STATE; the set_*
// methods write them, and the readers below parse them.
constexpr const char* kCallsFile = "fake_calls";
constexpr const char* kVersionFile = "fake_version_output";
constexpr const char* kStatusFile = "fake_flash_statuses";
constexpr const char* kCrashFile = "fake_flash_crash";
constexpr const char* kSignalFile = "fake_flash_signal";
constexpr const char* kVersionHangFile = "fake_version_hang";
constexpr const char* kDelayFile = "fake_flash_delay";
constexpr const char* kActionFile = "fake_flash_action";
constexpr const char* kLingerFile = "fake_flash_linger";
constexpr const char* kImagesFile = "fake_images";
constexpr const char* kLingeredFile = "fake_lingered";
constexpr const char* kRun = "/run";
constexpr const char* kRunLock = "/run/lock";
constexpr const char* kStateDir = "/var/lib/qelvex";
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr const char* kConfigDir = "/etc/qelvex";
constexpr const char* kTool = "nic_fw/zer1_azevi";
constexpr const char* kPciIds = "/usr/share/misc/pci.ids";
// Exit status of a child whose setup failed before exec; run_program reports it as a test failure
// only when stderr starts with "simhost: ".
constexpr int kSetupFailed = 125;
// Separates the arguments within one line of the call file.
constexpr char kCallSeparator = '\x1f';

void write_whole(const fs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    // A failed write records a non-fatal test failure instead of throwing, so the test goes on.
    if (!f) ADD_FAILURE() << "simhost: cannot write " << p;
}

std::string read_whole(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A missing or unreadable file reads as empty, so absent records give empty lists.
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string hex_id(unsigned value, int width) {
    char buf[16];
    // E.g. value 0x1a with width 4 gives "0x001a\n"; 16 bytes hold a width of 6 plus the prefix,
    // the newline and the terminator.
    std::snprintf(buf, sizeof buf, "0x%0*x\n", width, value);
    return buf;
}

// 256 bytes of type-0 configuration space: ids, class, subsystem ids.
std::string config_space(const PciDevice& d) {
    std::string c(256, '\0');
    // Writes 16-bit fields little-endian; every byte not set here stays zero.
    auto put16 = [&c](size_t off, uint16_t v) {
        c[off] = static_cast<char>(v & 0xff);
        c[off + 1] = static_cast<char>(v >> 8);
    };
    put16(0x00, d.vendor);
    put16(0x02, d.device);
    c[0x09] = static_cast<char>(d.class_code & 0xff);          // programming interface
    c[0x0a] = static_cast<char>((d.class_code >> 8) & 0xff);   // subclass
    c[0x0b] = static_cast<char>((d.class_code >> 16) & 0xff);  // base class
    c[0x0e] = 0;                                               // header type 0
    put16(0x2c, d.sub_vendor);
    put16(0x2e, d.sub_device);
    return c;
}

// A relative path that stays below its base directory.
bool is_contained(const std::string& relpath) {
    // Rejects empty paths, absolute paths and any ".." component, so "a/../b" is refused even
    // though it stays inside; symlinks are not examined.
    fs::path p(relpath);
    if (relpath.empty() || p.is_absolute()) return false;
    return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// Decodes one line of the fake tool's call file (see fake_zer1_azevi.c).
ToolCall decode_call(const std::string& line) {
    // Starts with one empty argument, so an empty line decodes to a call holding one empty string,
    // and "a", the separator, "b" decodes to {"a", "b"}.
    ToolCall call(1);
    for (size_t i = 0; i < line.size(); i++) {
        char ch = line[i];
        if (ch == kCallSeparator) {
            call.emplace_back();
        } else if (ch == '\\' && i + 1 < line.size() && line[i + 1] == '\\') {
            call.back() += '\\';
            i++;
        } else if (ch == '\\' && i + 3 < line.size() && line[i + 1] == 'x') {
            call.back() += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            call.back() += ch;
        }
    }
    return call;
}

// A version query is exactly three arguments, the program then -V then -o; every other call counts
// as a flash call.
bool is_version_query(const ToolCall& call) { return call.size() == 3 && call[1] == "-V" && call[2] == "-o"; }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    // A missing directory yields an empty set, because the error is held in ec and not thrown.
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

// ---- The child side of a run -------------------------------------------
// Everything is prepared before fork; the child only makes system calls.
struct ChildPlan : HostMounts {
    // Plain strings, so the child can hand c_str() straight to system calls; run_program fills
    // every field before it forks.
    std::string stdin_path, stdout_path, stderr_path;
    std::string program;
    // Set only when the host has a file size limit; the child then ignores SIGXFSZ, so an
    // oversized write fails with an error instead of killing the program.
    std::optional<rlim_t> file_size_limit;
    std::vector<int> ignored_signals;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // When set, the program runs in a new PID namespace that has vm.memfd_noexec set to this
    // value.
    std::optional<int> memfd_noexec;
};

[[noreturn]] void child_fail(const char* what, const std::string& arg) {
    // errno is saved first, because building the message may change it. The message goes out with
    // a raw write, and the exit uses kSetupFailed, so run_program can tell setup errors from the
    // program's own failures.
    int err = errno;
    std::string msg = std::string("simhost: ") + what + " " + arg + ": " + std::strerror(err) + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
    (void)ignored;
    _exit(kSetupFailed);
}

void bind_over(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) child_fail("cannot bind over", target);
}

[[noreturn]] void run_child(const ChildPlan& plan, char* const* argv) {
    ::setpgid(0, 0);
    int in = ::open(plan.stdin_path.c_str(), O_RDONLY);
    int out = ::open(plan.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(plan.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr is redirected first, so a failure to open any of the three files is reported in the
    // run's stderr file whenever that file itself opened.
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    if (in < 0 || out < 0 || err < 0) child_fail("cannot open the standard files in", plan.stdout_path);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    // The program starts as from a shell: only the three standard streams
    // open, default signal handling, nothing blocked.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
    // Ignored signals are set after the defaults, so they take precedence, and an ignored
    // disposition survives exec.
    for (int sig : plan.ignored_signals) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Opened now, so that the program stays reachable even when it lives
    // below the /tmp that is about to be covered.
    int prog = ::open(plan.program.c_str(), O_PATH | O_CLOEXEC);
    if (prog < 0) child_fail("cannot open program", plan.program);

    // Mounts are entered only after the standard files and the program are open, since both may
    // lie below paths that the mounts cover.
    enter_host_mounts(plan);
    if (plan.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {*plan.file_size_limit, *plan.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) child_fail("cannot limit the file size of", plan.program);
    }

    if (plan.memfd_noexec) {
        // vm.memfd_noexec holds per PID namespace: the program runs as the
        // first process of a new one, whose setting is made here, and this
        // process passes on how it ends.
        if (::unshare(CLONE_NEWPID) != 0) child_fail("cannot make a PID namespace for", plan.program);
        // The forked child becomes PID 1 of the new namespace; this process stays outside it and
        // only waits.
        const pid_t init = ::fork();
        if (init < 0) child_fail("cannot fork in a PID namespace for", plan.program);
        if (init > 0) {
            int status = 0;
            while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
            }
            // Same mapping as run_program: a signal becomes 128 plus its number.
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        const std::string value = std::to_string(*plan.memfd_noexec) + "\n";
        const int fd = ::open("/proc/sys/vm/memfd_noexec", O_WRONLY | O_CLOEXEC);
        // Written from the namespace's first process, so the setting applies to that namespace
        // only.
        if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size()))
            child_fail("cannot set vm.memfd_noexec for", plan.program);
        ::close(fd);
    }

    std::vector<char*> envp;
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // exec_program returns only on failure, leaving errno set for child_fail.
    exec_program(prog, argv, envp.data());
    child_fail("cannot execute", plan.program);
}

// Binds `source` over `target`. A target the system lacks is made inside an
// overlay of its parent directory, whose upper and work directories lie in
// `overlay`/<name>, so the system itself is never written.
void bind_over_made(const std::string& source, const std::string& target, const std::string& overlay,
                    const std::string& name) {
    struct stat sb {};
    // Only a missing target needs the overlay; a target that exists is bound directly.
    if (::stat(target.c_str(), &sb) != 0) {
        const std::string parent = fs::path(target).parent_path().string();
        const fs::path upper = fs::path(overlay) / name / "upper", work = fs::path(overlay) / name / "work";
        std::error_code ec;
        fs::create_directories(upper, ec);
        fs::create_directories(work, ec);
        // The real parent is the lower layer, so its contents stay visible, while the new
        // directory lands in the upper layer under overlay/name.
        const std::string options = "lowerdir=" + parent + ",upperdir=" + upper.string() + ",workdir=" + work.string();
        if (::mount("simhost", parent.c_str(), "overlay", 0, options.c_str()) != 0)
            child_fail("cannot lay an overlay over", parent);
        if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) child_fail("cannot make", target);
    }
    bind_over(source, target);
}

}  // namespace

void enter_host_mounts(const HostMounts& m) {
    // The new namespace is made private before any bind, so none of the binds below propagate back
    // to the system.
    if (::unshare(CLONE_NEWNS) != 0) child_fail("cannot make a mount namespace in", m.sysfs);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("cannot make private", "/");
    bind_over(m.sysfs, "/sys/bus/pci");
    // Every pci.ids name returned by system_pci_ids_files gets the same fake database.
    for (const auto& target : m.pci_ids_targets) bind_over(m.pci_ids, target);
    if (!m.sbin_target.empty()) bind_over(m.sbin_source, m.sbin_target);
    if (!m.run.empty()) {
        bind_over(m.run, kRun);
        // Read-only takes a second remount, because a bind mount ignores MS_RDONLY on its first
        // call.
        if (m.run_read_only && ::mount(nullptr, kRun, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            child_fail("cannot make read-only", kRun);
    }
    if (!m.state.empty()) bind_over_made(m.state, kStateDir, m.overlay, "var-lib");
    if (!m.config.empty()) bind_over_made(m.config, kConfigDir, m.overlay, "etc");
    if (!m.lock.empty()) bind_over(m.lock, kRunLock);
    if (!m.boot_id.empty()) bind_over(m.boot_id, kBootIdFile);
    // The working directory is entered before /tmp is covered; a cwd keeps naming its directory
    // even once its path is hidden.
    if (!m.workdir.empty() && ::chdir(m.workdir.c_str()) != 0) child_fail("cannot enter", m.workdir);
    // A host directory below /tmp (a checkout there) stays reachable by its
    // own path, with the checkout around it (its programs, its scripts): the
    // top directory that holds it below /tmp is bound again at its own path
    // inside the private /tmp, where the host made its mount point.
    const fs::path host = fs::path(m.tmp).parent_path();
    // E.g. a host at /tmp/co/build/host.ab12 gives the top /tmp/co; a host outside /tmp gives no
    // top, and nothing is rebound.
    const std::optional<fs::path> top = tmp_top(host);
    // The top is opened while /tmp still shows it and is bound back through /proc/self/fd, because
    // its path names the private /tmp afterwards.
    const int keep = top ? ::open(top->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (top && keep < 0) child_fail("cannot open", top->string());
    bind_over(m.tmp, "/tmp");
    if (keep >= 0) {
        // The Host constructor made this mount point inside the fake /tmp, so EEXIST is the usual
        // case.
        if (::mkdir(top->c_str(), 0700) != 0 && errno != EEXIST) child_fail("cannot make", top->string());
        bind_over("/proc/self/fd/" + std::to_string(keep), top->string());
        ::close(keep);
    }
}

std::optional<fs::path> tmp_top(const fs::path& host) {
    // Works on the path text only: /tmp itself gives "." and a path outside gives a leading "..",
    // and neither has a top.
    const fs::path rel = host.lexically_normal().lexically_relative("/tmp");
    if (!host.is_absolute() || rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
    return fs::path("/tmp") / *rel.begin();
}

// Runs the program through its open descriptor, so its path need not be reachable inside the new
// mounts.
void exec_program(int prog, char* const argv[], char* const envp[]) {
    ::execveat(prog, "", argv, envp, AT_EMPTY_PATH);
    // Only ENOENT gets the retry; any other error returns to the caller with errno set.
    if (errno != ENOENT) return;
    // A script: the kernel hands it to its interpreter as /dev/fd/N, which a
    // close-on-exec descriptor would no longer name. Its path cannot serve,
    // since it may lie below the /tmp the host covers.
    if (::fcntl(prog, F_SETFD, 0) != 0) return;
    ::execveat(prog, "", argv, envp, AT_EMPTY_PATH);
}

void Host::set_boot_id(const std::optional<std::string>& boot_id) {
    // The file is written only when an id is given; clearing the id keeps the old file but stops
    // run_program from binding it.
    boot_id_set_ = boot_id.has_value();
    if (boot_id) write_whole(root_ / "boot_id", *boot_id + "\n");
}

void write_device(const fs::path& sysfs, const PciDevice& dev) {
    // Lays out the files a sysfs PCI scan reads: ids as 0x-prefixed hex lines, class with 6
    // digits, config as 256 raw bytes, and resource0 as an empty file.
    fs::path d = sysfs / "devices" / dev.address;
    fs::create_directories(d);
    write_whole(d / "vendor", hex_id(dev.vendor, 4));
    write_whole(d / "device", hex_id(dev.device, 4));
    write_whole(d / "subsystem_vendor", hex_id(dev.sub_vendor, 4));
    write_whole(d / "subsystem_device", hex_id(dev.sub_device, 4));
    write_whole(d / "class", hex_id(dev.class_code, 6));
    write_whole(d / "irq", "0\n");
    write_whole(d / "resource", "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    write_whole(d / "resource0", "");
    write_whole(d / "config", config_space(dev));
}

std::map<uint16_t, std::string> default_vendor_names() {
    return {{kDedivVendor, "Dediv Rovi-Zuri Corporation"}, {0x1BAD, "Other Fabric Co"}};
}

std::string pci_ids_text(const std::map<uint16_t, std::string>& vendor_names) {
    std::string ids = "# Fake PCI id database of a simulated host\n";
    char line[16];
    // E.g. 0x1BAD with name "Other Fabric Co" gives "1bad  Other Fabric Co": lower-case four-digit
    // hex and two spaces. A fixed class section follows the vendors.
    for (const auto& [id, name] : vendor_names) {
        std::snprintf(line, sizeof line, "%04x  ", id);
        ids += line + name + "\n";
    }
    return ids + "C 02  Network controller\n\t00  Ethernet controller\n\t08  Fabric controller\n";
}

std::vector<std::string> system_pci_ids_files() {
    std::vector<std::string> files = {kPciIds};
    std::error_code ec;
    // The .gz name is added only when it exists, and it is bound to the same plain-text file.
    if (fs::exists(std::string(kPciIds) + ".gz", ec)) files.push_back(std::string(kPciIds) + ".gz");
    return files;
}

// ---- Host ------------------------------------------------------------------

Host::Host() {
    fs::path parent = *kHostsDir ? fs::path(kHostsDir) : fs::temp_directory_path();
    fs::create_directories(parent);
    std::string tmpl = (parent / "host.XXXXXX").string();
    // mkdtemp gives each Host a unique directory, so several hosts can exist side by side.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("simhost: mkdtemp failed in " + parent.string());
    root_ = tmpl;

    fs::create_directories(sysfs() / "devices");
    fs::create_directories(root_ / "tmp");
    // World-writable with the sticky bit, the usual mode of /tmp, because this directory stands in
    // for it.
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // For a host below /tmp, a directory named after the top one is made inside the fake /tmp as
    // the mount point enter_host_mounts uses; tmp_files leaves it out.
    if (const std::optional<fs::path> top = tmp_top(root_)) {
        tmp_skeleton_ = top->filename();
        fs::create_directories(root_ / "tmp" / tmp_skeleton_);
    }
    fs::create_directories(root_ / "run");
    fs::create_directories(run_dir() / "lock");
    fs::create_directories(state_dir());
    fs::create_directories(config_dir());
    fs::create_directories(workdir() / "nic_fw");
    fs::create_directories(tool_state());

    // pci.ids is regenerated from vendor_names_ on every change.
    vendor_names_ = default_vendor_names();
    write_pci_ids();

    // Each host has its own copy of the fake tool, so removing it or changing its permissions
    // stays local to the host.
    fs::copy_file(FAKE_ZER1_AZEVI_BIN, workdir() / kTool);
    fs::permissions(workdir() / kTool, fs::perms(0755));
    set_version_output("Loader File Version: 1.2.3\n");
}

Host::~Host() {
    // Unmounts in reverse order, so later mounts come off before earlier ones; a detach lets busy
    // mounts go. Everything under root_ is removed afterwards.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void Host::add_device(const PciDevice& dev) { write_device(sysfs(), dev); }

void Host::set_sysfs_file(const std::string& address, const std::string& name,
                          const std::optional<std::string>& content) {
    fs::path d = sysfs() / "devices" / address;
    // Only an existing device and a contained name are accepted; nullopt content deletes the file.
    if (!fs::is_directory(d) || !is_contained(name)) {
        ADD_FAILURE() << "simhost: set_sysfs_file(" << address << ", " << name << "): no such device or bad name";
        return;
    }
    if (content)
        write_whole(d / name, *content);
    else
        fs::remove(d / name);
}

void Host::set_vendor_name(uint16_t vendor, const std::optional<std::string>& name) {
    if (name)
        vendor_names_[vendor] = *name;
    else
        vendor_names_.erase(vendor);
    write_pci_ids();
}

void Host::write_pci_ids() const { write_whole(root_ / "pci.ids", pci_ids_text(vendor_names_)); }

void Host::set_catalog(const std::string& xml) { write_file("nic_fw/NICFWData.xml", xml); }

void Host::remove_catalog() { fs::remove(workdir() / "nic_fw/NICFWData.xml"); }

void Host::set_version_output(const std::string& text) { write_whole(tool_state() / kVersionFile, text); }

// Appends, so several runs can each get a setting; crash, delay and action append too, while
// statuses, signal and version hang replace their file.
void Host::set_flash_linger(int run_index, int ms) {
    std::ofstream f(tool_state() / kLingerFile, std::ios::app);
    f << run_index << ' ' << ms << '\n';
}

std::vector<std::string> Host::images_read() const {
    std::vector<std::string> out;
    std::istringstream in(read_whole(tool_state() / kImagesFile));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> Host::lingered() const {
    std::vector<std::string> out;
    std::istringstream in(read_whole(tool_state() / kLingeredFile));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void Host::set_flash_statuses(const std::vector<int>& statuses) {
    std::string text;
    // One status per line, in the order given.
    for (int s : statuses) text += std::to_string(s) + "\n";
    write_whole(tool_state() / kStatusFile, text);
}

void Host::set_flash_crash(int run_index) {
    std::ofstream f(tool_state() / kCrashFile, std::ios::app);
    f << run_index << "\n";
}

void Host::set_flash_signal(int run_index, int sig, bool to_parent) {
    // Holds a single setting, and a later call replaces it; to_parent writes "parent", otherwise
    // "group".
    write_whole(tool_state() / kSignalFile, std::to_string(run_index) + " " + std::to_string(sig) + " " + (to_parent ? "parent" : "group") + "\n");
}

void Host::set_flash_delay(int run_index, int ms) {
    std::ofstream f(tool_state() / kDelayFile, std::ios::app);
    f << run_index << " " << ms << "\n";
}

void Host::set_flash_action(int run_index, const std::string& action) {
    std::ofstream f(tool_state() / kActionFile, std::ios::app);
    f << run_index << " " << action << "\n";
}

void Host::set_version_hang(bool interrupt_parent) {
    write_whole(tool_state() / kVersionHangFile, interrupt_parent ? "interrupt\n" : "hang\n");
}

// The tmpfs is mounted in the test process, so the mount namespace that each run copies includes
// it; the destructor unmounts it.
void Host::mount_small_fs(const std::string& relpath, std::size_t bytes) {
    if (!is_contained(relpath)) {
        ADD_FAILURE() << "simhost: mount_small_fs outside the working directory: " << relpath;
        return;
    }
    fs::path dir = workdir() / relpath;
    fs::create_directories(dir);
    // E.g. 4096 bytes gives the options "size=4096,mode=0755".
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("simhost", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ADD_FAILURE() << "simhost: cannot mount a tmpfs at " << dir << ": " << std::strerror(errno);
        return;
    }
    mounts_.push_back(dir);
}

// A nullopt value removes the variable from the run: the inherited entry is skipped, and no
// replacement is added.
void Host::set_env(const std::string& name, const std::optional<std::string>& value) { env_[name] = value; }

void Host::remove_tool() { fs::remove(workdir() / kTool); }

void Host::make_tool_not_executable() { fs::permissions(workdir() / kTool, fs::perms(0644)); }

void Host::set_sbin_lspci(const std::optional<std::string>& script) {
    // Only while a script is set does run_program bind root/sbin over the resolved /sbin; clearing
    // it keeps the file but stops the bind.
    sbin_lspci_ = script;
    if (!script) return;
    fs::create_directories(root_ / "sbin");
    write_whole(root_ / "sbin/lspci", *script);
    fs::permissions(root_ / "sbin/lspci", fs::perms(0755));
}

void Host::write_file(const std::string& relpath, const std::string& content) {
    if (!is_contained(relpath)) {
        ADD_FAILURE() << "simhost: write_file outside the working directory: " << relpath;
        return;
    }
    fs::path p = workdir() / relpath;
    fs::create_directories(p.parent_path());
    write_whole(p, content);
}

std::string Host::read_file(const std::string& relpath) const {
    if (!is_contained(relpath)) {
        ADD_FAILURE() << "simhost: read_file outside the working directory: " << relpath;
        return {};
    }
    return read_whole(workdir() / relpath);
}

bool Host::exists(const std::string& relpath) const {
    std::error_code ec;
    // A path that fails containment counts as absent, without a test failure.
    return is_contained(relpath) && fs::exists(workdir() / relpath, ec);
}

RunResult Host::run(const std::vector<std::string>& args, const std::optional<std::string>& stdin_text,
                    int timeout_seconds) {
    std::vector<std::string> argv{"qelvex"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(QELVEX_BIN, argv, stdin_text, timeout_seconds);
}

RunResult Host::run_program(const fs::path& program, const std::vector<std::string>& argv,
                            const std::optional<std::string>& stdin_text, int timeout_seconds) {
    ChildPlan plan;
    fs::path run_dir = root_ / "run";
    if (stdin_text) {
        write_whole(run_dir / "stdin", *stdin_text);
        plan.stdin_path = (run_dir / "stdin").string();
    } else {
        // Without stdin_text, a preset stdin_path_ is used, or /dev/null if there is none.
        plan.stdin_path = stdin_path_ ? stdin_path_->string() : "/dev/null";
    }
    // Files of their own for each run: a process that outlives its run (a
    // tool whose qelvex was killed) cannot write into a later run's output.
    const std::string n = std::to_string(++runs_);
    plan.stdout_path = (run_dir / ("stdout." + n)).string();
    plan.stderr_path = (run_dir / ("stderr." + n)).string();
    plan.program = program.string();
    plan.sysfs = sysfs().string();
    plan.pci_ids = (root_ / "pci.ids").string();
    plan.pci_ids_targets = system_pci_ids_files();
    std::error_code ec;
    if (sbin_lspci_) {
        plan.sbin_source = (root_ / "sbin").string();
        // canonical resolves /sbin when it is a symlink, so the bind lands on the real directory.
        plan.sbin_target = fs::canonical("/sbin").string();
    }
    plan.tmp = (root_ / "tmp").string();
    plan.workdir = workdir().string();
    plan.run = Host::run_dir().string();
    plan.state = state_dir().string();
    plan.config = config_dir().string();
    plan.overlay = (root_ / "overlay").string();
    plan.run_read_only = run_read_only_;
    if (boot_id_set_) plan.boot_id = (root_ / "boot_id").string();
    if (file_size_limit_) plan.file_size_limit = static_cast<rlim_t>(*file_size_limit_);
    plan.ignored_signals = ignored_signals_;
    plan.memfd_noexec = memfd_noexec_;
    // Inherits the test's environment, except names the host sets or unsets and the tool state
    // variable, which every run replaces.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!env_.count(name) && name != "FAKE_ZER1_AZEVI_STATE")
            plan.env.push_back(entry);
    }
    // The fake tool keeps its state beside the working directory, where a
    // run's view of the bundle does not reach.
    std::map<std::string, std::optional<std::string>> env = {{"FAKE_ZER1_AZEVI_STATE", tool_state().string()}};
    // Host settings override the default, including unsetting it with nullopt.
    for (const auto& [name, value] : env_) env[name] = value;
    for (const auto& [name, value] : env)
        if (value) plan.env.push_back(name + "=" + *value);
    plan.argv = argv;
    std::vector<char*> cargv;
    for (auto& a : plan.argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    // Names in the fake /tmp before the run, compared afterwards to find the entries this run
    // created.
    std::set<std::string> tmp_before = names_in(root_ / "tmp");

    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "simhost: fork failed: " << std::strerror(errno);
        return {};
    }
    // run_child never returns.
    if (pid == 0) run_child(plan, cargv.data());
    ::setpgid(pid, pid);  // also here, so that a kill on timeout cannot miss the group

    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool timed_out = false;
    for (;;) {
        // Polls every 2 ms rather than blocking, so the deadline can be checked between polls.
        pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "simhost: waitpid failed: " << std::strerror(errno);
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Kills the whole group, then the child alone, and reaps it, so no process from this
            // run keeps running past the deadline.
            timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    RunResult r;
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.status = 128 + WTERMSIG(wstatus);
    r.out = read_whole(plan.stdout_path);
    r.err = read_whole(plan.stderr_path);

    // Keeps only the entries new since the run began, in name order because names_in returns a
    // set; error_list reads from these.
    last_run_tmp_new_.clear();
    for (const auto& name : names_in(root_ / "tmp"))
        if (!tmp_before.count(name)) last_run_tmp_new_.push_back(root_ / "tmp" / name);

    if (timed_out) ADD_FAILURE() << "simhost: " << argv[0] << " still running after " << timeout_seconds
                                 << " s, killed\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    // Only exit 125 with stderr starting "simhost: " counts as a setup failure, so a program that
    // exits 125 on its own is not flagged.
    if (r.status == kSetupFailed && r.err.rfind("simhost: ", 0) == 0) ADD_FAILURE() << r.err;
    return r;
}

std::vector<ToolCall> Host::tool_calls() const {
    std::vector<ToolCall> calls;
    std::istringstream in(read_whole(tool_state() / kCallsFile));
    for (std::string line; std::getline(in, line);) calls.push_back(decode_call(line));
    return calls;
}

std::vector<ToolCall> Host::flash_calls() const {
    std::vector<ToolCall> calls = tool_calls();
    // Every call except the version queries.
    std::erase_if(calls, is_version_query);
    return calls;
}

int Host::version_queries() const {
    auto calls = tool_calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), is_version_query));
}

std::string Host::event_log() const { return read_whole(workdir() / "dediv_ZED.log"); }

std::vector<fs::path> Host::tmp_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "tmp", ec))
        if (tmp_skeleton_.empty() || e.path().filename() != tmp_skeleton_) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string Host::error_list() const {
    std::vector<fs::path> lists;
    for (const auto& p : last_run_tmp_new_) {
        std::string name = p.filename().string();
        // A new file whose name has exactly 10 characters and starts with "data" counts as an
        // error list. More than one is a test failure, and the first by name is read.
        if (name.size() == 10 && name.rfind("data", 0) == 0) lists.push_back(p);
    }
    if (lists.empty()) return {};
    if (lists.size() > 1) ADD_FAILURE() << "simhost: the last run created " << lists.size() << " error list files";
    return read_whole(lists.front());
}

}  // namespace simhost
