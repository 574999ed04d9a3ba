// Simulated host for end-to-end tests: a per-test directory holding a fake
// PCI sysfs tree, a fake pci.ids, a private /tmp, /run, /var/lib/qelvex and
// /etc/qelvex, and a working directory with its own nic_fw/ (catalog, images,
// fake zer1_azevi). `run` starts the real
// qelvex binary in a private mount namespace in which the fake tree is bound
// over /sys/bus/pci, the fake pci.ids over /usr/share/misc/pci.ids and the
// private tmp over /tmp, so libpci, lspci and qelvex see only the fake host.
// Nothing outside the test's own directory is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

// Default vendor id of the adapters.
inline constexpr uint16_t kDedivVendor = 0xDED1;

struct PciDevice {
    std::string address;  // "0000:81:00.0"
    uint16_t vendor = kDedivVendor;
    uint16_t device = 0x1234;
    uint16_t sub_vendor = kDedivVendor;
    uint16_t sub_device = 0xABCD;
    uint32_t class_code = 0x020800;  // fabric controller
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // stdout
    std::string err;  // stderr
};

// One recorded zer1_azevi invocation: its full argument vector, argv[0]
// included.
using ToolCall = std::vector<std::string>;

class Host {
public:
    // Fresh directory (mkdtemp) below the build tree's tests/simhost/; it
    // works wherever the build tree lies, below /tmp too.
    Host();
    ~Host();  // removes it
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- PCI bus ---------------------------------------------------------
    // Adds a device directory with vendor, device, subsystem_vendor,
    // subsystem_device, class, irq, config (256 bytes), resource, resource0.
    void add_device(const PciDevice& dev);
    // Overwrites (or, with nullopt, deletes) one sysfs attribute file of a
    // device already added, e.g. set_sysfs_file("0000:81:00.0", "subsystem_device", "garbage").
    // lspci takes the subsystem ids from the subsystem_* files and, when they
    // are missing, from config; change both to hide the "Subsystem:" line.
    void set_sysfs_file(const std::string& address, const std::string& name, const std::optional<std::string>& content);

    // ---- Vendor names (the fake pci.ids) --------------------------------
    // By default the id database names 0xDED1 "Dediv Rovi-Zuri Corporation"
    // and 0x1BAD "Other Fabric Co". Set a name, or remove it with nullopt
    // (libpci then answers "Vendor ded1").
    void set_vendor_name(uint16_t vendor, const std::optional<std::string>& name);

    // ---- nic_fw/ ---------------------------------------------------------
    // The fake tool keeps its script and record in fake_* files of the
    // host's tool_state/ directory, beside the working directory
    // (fake_version_output, fake_flash_statuses, fake_flash_crash,
    // fake_calls: one call a line, words joined by 0x1F; fake_images: what
    // each flashing run read of its image).
    void set_catalog(const std::string& xml);  // nic_fw/NICFWData.xml
    void remove_catalog();
    // What `zer1_azevi -V -o` prints (default "Loader File Version: 1.2.3\n").
    void set_version_output(const std::string& text);
    // Exit status of each flashing run, in order; runs beyond the list exit 0.
    // Run index k is the call flash_calls()[k]: every call that is not a
    // `-V -o` query counts, a malformed one included.
    void set_flash_statuses(const std::vector<int>& statuses);
    // Makes the flashing run with this index (from 0, as above) die by
    // SIGKILL after it has been recorded. Calls add up.
    void set_flash_crash(int run_index);
    // Makes flashing run `run_index` (from 0, as above) act as a terminal or
    // a service manager would while it writes: it sends `sig` to its whole
    // process group (to_parent false) or to qelvex alone (true), waits a
    // moment, then finishes its write as usual. A tool that the signal ends
    // records nothing more.
    void set_flash_signal(int run_index, int sig, bool to_parent);
    // Makes flashing run `run_index` take `ms` milliseconds before it
    // finishes its write (a slow write).
    void set_flash_delay(int run_index, int ms);
    // Makes flashing run `run_index` change the bundle while it writes:
    // "remove PATH" removes the file, "replace PATH" puts a new file in its
    // place (PATH relative to the working directory, e.g.
    // "nic_fw/zaz_1_4_0.bin"), "unexec" takes the tool's own run bit off.
    // Calls add up.
    void set_flash_action(int run_index, const std::string& action);
    // Makes flashing run `run_index` hand its write to a child that finishes
    // it `ms` milliseconds after the tool itself has exited (the child then
    // records "<run> <image bytes>" in lingered()).
    void set_flash_linger(int run_index, int ms);
    // What each flashing run read of its image, in order: its bytes (at most
    // 4096, bytes below 0x20, 0x7F and '\\' escaped as in the call record).
    std::vector<std::string> images_read() const;
    // The writes finished by lingering children, in the order they finished.
    std::vector<std::string> lingered() const;
    // Makes the `-V -o` version query hang (sleep) until it is killed; with
    // interrupt_parent it first sends SIGINT to the process that started it.
    void set_version_hang(bool interrupt_parent = false);
    void remove_tool();                                     // no nic_fw/zer1_azevi
    void make_tool_not_executable();                        // chmod 0644
    // Writes any file below the working directory (parents created).
    void write_file(const std::string& relpath, const std::string& content);
    std::string read_file(const std::string& relpath) const;  // "" when missing
    bool exists(const std::string& relpath) const;

