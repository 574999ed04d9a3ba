// Discovery report writer (-d) on the simulated host: the exact file, the
// recommended actions, the path, and what happens when there is nothing to
// report or the report cannot be saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_report_common.h"

namespace fs = std::filesystem;
using namespace report_test;

namespace {

std::vector<std::string> dir_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReportWrite, ExampleHostGivesTheExampleReport) {
    simhost::Host host;
    example_host(host);
    auto r = host.run({"-d"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(banner_only(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(host.read_file("nicdiscovery.xml"), example_report());
    EXPECT_TRUE(host.flash_calls().empty());
    std::string log = host.event_log();
    EXPECT_EQ(log.find(kError), std::string::npos) << log;
    // Nothing but the report and the log appeared beside the catalog.
    EXPECT_EQ(dir_entries(host.workdir()), (std::vector<std::string>{"dediv_ZED.log", "nic_fw", "nicdiscovery.xml"}));
}

TEST(ReportWrite, PathFromTheCommandLineReplacesAnEarlierReport) {
    simhost::Host host;
    example_host(host);
    host.write_file("reports/host1.xml", "an earlier report\n");
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-d", "reports/host1.xml"},
                                                  std::vector<std::string>{"/d", "reports/host1.xml"}}) {
        auto r = host.run(words);
        EXPECT_EQ(r.status, 0) << words[0] << r.err;
        EXPECT_EQ(host.read_file("reports/host1.xml"), example_report()) << words[0];
        EXPECT_FALSE(host.exists("nicdiscovery.xml"));
        EXPECT_EQ(dir_entries(host.workdir() / "reports"), std::vector<std::string>{"host1.xml"});
    }
    host.write_file("reports/r%41.xml", "an earlier report\n");
    // The path is a file name as given: its %-escapes are not decoded.
    ASSERT_EQ(host.run({"-d", "reports/r%41.xml"}).status, 0);
    EXPECT_EQ(host.read_file("reports/r%41.xml"), example_report());
    EXPECT_FALSE(host.exists("reports/rA.xml"));
    // The report keeps the mode of the file it replaced.
    fs::permissions(host.workdir() / "reports/host1.xml", fs::perms(0640));
    ASSERT_EQ(host.run({"-d", "reports/host1.xml"}).status, 0);
    EXPECT_EQ(fs::status(host.workdir() / "reports/host1.xml").permissions(), fs::perms(0640));
}

// A report path that is a symbolic link keeps being one: the report is
// written to the file the link names, also when that file does not exist yet.
TEST(ReportWrite, LinkedReportIsWrittenThrough) {
    struct Case {
        const char* what;
        const char* link_target;  // as stored in the link
        const char* written;      // where the report lands, relative to the working directory
        bool existing;
    };
    const std::vector<Case> cases = {
        {"relative link to an earlier report", "store/real.xml", "store/real.xml", true},
        {"link to a link", "hop.xml", "store/real.xml", true},
        {"link to a file not yet written", "store/new.xml", "store/new.xml", false},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        fs::create_directory(host.workdir() / "store");
        if (c.existing) host.write_file("store/real.xml", "an earlier report\n");
        fs::create_symlink("store/real.xml", host.workdir() / "hop.xml");
        fs::create_symlink(c.link_target, host.workdir() / "link.xml");
        auto r = host.run({"-d", "link.xml"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        ASSERT_TRUE(fs::is_symlink(host.workdir() / "link.xml")) << c.what;
        EXPECT_EQ(fs::read_symlink(host.workdir() / "link.xml"), fs::path(c.link_target)) << c.what;
        EXPECT_EQ(host.read_file(c.written), example_report()) << c.what;
        EXPECT_EQ(host.read_file("link.xml"), example_report()) << c.what;
        EXPECT_EQ(dir_entries(host.workdir() / "store"), std::vector<std::string>{fs::path(c.written).filename()})
            << c.what;
    }
}

// A report path that names a pipe (or a device) is written into, as into any
// file; it is never replaced by a regular file.
TEST(ReportWrite, ReportIntoAPipe) {
    simhost::Host host;
    example_host(host);
    const fs::path pipe = host.workdir() / "pipe.xml";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("pipe.xml", host.workdir() / "to_pipe.xml");
    for (const char* path : {"pipe.xml", "to_pipe.xml"}) {
        // A reader that is already there lets the writer open the pipe at
        // once; the report fits in the pipe's buffer.
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto r = host.run({"-d", path});
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_EQ(r.status, 0) << path << r.err << host.event_log();
        EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo) << path;
        EXPECT_TRUE(fs::is_symlink(host.workdir() / "to_pipe.xml")) << path;
        EXPECT_EQ(got, example_report()) << path;
        EXPECT_EQ(dir_entries(host.workdir()),
                  (std::vector<std::string>{"dediv_ZED.log", "nic_fw", "pipe.xml", "to_pipe.xml"}))
            << path;
    }
}

// Running 1.3.0 everywhere; each adapter has its own catalog entries. The
// action is decided component by component, the version follows the sort
// key; the product is the first matching entry.
TEST(ReportWrite, ActionsAndVersions) {
    simhost::Host host;
    host.add_device({"0000:05:00.0", 0x1BAD, 0x0001, 0x1BAD, 0x0001});  // another maker
    host.add_device({"0000:81:00.0", 0xDED1, 0x0001, 0xDED1, 0xABCD});
    host.add_device({"0000:82:00.0", 0xDED1, 0x0002, 0xDED1, 0xABCD});
    host.add_device({"0000:83:00.0", 0xDED1, 0x0003, 0xDED1, 0xABCD});
    host.add_device({"0000:84:00.0", 0xDED1, 0x0004, 0xDED1, 0xABCD});
    host.add_device({"0000:85:00.0", 0xDED1, 0x0005, 0xDED1, 0xABCD});
    set_running_version(host, "1.3.0");
    host.set_catalog(catalog_of({
        catalog_entry("0001", "abcd", "1.3.0", "A first"),
        catalog_entry("0001", "abcd", "1.4.0", "A second"),
        catalog_entry("0002", "abcd", "1.3.0", "B first"),
        catalog_entry("0002", "abcd", "1.2.0", "B second"),
        catalog_entry("0003", "abcd", "1.0.0", "C first"),
        catalog_entry("0003", "abcd", "1.2.9", "C second"),
        catalog_entry("0005", "abcd", "1.10.0", "E first"),
        catalog_entry("0005", "abcd", "1.3.0", "E second"),
    }));

    auto device = [](const char* bus, const char* devid, const char* product, const char* version,
                     const char* action) {
        DeviceValues v;
        v.device_id = std::string(bus) + ":00.0";
        v.busnumber = bus;
        v.devid = devid;
        v.product_id = product;
        v.version = version;
        v.active_version = "1.3.0";
        v.action = action;
        return v;
    };
    const std::string expected = report_of({
        device("0000:81", "0001", "A first", "1.4.0", "upgrade"),
        device("0000:82", "0002", "B first", "1.3.0", "rewrite"),
        device("0000:83", "0003", "C first", "1.2.9", "downgrade"),
        device("0000:84", "0004", "", "", "Nothing"),
        // 1.10.0 is newer by components, but 1.3.0 has the greater sort key.
        device("0000:85", "0005", "E first", "1.3.0", "upgrade"),
    });

    auto r = host.run({"-d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host.read_file("nicdiscovery.xml"), expected);
    EXPECT_TRUE(host.flash_calls().empty());
}

// An adapter that could not be probed is left out; an awkward catalog name is
// escaped and the report stays well-formed.
TEST(ReportWrite, UnprobedAdapterLeftOutAndNamesEscaped) {
    simhost::Host host;
    host.add_device({"0000:81:00.0", 0xDED1, 0x1A2B, 0x0000, 0x0000});  // lspci shows no subsystem
    host.add_device({"0000:af:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD});
    set_running_version(host, "1.2.0");
    host.set_catalog(catalog_of({catalog_entry("1A2B", "abcd", "1.3.0", "Z&amp;Z &lt;az&gt; &quot;\xc3\xa9vodu&quot;")}));

    auto r = host.run({"-d"});
    EXPECT_EQ(r.status, 0) << r.err;
    DeviceValues v;
    v.product_id = "Z&amp;Z &lt;az&gt; &quot;\xc3\xa9vodu&quot;";
    EXPECT_EQ(host.read_file("nicdiscovery.xml"), report_of({v}));
}

// No probed Dediv adapter: status 2, no report, an earlier one untouched.
TEST(ReportWrite, InventoryFailureLeavesTheEarlierReport) {
    struct Case {
        const char* what;
        std::vector<simhost::PciDevice> devices;
        const char* version_output;
    };
    const std::vector<Case> cases = {
        {"no fabric device", {}, "Loader File Version: 1.2.0\n"},
        {"only another maker", {{"0000:05:00.0", 0x1BAD, 0x0001, 0x1BAD, 0x0001}}, "Loader File Version: 1.2.0\n"},
        {"Dediv adapter without version", {{"0000:af:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD}}, "no version here\n"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        for (const auto& d : c.devices) host.add_device(d);
        host.set_version_output(c.version_output);
        host.set_catalog(catalog_of({catalog_entry("1A2B", "abcd", "1.3.0")}));
        host.write_file("nicdiscovery.xml", "earlier report\n");
        host.write_file("other.xml", "earlier report\n");
        EXPECT_EQ(host.run({"-d"}).status, 2) << c.what;
        EXPECT_EQ(host.run({"-d", "other.xml"}).status, 2) << c.what;
        EXPECT_EQ(host.read_file("nicdiscovery.xml"), "earlier report\n") << c.what;
        EXPECT_EQ(host.read_file("other.xml"), "earlier report\n") << c.what;
        EXPECT_EQ(dir_entries(host.workdir()),
                  (std::vector<std::string>{"dediv_ZED.log", "nic_fw", "nicdiscovery.xml", "other.xml"}))
            << c.what;
    }
}

// A report that cannot be saved is an error: an event, status 2, nothing
// left behind.
TEST(ReportWrite, SaveFailure) {
    struct Case {
        const char* path;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing/report.xml", "No such file or directory"},
        {"adir", "Is a directory"},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        example_host(host);
        fs::create_directory(host.workdir() / "adir");
        auto r = host.run({"-d", c.path});
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_TRUE(banner_only(r.out)) << r.out;
        std::string log = host.event_log();
        EXPECT_TRUE(has_event(log, kError,
                              "xml_discovery_report: Failed to save " + std::string(c.path) + ": " + c.reason + "\n"))
            << log;
        EXPECT_TRUE(fs::is_directory(host.workdir() / "adir"));
        EXPECT_TRUE(fs::is_empty(host.workdir() / "adir"));
        EXPECT_EQ(dir_entries(host.workdir()), (std::vector<std::string>{"adir", "dediv_ZED.log", "nic_fw"})) << c.path;
    }
}

}  // namespace
