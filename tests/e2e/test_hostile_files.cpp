// What hosts, agents and other local users leave in qelvex's way: image names
// that lead out of the bundle through links or name odd files, report paths
// planted by another user, a file-size limit during the save, a failed write
// hidden by a later success, and a report name glued to -u.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_report_common.h"
#include "test_upgrade_common.h"

namespace {

namespace fs = std::filesystem;
using report_test::DeviceValues;
using report_test::has_event;
using report_test::kError;
using report_test::report_of;
using upgrade_test::Entry;

constexpr const char* kLeaves = "leads out of the bundle directory through a symbolic link";
constexpr uid_t kOtherUser = 4321;

// ---- Images behind links and odd files -------------------------------------

// The first image of the one catalog entry is named `file1`; `make` lays out
// nic_fw/ around it. A refused image fails the adapter before any write, in
// the upgrade run and in the deferred update, and qelvex-check names it.
TEST(HostileFiles, ImagesBehindLinksAndOddFiles) {
    struct Case {
        const char* what;
        std::string file1;
        void (*make)(const fs::path& work);
        std::string reason;  // "" when the image is written
        const char* check_code;
    };
    const std::vector<Case> cases = {
        {"link inside the bundle", "in.rom",
         [](const fs::path& w) { fs::create_symlink("zaz_1_4_0.rom", w / "nic_fw/in.rom"); }, "", nullptr},
        {"link up from a subfolder, still inside", "sub/up.rom",
         [](const fs::path& w) {
             fs::create_directories(w / "nic_fw/sub");
             fs::create_symlink("../zaz_1_4_0.rom", w / "nic_fw/sub/up.rom");
         },
         "", nullptr},
        {"link out of the bundle", "x.rom",
         [](const fs::path& w) {
             std::ofstream(w.parent_path() / "outside") << "image\n";
             fs::create_symlink("../../outside", w / "nic_fw/x.rom");
         },
         std::string("first image x.rom for 0000:81:00.0 ") + kLeaves, "image-outside"},
        {"directory link to /", "root/etc/hostname",
         [](const fs::path& w) { fs::create_symlink("/", w / "nic_fw/root"); },
         std::string("first image root/etc/hostname for 0000:81:00.0 ") + kLeaves, "image-outside"},
        {"device node", "dev.rom",
         [](const fs::path& w) {
             // A major number of local use: no driver behind it, so opening it
             // fails, which shows whether it was opened.
             ASSERT_EQ(mknod((w / "nic_fw/dev.rom").c_str(), S_IFCHR | 0600, makedev(60, 0)), 0);
         },
         "first image ./nic_fw/dev.rom for 0000:81:00.0 is not a regular file", "image-file-missing"},
        {"FIFO", "pipe.rom",
         [](const fs::path& w) { ASSERT_EQ(mkfifo((w / "nic_fw/pipe.rom").c_str(), 0600), 0); },
         "first image ./nic_fw/pipe.rom for 0000:81:00.0 is not a regular file", "image-file-missing"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& words : {std::vector<std::string>{"-s"}, {"-u", "r.xml"}}) {
            const std::string what = std::string(c.what) + ", " + words[0];
            simhost::Host host;
            Entry e = upgrade_test::entry("1234", "1.4.0");
            e.file1 = c.file1;
            host.add_device({"0000:81:00.0", simhost::kDedivVendor, 0x1234, simhost::kDedivVendor, 0xABCD});
            host.set_version_output("zer1_azevi EPROM tool\nLoader File Version: 1.2.0\n");
            host.set_catalog(upgrade_test::catalog_of({e}));
            host.write_file("nic_fw/zaz_1_4_0.rom", "image\n");
            host.write_file("nic_fw/zaz_1_4_0.bin", "image\n");
            c.make(host.workdir());
            DeviceValues d;
            d.device_id = "0000:81:00.0";
            d.busnumber = "0000:81";
            d.devid = "1234";
            host.write_file("r.xml", report_of({d}));

            auto r = host.run(words);
            const std::string log = host.event_log();
            if (c.reason.empty()) {
                EXPECT_EQ(r.status, 0) << what << log;
                ASSERT_EQ(host.flash_calls().size(), 2u) << what;
                EXPECT_EQ(host.flash_calls()[0].back(), "./nic_fw/" + c.file1) << what;
                continue;
            }
            EXPECT_EQ(r.status, 2) << what;
            EXPECT_TRUE(host.flash_calls().empty()) << what;
            EXPECT_TRUE(has_event(log, kError, "Firmware Upgrade failed\n " + c.reason + "\n")) << what << log;
        }
        if (!c.check_code) continue;
        // The bundle checker shares the check.
        simhost::Host host;
        Entry e = upgrade_test::entry("1234", "1.4.0");
        e.file1 = c.file1;
        host.set_catalog(upgrade_test::catalog_of({e}));
        host.write_file("nic_fw/zaz_1_4_0.bin", "image\n");
        c.make(host.workdir());
        auto check = host.run_program(QELVEX_CHECK_BIN, {"qelvex-check"});
        EXPECT_EQ(check.status, 2) << c.what << check.out;
        EXPECT_NE(check.out.find(std::string("error: ") + c.check_code + ": fwFile1 \"" + c.file1 + "\""),
                  std::string::npos)
            << c.what << check.out;
    }
}

// ---- Reports -----------------------------------------------------------------

// A shared drop folder: sticky and writable by everyone, like /tmp. A link in
// it is followed only when it belongs to root (who runs qelvex) or to the
// folder's owner; a link of another user fails the save and leaves the file
// it points at alone.
TEST(HostileFiles, ReportLinksInSharedFolders) {
    struct Case {
        const char* what;
        fs::perms folder_mode;
        uid_t folder_owner;
        uid_t link_owner;
        bool followed;
    };
    const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
    const std::vector<Case> cases = {
        {"another user's link in a sticky shared folder", shared, 0, kOtherUser, false},
        {"root's own link in a sticky shared folder", shared, 0, 0, true},
        {"the folder owner's link", shared, kOtherUser, kOtherUser, true},
        {"another user's link in a folder without the sticky bit", fs::perms::all, 0, kOtherUser, true},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        report_test::example_host(host);
        const fs::path folder = host.workdir() / "shared";
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, 0), 0);
        fs::permissions(folder, c.folder_mode);
        host.write_file("victim", "root's file\n");
        fs::create_symlink("../victim", folder / "report.xml");
        ASSERT_EQ(lchown((folder / "report.xml").c_str(), c.link_owner, 0), 0);