    // Optional: a fake lspci (any script text, e.g. "#!/bin/sh\necho ...")
    // that runs appear to find at /sbin/lspci. The directory behind /sbin
    // (/usr/sbin on merged-/usr hosts) is replaced for the run by one holding
    // only this program. nullopt restores the default (no /sbin/lspci
    // change).
    void set_sbin_lspci(const std::optional<std::string>& script);

    // ---- Run lock, state, file systems, limits, environment --------------
    // Each run sees this host's own directories as /run, /var/lib/qelvex and
    // /etc/qelvex (all empty at first), so tests never share run-time files,
    // the run history or the configuration.
    std::filesystem::path run_dir() const { return root_ / "runfs"; }
    std::filesystem::path state_dir() const { return root_ / "state"; }
    std::filesystem::path config_dir() const { return root_ / "config"; }
    // The run lock as the runs see it: /run/qelvex.lock. It can be held with
    // flock(2) from the test, or something else can be put in its place.
    std::filesystem::path run_lock_path() const { return run_dir() / "qelvex.lock"; }
    // Shows /run read-only to the runs (the lock file cannot be made).
    void set_run_read_only(bool read_only) { run_read_only_ = read_only; }
    // Mounts a tmpfs of `bytes` (whole pages) at the directory `relpath` below
    // the working directory, for a full file system. It is unmounted when the
    // host goes away.
    void mount_small_fs(const std::string& relpath, std::size_t bytes);
    // A file-size limit (RLIMIT_FSIZE) for the runs, with SIGXFSZ ignored so
    // that writes beyond it fail; nullopt: none.
    void set_file_size_limit(std::optional<std::size_t> bytes) { file_size_limit_ = bytes; }
    // Starts the runs with these signals ignored, as `nohup`, agents and
    // background jobs of scripts do (`env --ignore-signal=...`).
    void set_ignored_signals(const std::vector<int>& signals) { ignored_signals_ = signals; }
    // Simulates a reboot: the runs read this boot id from
    // /proc/sys/kernel/random/boot_id (a file bound over it in their mount
    // namespace). nullopt: the machine's own boot id.
    void set_boot_id(const std::optional<std::string>& boot_id);
    // Starts the runs as the first process of a PID namespace of their own
    // whose vm.memfd_noexec is `value` (0, 1 or 2); nullopt: as usual.
    void set_memfd_noexec(std::optional<int> value) { memfd_noexec_ = value; }
    // Sets (or, with nullopt, removes) an environment variable of the runs.
    void set_env(const std::string& name, const std::optional<std::string>& value);

    // Runs read their standard input from `path` (e.g. a FIFO the test
    // holds open and writes answers to) when no stdin_text is given;
    // nullopt: /dev/null again.
    void set_stdin_path(const std::optional<std::filesystem::path>& path) { stdin_path_ = path; }

