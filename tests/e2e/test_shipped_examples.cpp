// The examples shipped with the package and in the manual pages: the example
// discovery report is what qelvex writes for two adapters from the example
// catalog, the report read back flashes each adapter with its own images, and
// the report shown in qelvex-report(5) is the report of the example host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/test_util.h"
#include "test_report_common.h"

namespace fs = std::filesystem;
using namespace report_test;

namespace {

const fs::path kSource = QELVEX_SOURCE_DIR;

// The literal blocks (between ".Bd -literal" and ".Ed") of a manual page.
std::vector<std::string> literal_blocks(const std::string& page) {
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    std::size_t pos = 0;
    while (pos < page.size()) {
        std::size_t end = page.find('\n', pos);
        if (end == std::string::npos) end = page.size();
        const std::string line = page.substr(pos, end - pos);
        pos = end + 1;
        if (!inside && line.rfind(".Bd -literal", 0) == 0) {
            inside = true;
            block.clear();
        } else if (inside && line == ".Ed") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

TEST(ShippedExamples, ExampleCatalogGivesTheExampleReportWhichFlashesEachAdapterWithItsImages) {
    simhost::Host host;
    host.add_device({"0000:81:00.0", 0xDED1, 0x1234, 0xDED1, 0xABCD});
    host.add_device({"0000:af:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD});
    set_running_version(host, "1.2.3");
    const std::string catalog = testutil::slurp(kSource / "packaging/examples/nic_fw/NICFWData.xml");
    ASSERT_FALSE(catalog.empty());
    host.set_catalog(catalog);
    for (const char* image : {"zaz_1_4_0.rom", "zaz_1_4_0.bin", "zbz_1_3_0.rom", "zbz_1_3_0.bin"})
        host.write_file(std::string("nic_fw/") + image, "image\n");

    auto r = host.run({"-d"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string shipped = testutil::slurp(kSource / "packaging/examples/nicdiscovery.xml");
    EXPECT_EQ(host.read_file("nicdiscovery.xml"), shipped)
        << "packaging/examples/nicdiscovery.xml is not what qelvex -d writes for the example catalog";

    r = host.run({"-su", "nicdiscovery.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host.flash_calls(), (std::vector<simhost::ToolCall>{
                                      flash_call("0000:81:00.0", "-o", "zaz_1_4_0.rom"),
                                      flash_call("0000:81:00.0", "-b", "zaz_1_4_0.bin"),
                                      flash_call("0000:af:00.0", "-o", "zbz_1_3_0.rom"),
                                      flash_call("0000:af:00.0", "-b", "zbz_1_3_0.bin"),
                                  }));
}

TEST(ShippedExamples, ReportPageShowsTheReportOfTheExampleHost) {
    simhost::Host host;
    example_host(host);
    ASSERT_EQ(host.run({"-d"}).status, 0);
    const std::string written = host.read_file("nicdiscovery.xml");
    ASSERT_EQ(written, example_report());
    const auto blocks = literal_blocks(testutil::slurp(kSource / "man/qelvex-report.5"));
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back(), written) << "the EXAMPLES of man/qelvex-report.5 differ from what qelvex -d writes";
}

// The examples as installed (catalog, placeholder images, report) pass the
// bundle and report checker.
TEST(ShippedExamples, InstalledExamplesPassTheChecker) {
    simhost::Host host;
    fs::copy(kSource / "packaging/examples", host.workdir(), fs::copy_options::recursive);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"qelvex-check"}, {"qelvex-check", "--report", "nicdiscovery.xml"}}) {
        simhost::RunResult r = host.run_program(QELVEX_CHECK_BIN, argv);
        EXPECT_EQ(r.status, 0) << argv.back() << r.out << r.err;
        EXPECT_NE(r.out.find("0 errors, 0 warnings\n"), std::string::npos) << r.out;
    }
}

}  // namespace