        auto r = host.run({"-d", "shared/report.xml"});
        EXPECT_TRUE(fs::is_symlink(folder / "report.xml")) << c.what;
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << c.what << host.event_log();
            EXPECT_EQ(host.read_file("victim"), report_test::example_report()) << c.what;
            continue;
        }
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(host.read_file("victim"), "root's file\n") << c.what;
        EXPECT_TRUE(has_event(host.event_log(), kError,
                              "xml_discovery_report: Failed to save shared/report.xml: Permission denied\n"))
            << c.what << host.event_log();
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.what;
    }

    // A directory link on the way counts as well: shared/reports -> ../etc
    // would have the report land in a directory of the link's choosing.
    for (const uid_t link_owner : {kOtherUser, uid_t{0}}) {
        simhost::Host host;
        report_test::example_host(host);
        const fs::path folder = host.workdir() / "shared";
        fs::create_directories(host.workdir() / "etc");
        fs::create_directory(folder);
        fs::permissions(folder, shared);
        fs::create_symlink("../etc", folder / "reports");
        ASSERT_EQ(lchown((folder / "reports").c_str(), link_owner, 0), 0);
        auto r = host.run({"-d", "shared/reports/host.xml"});
        EXPECT_EQ(r.status, link_owner == 0 ? 0 : 2) << link_owner;
        EXPECT_EQ(host.exists("etc/host.xml"), link_owner == 0) << link_owner;
        EXPECT_TRUE(fs::is_empty(host.workdir() / "etc") || link_owner == 0) << link_owner;
    }
}