    // ---- Running ---------------------------------------------------------
    // Runs qelvex with the given words after the program name. stdin_text
    // nullopt: standard input is /dev/null (reads hit end of input at once).
    // A run that outlives timeout_seconds is killed (its process group) and
    // fails the test. Kit set-up failures inside the child end it with
    // status 125 and a "simhost: " line on stderr, and fail the test.
    RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& stdin_text = std::nullopt,
                  int timeout_seconds = 60);
    // Runs any program in the same simulated host; argv[0] is passed as
    // given (e.g. run_program("/usr/bin/lspci", {"lspci", "-nv"})).
    RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                          const std::optional<std::string>& stdin_text = std::nullopt, int timeout_seconds = 60);

    // zer1_azevi flashing calls recorded since the host was made (the -V -o
    // version queries are not listed), in order.
    std::vector<ToolCall> flash_calls() const;
    // Number of `-V -o` version queries made.
    int version_queries() const;
    // Every recorded call, version queries included, in order.
    std::vector<ToolCall> tool_calls() const;

    std::string event_log() const;  // contents of dediv_ZED.log
    // Paths (in this host's directory, sorted) of the files created in the
    // private /tmp; read them with std::ifstream.
    std::vector<std::filesystem::path> tmp_files() const;
    // Contents of the single /tmp/dataXXXXXX error list file the last run
    // created ("" when none; a run that created several fails the test).
    std::string error_list() const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path workdir() const { return root_ / "work"; }
    std::filesystem::path sysfs() const { return root_ / "sys"; }  // bound over /sys/bus/pci
    std::filesystem::path tool_state() const { return root_ / "tool_state"; }  // the fake tool's fake_* files

private:
    void write_pci_ids() const;

    std::filesystem::path root_;
    std::optional<std::filesystem::path> stdin_path_;
    std::map<uint16_t, std::string> vendor_names_;
    std::optional<std::string> sbin_lspci_;
    bool run_read_only_ = false;
    bool boot_id_set_ = false;
    int runs_ = 0;  // runs started, for each run's own output files
    std::optional<std::size_t> file_size_limit_;
    std::map<std::string, std::optional<std::string>> env_;
    std::vector<int> ignored_signals_;
    std::optional<int> memfd_noexec_;
    std::vector<std::filesystem::path> mounts_;
    std::vector<std::filesystem::path> last_run_tmp_new_;  // files the last run added to tmp/
    std::filesystem::path tmp_skeleton_;  // below /tmp: the name of tmp_top in tmp/, not a file of the runs
};

// ---- Pieces shared with the command-line entry (simhost_cli) -------------
// Writes one device directory below SYSFS/devices, as Host::add_device does.
void write_device(const std::filesystem::path& sysfs, const PciDevice& dev);

// The vendors a new host names: Dediv and one other maker.
std::map<uint16_t, std::string> default_vendor_names();
// The fake id database of a host naming these vendors.
std::string pci_ids_text(const std::map<uint16_t, std::string>& vendor_names);
// The system's id database files a host's pci.ids is bound over: pci.ids,
// and pci.ids.gz where the system has one.
std::vector<std::string> system_pci_ids_files();

// What a process is made to see of a simulated host: each source directory
// or file is bound over its system path in a private mount namespace.
struct HostMounts {
    std::string sysfs, pci_ids, tmp;           // over /sys/bus/pci, the id database, /tmp
    std::vector<std::string> pci_ids_targets;  // pci.ids, and pci.ids.gz where the system has one
    std::string sbin_source, sbin_target;      // empty: leave /sbin alone
    std::string run;                           // over /run; empty: leave it alone
    std::string lock;                          // over /run/lock; empty: leave it alone
    bool run_read_only = false;                // remount /run read-only
    // Over /var/lib/qelvex and /etc/qelvex; empty: leave them alone. Where
    // the system has no such directory, /var/lib or /etc is first covered by
    // an overlay whose upper layer lies in `overlay`, so the mount point can
    // be made without writing to the system.
    std::string state, config, overlay;
    std::string workdir;                       // entered before /tmp is covered; empty: stay
    std::string boot_id;                       // a file bound over the boot id; empty: leave it alone
};
// For a child process about to exec: enters a private mount namespace with
// these mounts. On failure it writes "simhost: ..." on stderr and ends the
// process with status 125.
void enter_host_mounts(const HostMounts& mounts);
// For a host directory below /tmp: the top directory below /tmp that holds
// it (/tmp/<first name>), which the host shows again at its own path inside
// its private /tmp; nullopt for a host elsewhere.
std::optional<std::filesystem::path> tmp_top(const std::filesystem::path& host);

// Replaces the process by the program open (O_PATH) at `prog`, a compiled
// program or a script, wherever it lies, also below the covered /tmp.
// Returns only on failure, with errno set.
void exec_program(int prog, char* const argv[], char* const envp[]);

}  // namespace simhost
