// The simulated host itself: what programs started in it see, and what the
// fake EPROM tool does and records.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simhost.h"
#include "test_util.h"

namespace {

using simhost::Host;
using simhost::PciDevice;

// Adds two adapters. The first keeps every default but its address, and the lspci checks below
// show those defaults as ded1:1234 with subsystem ded1:abcd. The second sets vendor 1BAD, device
// 0001 and subsystem 1BAD:0002.
void add_two_adapters(Host& host) {
    host.add_device(PciDevice{.address = "0000:81:00.0"});
    host.add_device(PciDevice{.address = "0000:05:00.0", .vendor = 0x1BAD, .device = 0x0001, .sub_vendor = 0x1BAD,
                              .sub_device = 0x0002});
}

// The real lspci (and the libpci under it) sees the fake devices and only
// them, with subsystem ids from the config space and names from the fake id
// database.
TEST(Kit, LspciSeesOnlyTheFakeBus) {
    Host host;
    add_two_adapters(host);

    // Listing is in bus order, not adding order: 05:00.0 comes first although it was added second,
    // so its find() result is 0.
    auto r = host.run_program("/usr/bin/lspci", {"lspci", "-nv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("05:00.0 0208: 1bad:0001\n\tSubsystem: 1bad:0002\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("\n81:00.0 0208: ded1:1234\n\tSubsystem: ded1:abcd\n"), std::string::npos) << r.out;

    r = host.run_program("/usr/bin/lspci", {"lspci", "-mm", "-s", "0000:81:00.0"});
    // With -mm the names come from the fake id database, quoted, with the programming interface
    // shown as -p00.
    EXPECT_EQ(r.out, "81:00.0 \"Fabric controller\" \"Dediv Rovi-Zuri Corporation\" \"Device 1234\" -p00 "
                     "\"Dediv Rovi-Zuri Corporation\" \"Device abcd\"\n");

    // Removing the DED1 name makes lspci fall back to "Vendor ded1", and renaming 1BAD shows the
    // new text on the next run.
    host.set_vendor_name(0xDED1, std::nullopt);
    host.set_vendor_name(0x1BAD, "Renamed Maker");
    r = host.run_program("/usr/bin/lspci", {"lspci", "-mm"});
    EXPECT_NE(r.out.find("05:00.0 \"Fabric controller\" \"Renamed Maker\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("81:00.0 \"Fabric controller\" \"Vendor ded1\""), std::string::npos) << r.out;

    // lspci takes the subsystem ids from the sysfs files, else from config.
    host.set_sysfs_file("0000:81:00.0", "subsystem_device", "0x1111\n");
    // The sysfs file wins over config, so only the subsystem device changes, to 1111, while the
    // vendor stays ded1.
    r = host.run_program("/usr/bin/lspci", {"lspci", "-nv", "-s", "0000:81:00.0"});
    EXPECT_NE(r.out.find("\tSubsystem: ded1:1111\n"), std::string::npos) << r.out;
    // With both sysfs subsystem files gone, lspci reads the subsystem ids from config space again
    // and prints abcd.
    host.set_sysfs_file("0000:81:00.0", "subsystem_vendor", std::nullopt);
    host.set_sysfs_file("0000:81:00.0", "subsystem_device", std::nullopt);
    r = host.run_program("/usr/bin/lspci", {"lspci", "-nv", "-s", "0000:81:00.0"});
    EXPECT_NE(r.out.find("\tSubsystem: ded1:abcd\n"), std::string::npos) << r.out;
    // A config space of 256 zero bytes, with no sysfs subsystem files left, makes lspci print no
    // Subsystem line at all.
    host.set_sysfs_file("0000:81:00.0", "config", std::string(256, '\0'));
    r = host.run_program("/usr/bin/lspci", {"lspci", "-nv", "-s", "0000:81:00.0"});
    EXPECT_EQ(r.out.find("Subsystem"), std::string::npos) << r.out;
}

// Working directory, standard streams, exit status, the private /tmp and the
// sysfs files handed to the tool, seen from a shell inside the host.
TEST(Kit, ProgramRunsInsideTheHost) {
    Host host;
    add_two_adapters(host);
    // A host below /tmp shows the top of its checkout there (tmp_top).
    const std::optional<std::filesystem::path> top = simhost::tmp_top(host.root());
    // Takes the checkout's top directory name when the host shows one in /tmp, else an empty
    // string. It is passed to the script as $1 so that grep -v leaves it out of the count of /tmp
    // entries.
    const std::string own = top ? top->filename().string() : "";
    // In turn, the script echoes stdin, prints its working directory, counts the other /tmp
    // entries (expected 0), checks the adapter's resource0 file, writes an error list into a
    // mktemp file, complains on stderr and exits 3.
    auto r = host.run_program("/bin/sh", {"sh", "-c",
                                          "cat; pwd; ls /tmp | grep -cvxF -e \"$1\"; "
                                          "test -f /sys/bus/pci/devices/0000:81:00.0/resource0 && echo resource0; "
                                          "f=$(mktemp /tmp/dataXXXXXX) && echo probe failures >$f; "
                                          "echo complaint >&2; exit 3",
                                          "sh", own},
                              "answer\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "answer\n" + host.workdir().string() + "\n0\nresource0\n");
    EXPECT_EQ(r.err, "complaint\n");
    // The text written to the /tmp/data file is what error_list() returns, and that file is the
    // only entry tmp_files() finds.
    EXPECT_EQ(host.error_list(), "probe failures\n");
    EXPECT_EQ(host.tmp_files().size(), 1u);

    // No stdin text: end of input at once. A later run without a new error
    // list file has none.
    r = host.run_program("/bin/sh", {"sh", "-c", "cat; echo end"});
    EXPECT_EQ(r.out, "end\n");
    EXPECT_EQ(host.error_list(), "");
    EXPECT_EQ(r.status, 0);
}

// Programs below the /tmp that each host covers (a checkout cloned into /tmp)
// still run, scripts included.
TEST(Kit, ProgramsBelowTmpRun) {
    // The host's /tmp is its own, so a checkout below the real /tmp has to stay reachable inside
    // it; the test is skipped when the temporary directory is not under /tmp.
    testutil::TempDir dir("qelvex-kit.");
    if (dir.path().string().rfind("/tmp/", 0) != 0) GTEST_SKIP() << "TMPDIR is not /tmp";
    const std::filesystem::path script = dir.path() / "hello.sh";
    // The owner_all permissions give the script its execute bit; without it the run could not
    // start the script.
    std::ofstream(script) << "#!/bin/sh\necho \"hello from $(pwd)\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::filesystem::path program = dir.path() / "echo";
    // A copy of a compiled binary, to show that executables below /tmp run as well as scripts.
    std::filesystem::copy_file("/bin/echo", program);

    Host host;
    auto r = host.run_program(script, {"hello.sh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from " + host.workdir().string() + "\n");
    r = host.run_program(program, {"echo", "compiled"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "compiled\n");
}

// /run, /var/lib/qelvex and /etc/qelvex are the host's own: what a run
// writes there lands in the host directory, and the system's paths are left
// as they were.
TEST(Kit, RunStateAndConfigAreTheHostsOwn) {
    namespace fs = std::filesystem;
    // Records whether the system paths exist before the run, so the checks at the end can prove
    // the run left them as they were.
    const bool system_state = fs::exists("/var/lib/qelvex"), system_config = fs::exists("/etc/qelvex"),
               system_reboot = fs::exists("/run/reboot-required");
    Host host;
    // Made in the host's config directory, so that `ls /etc/qelvex` inside the host shows exactly
    // this entry.
    fs::create_directories(host.config_dir() / "trusted-keys.d");
    auto r = host.run_program("/bin/sh", {"sh", "-c",
                                          "ls -A /run; ls /etc/qelvex; echo s >/var/lib/qelvex/history && "
                                          "echo r >/run/reboot-required && echo l >/run/lock/x && "
                                          "test -f /etc/hostname && echo etc"});
    EXPECT_EQ(r.status, 0) << r.err;
    // /run starts with only lock in it. The system's /etc/hostname is still visible, so only the
    // listed directories are replaced.
    EXPECT_EQ(r.out, "lock\ntrusted-keys.d\netc\n");
    EXPECT_TRUE(fs::exists(host.state_dir() / "history"));
    EXPECT_TRUE(fs::exists(host.run_dir() / "reboot-required"));
    EXPECT_TRUE(fs::exists(host.run_dir() / "lock/x"));
    EXPECT_EQ(fs::exists("/var/lib/qelvex"), system_state);
    EXPECT_EQ(fs::exists("/etc/qelvex"), system_config);
    EXPECT_EQ(fs::exists("/run/reboot-required"), system_reboot);
}

TEST(Kit, FakeToolAnswersAndRecords) {
    Host host;
    add_two_adapters(host);
    host.write_file("nic_fw/a.rom", "image");
    // The first two flash calls exit 0 and 3. Call index 2 is scripted to crash with signal 9,
    // which gives status 128 + 9 = 137.
    host.set_flash_statuses({0, 3});
    host.set_flash_crash(2);
    host.set_version_output("banner\nLoader File Version: 9.8.7\n");

    // The version query (-V) goes through the shell with a path relative to the working directory.
    // It prints the scripted output and counts as one version query.
    auto r = host.run_program("/bin/sh", {"sh", "-c", "./nic_fw/zer1_azevi -V -o"});
    EXPECT_EQ(r.out, "banner\nLoader File Version: 9.8.7\n");
    EXPECT_EQ(r.status, 0);

    const std::string dev = "/sys/bus/pci/devices/0000:81:00.0/resource0";
    const std::string tool = (host.workdir() / "nic_fw/zer1_azevi").string();
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
    };
    // Only the first three cases are valid writes, and they take the scripted results. A missing
    // image or a wrong device path gives 66. A path as argv[0], a missing -y, an unknown -x or an
    // argument with unusual bytes gives 64.
    const std::vector<Case> cases = {
        {{"zer1_azevi", "-y", "-S", "-d", dev, "-w", "-o", "./nic_fw/a.rom"}, 0,
         "zer1_azevi: wrote ./nic_fw/a.rom to " + dev + "\n"},
        {{"zer1_azevi", "-y", "-S", "-d", dev, "-w", "-b", "./nic_fw/a.rom"}, 3,
         "zer1_azevi: wrote ./nic_fw/a.rom to " + dev + "\n"},
        {{"zer1_azevi", "-y", "-S", "-d", dev, "-w", "-o", "./nic_fw/a.rom"}, 128 + 9, ""},  // scripted crash
        {{"zer1_azevi", "-y", "-S", "-d", dev, "-w", "-o", "./nic_fw/absent.rom"}, 66, ""},
        {{"zer1_azevi", "-y", "-S", "-d", dev + "x", "-w", "-o", "./nic_fw/a.rom"}, 66, ""},
        {{"./nic_fw/zer1_azevi", "-y", "-S", "-d", dev, "-w", "-o", "./nic_fw/a.rom"}, 64, ""},
        {{"zer1_azevi", "-S", "-d", dev, "-w", "-o", "./nic_fw/a.rom"}, 64, ""},
        {{"zer1_azevi", "-y", "-S", "-d", dev, "-w", "-x", "./nic_fw/a.rom"}, 64, ""},
        {{"zer1_azevi", "odd\x1f\\x41\n\x7f\xff", ""}, 64, ""},
    };
    std::vector<simhost::ToolCall> expected;
    for (const auto& c : cases) {
        r = host.run_program(tool, c.argv);
        // The pointer difference prints the failing case's index.
        EXPECT_EQ(r.status, c.status) << &c - cases.data() << r.err;
        EXPECT_EQ(r.out, c.out);
        // A rejected call writes its complaint to stderr. Scripted results, the crash included,
        // leave stderr empty.
        EXPECT_EQ(r.err.empty(), c.status == 0 || c.status == 3 || c.status == 137) << r.err;
        // Every call is recorded with its argv as given, the rejected ones too, so flash_calls()
        // must hold all nine cases.
        expected.push_back(c.argv);
    }
    EXPECT_EQ(host.flash_calls(), expected);
    EXPECT_EQ(host.version_queries(), 1);
    // tool_calls() holds the flash calls plus the single -V query.
    EXPECT_EQ(host.tool_calls().size(), cases.size() + 1);
}

TEST(Kit, ToolStatesAndOptionalSbinLspci) {
    Host host;
    // The script becomes /sbin/lspci, and it is then the only entry in /sbin, so wc -l prints 1.
    host.set_sbin_lspci("#!/bin/sh\necho \"sbin lspci $*\"\n");
    auto r = host.run_program("/bin/sh", {"sh", "-c", "/sbin/lspci -nv -s x; ls /sbin | wc -l"});
    EXPECT_EQ(r.out, "sbin lspci -nv -s x\n1\n");

    // The shell reports 126 for a tool it cannot execute and 127 for one that is gone. Neither run
    // reaches the tool, so no version query is counted.
    host.make_tool_not_executable();
    r = host.run_program("/bin/sh", {"sh", "-c", "./nic_fw/zer1_azevi -V -o"});
    EXPECT_EQ(r.status, 126);
    host.remove_tool();
    r = host.run_program("/bin/sh", {"sh", "-c", "./nic_fw/zer1_azevi -V -o"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(host.version_queries(), 0);
}

TEST(Kit, HungRunIsKilledAndFails) {
    Host host;
    simhost::RunResult r;
    auto start = std::chrono::steady_clock::now();
    // The background sleep outlives the shell. With a run limit of 1, the kit reports a non-fatal
    // "still running" failure and kills the run, giving status 137. The under-ten-seconds bound
    // shows that neither 30-second sleep was waited for.
    EXPECT_NONFATAL_FAILURE(r = host.run_program("/bin/sh", {"sh", "-c", "sleep 30 & sleep 30"}, std::nullopt, 1),
                            "still running");
    EXPECT_EQ(r.status, 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Kit, HostDirectoryIsRemoved) {
    std::filesystem::path root;
    {
        Host host;
        root = host.root();
        // event_log() reads dediv_ZED.log from the working directory. The mktemp file is there
        // only so that the removal below also covers a /tmp entry.
        host.run_program("/bin/sh", {"sh", "-c", "mktemp /tmp/dataXXXXXX >/dev/null; echo x >dediv_ZED.log"});
        EXPECT_EQ(host.event_log(), "x\n");
    }
    // Destroying the host removes its whole root, with everything a run wrote.
    EXPECT_FALSE(std::filesystem::exists(root));
}

// The real binary starts in the host under its own name, and its libpci, its
// lspci and its version query see the fake adapter.
TEST(Kit, RunsQelvex) {
    Host host;
    // -h prints the usage text and exits with status 1.
    auto r = host.run({"-h"});
    EXPECT_EQ(r.out.rfind("USAGE: qelvex ", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);

    host.add_device(PciDevice{.address = "0000:81:00.0"});
    // The listing reads the running version 1.2.3 from the default version output, using one query
    // and no flash calls.
    r = host.run({"-c"});
    EXPECT_NE(r.out.find("[0] 0000:81:00.0 Dediv Rovi-Zuri Corporation\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FW_VERSION 1.2.3, BUS_INFO 0000:81:00.0, Sub_Device_ID abcd\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(host.version_queries(), 1);
    EXPECT_TRUE(host.flash_calls().empty());
}

}  // namespace