// The report replacing a file keeps its permissions, but never set-id,
// sticky or world-write bits.
TEST(HostileFiles, ReportNeverTakesSetIdOrWorldWriteBits) {
    struct Case {
        mode_t before, after;
    } cases[] = {{06777, 0775}, {04755, 0755}, {01666, 0664}, {0640, 0640}};
    for (const Case& c : cases) {
        simhost::Host host;
        report_test::example_host(host);
        host.write_file("r.xml", "old\n");
        ASSERT_EQ(chmod((host.workdir() / "r.xml").c_str(), c.before), 0);
        auto r = host.run({"-d", "r.xml"});
        EXPECT_EQ(r.status, 0);
        struct stat st {};
        ASSERT_EQ(stat((host.workdir() / "r.xml").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
    }
}

// A real `ulimit -f` (SIGXFSZ as the shell leaves it): the save fails with
// status 2, the temporary file goes, and the earlier report stays.
TEST(HostileFiles, FileSizeLimitDuringTheSave) {
    simhost::Host host;
    report_test::example_host(host);
    const std::string earlier = "<earlier report/>\n";
    host.write_file("r.xml", earlier);
    // The shell reaches qelvex from its working directory: the host's
    // private /tmp hides a build tree below /tmp.
    fs::create_directory(host.root() / "bin");
    fs::copy_file(QELVEX_BIN, host.root() / "bin/qelvex");
    // dash counts 512-byte blocks: the report (over 1000 bytes) does not fit.
    auto r = host.run_program("/bin/sh", {"sh", "-c", "ulimit -f 1; exec ../bin/qelvex -d r.xml"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(host.read_file("r.xml"), earlier);
    EXPECT_TRUE(has_event(host.event_log(), kError, "xml_discovery_report: Failed to save r.xml: File too large\n"))
        << host.event_log();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host.workdir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dediv_ZED.log", "nic_fw", "r.xml"}));
}

// ---- Exit status of the deferred update --------------------------------------

// A selected device whose write failed ends -u and -su with status 2, in
// whatever place it stands. The closing "Error at" event stays for the runs
// in which every device counted as an error.
TEST(HostileFiles, DeferredUpdateFailsWhenAnyWriteFailed) {
    DeviceValues first;
    first.device_id = "0000:81:00.0";
    first.busnumber = "0000:81";
    DeviceValues second;  // 0000:af:00.0
    DeviceValues second_nothing = second;
    second_nothing.action = "Nothing";
    struct Case {
        const char* what;
        std::vector<DeviceValues> devices;
        std::vector<int> statuses;  // of the tool's writes, in order
        int status;
        bool closing_event;
    };
    const std::vector<Case> cases = {
        {"first written, second fails", {first, second}, {0, 0, 3}, 2, false},
        {"first written, second's second image fails", {first, second}, {0, 0, 0, 3}, 2, false},
        {"first fails, second written", {first, second}, {3}, 2, true},
        {"only device fails", {second}, {3}, 2, true},
        {"both written", {first, second}, {}, 0, false},
        {"written, then one not selected", {first, second_nothing}, {}, 0, false},
    };
    for (const Case& c : cases) {
        for (const char* option : {"-u", "-su"}) {
            const std::string what = std::string(c.what) + ", " + option;
            simhost::Host host;
            report_test::example_host(host);
            host.add_device({"0000:81:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD});
            host.set_flash_statuses(c.statuses);
            host.write_file("r.xml", report_of(c.devices));
            auto r = host.run({option, "r.xml"});
            EXPECT_EQ(r.status, c.status) << what;
            const std::string log = host.event_log();
            EXPECT_EQ(has_event(log, kError, "read_discovery_report: Error at read_NIC_FW_xml_file\n"),
                      c.closing_event)
                << what << log;
        }
    }
}

// ---- A report name glued to -u -------------------------------------------------

// "-ur.xml" does not name the report that would be read: refused with the
// usage text (silenced after -s, as always) and status 1, before the banner;
// nothing is probed, logged or flashed.
TEST(HostileFiles, ReportNameGluedToUpdateIsRefused) {
    struct Case {
        std::vector<std::string> words;
        bool usage_shown;
    } cases[] = {
        {{"-ur.xml"}, true},
        {{"-sur.xml"}, false},
        {{"-ur.xml", "r.xml"}, true},
        {{"/u", "-ur.xml"}, false},  // the control: -u with the name "-ur.xml"
    };
    for (const Case& c : cases) {
        const std::string what = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        simhost::Host host;
        report_test::example_host(host);
        host.write_file("r.xml", report_test::example_report());
        host.write_file("nicdiscovery.xml", report_test::example_report());
        auto r = host.run(c.words);
        if (c.words[0] == "/u") {
            // Two words: -u with its own word, which names no file here.
            EXPECT_EQ(r.status, 2) << what;
            EXPECT_TRUE(host.flash_calls().empty()) << what;
            continue;
        }
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, c.usage_shown ? "USAGE: qelvex [ -s ] [ -s [ -f ] ] [ -y ] [ -d ] [ -c ] [ -h ]\n"
                                         "\t With no option, interactively upgrade firmware. \n"
                                         "\t -s  Silently upgrade firmware.\n"
                                         "\t -y  Assume default response for all prompts.\n"
                                         "\t -d  Generates NIC Discovery xml file for currently installed version.\n"
                                         "\t -c  Display currently installed firmware information.\n"
                                         "\t -h  Display this help menu.\n"
                                       : "")
            << what;
        EXPECT_TRUE(host.tool_calls().empty()) << what;
        EXPECT_FALSE(host.exists("dediv_ZED.log")) << what;
    }
}

}  // namespace
