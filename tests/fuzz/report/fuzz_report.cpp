// Fuzz target: the discovery report reader, up to what it would flash. The
// input is a report. It is read into rows and planned device by device
// against a fixed catalog (catalog/report_format.h); then the deferred update
// itself runs on it, the real flashing step with a fake flasher that records
// each write (upgrade/flasher.h). Only well-formed PCI addresses may reach
// the flasher, no limit of the reader may be passed, and the mode must
// flash exactly the devices the plan says, in its order.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog_reader.h"
#include "catalog/report_format.h"
#include "report/report.h"
#include "tests/fuzz/fuzz_input.h"
#include "upgrade/flasher.h"
#include "upgrade/upgrade.h"

namespace {

// Entries for the ids of the report dictionary: one whole, one without a
// second image, one whose flashing the recorder fails, and one for a row
// that names nothing at all.
constexpr const char* kCatalog = R"(<?xml version="1.0"?>
<catalog>
  <fw name="ZAZ azevodu" venid="DED1" devid="1A2B" subvenid="x" DEVICE_TYPE="abcd" subdevid="x" rom="1.3.0" fwFile1="zaz.rom" fwFile2="zaz.bin" fwFile3="zaz.x"/>
  <fw name="ZAZ later" venid="DED1" devid="1A2B" subvenid="x" DEVICE_TYPE="abcd" subdevid="x" rom="1.4.0" fwFile1="later.rom" fwFile2="later.bin" fwFile3="later.x"/>
  <fw name="half" venid="DED1" devid="1A2B" subvenid="x" DEVICE_TYPE="1111" subdevid="x" rom="2.0.0" fwFile1="half.rom"/>
  <fw name="failing" venid="DED1" devid="0100" subvenid="x" DEVICE_TYPE="1000" subdevid="x" rom="1.0.0" fwFile1="fail.rom" fwFile2="fail.bin" fwFile3="fail.x"/>
  <fw name="nothing" venid="0000" devid="0000" subvenid="x" DEVICE_TYPE="" subdevid="x" rom="0.0.1" fwFile1="zero.rom" fwFile2="zero.bin" fwFile3="zero.x"/>
</catalog>
)";

std::filesystem::path g_dir;  // working directory: nic_fw/NICFWData.xml and the event log
int g_report_fd = -1;
std::string g_report;  // the input, as a file path

// What the flasher was handed in this run: one entry per device whose first
// image it was asked to write.
struct Flash {
    uint32_t index = 0;  // the report row, found from the plan
    std::string address, image1, image2;
};
std::vector<Flash> g_flashed;

// A PCI address text "%04x:%02x:%02x.%d", checked apart from the reader's own
// test: the text must be the one those numbers print.
bool well_formed_address(const std::string& text) {
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%8x:%2x:%2x.%1u%c", &domain, &bus, &device, &function, &tail) != 4) return false;
    if (bus > 0xff || device > 0x1f || function > 7) return false;
    char again[32];
    std::snprintf(again, sizeof again, "%04x:%02x:%02x.%d", domain, bus, device, static_cast<int>(function));
    return text == again && text.size() < kBusInfoSize;
}

// The deferred update reads "nic_fw/NICFWData.xml" and writes "dediv_ZED.log"
// in the working directory, so the target works in a directory of its own.
// The paths on its command line (inputs, corpora, the dictionary, where
// crash inputs go) are made absolute before it moves there.
std::vector<std::string> g_args;
std::vector<char*> g_argv;

std::string absolute(const std::string& path) {
    return path.empty() || path[0] == '/' ? path : (std::filesystem::current_path() / path).string();
}

void absolute_args(int* argc, char*** argv) {
    static const char* const kPathFlags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                             "-merge_control_file=", "-features_dir=", "-stop_file="};
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && arg[0] != '-') arg = absolute(arg);
        for (const char* flag : kPathFlags) {
            const std::string f = flag;
            if (arg.compare(0, f.size(), f) == 0) arg = f + absolute(arg.substr(f.size()));
        }
        g_args.push_back(arg);
    }
    for (std::string& a : g_args) g_argv.push_back(a.data());
    g_argv.push_back(nullptr);
    *argv = g_argv.data();
}

void remove_dir() {
    std::error_code ec;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

// Records the writes; a first image whose name starts with "fail" fails.
class RecordingFlasher final : public Flasher {
public:
    WriteResult write(const RunBundle& bundle, const FlashWrite& w, const trust::ViewStart* view) override {
        FUZZ_CHECK(view == nullptr);
        const std::string prefix = "/sys/bus/pci/devices/", suffix = "/resource0";
        FUZZ_CHECK(w.device_path.rfind(prefix, 0) == 0 && w.device_path.size() > prefix.size() + suffix.size());
        const std::string address =
            w.device_path.substr(prefix.size(), w.device_path.size() - prefix.size() - suffix.size());
        FUZZ_CHECK(w.device_path.compare(w.device_path.size() - suffix.size(), suffix.size(), suffix) == 0);
        FUZZ_CHECK(well_formed_address(address));
        FUZZ_CHECK(w.image_path.rfind(bundle.prefix(), 0) == 0);
        const std::string image = w.image_path.substr(bundle.prefix().size());
        if (std::string(w.write_switch) == "-o") {
            g_flashed.push_back({0, address, image, ""});
            if (image.rfind("fail", 0) == 0) return {1, "failed as asked"};
        } else {
            // The second write follows the first of the same device.
            FUZZ_CHECK(std::string(w.write_switch) == "-b");
            FUZZ_CHECK(!g_flashed.empty() && g_flashed.back().address == address && g_flashed.back().image2.empty());
            g_flashed.back().image2 = image;
        }
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_args(argc, argv);
    char tmpl[] = "/tmp/qelvex-fuzz-report.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    std::atexit(remove_dir);
    std::filesystem::create_directory(g_dir / "nic_fw");
    std::ofstream(g_dir / "nic_fw" / kCatalogFileName) << kCatalog;
    // The images the catalog names, for the flashing step's checks.
    for (const char* image : {"zaz.rom", "zaz.bin", "later.rom", "later.bin", "half.rom", "fail.rom", "fail.bin",
                              "zero.rom", "zero.bin"})
        std::ofstream(g_dir / "nic_fw" / image) << "image\n";
    // The event log of every run goes nowhere.
    std::filesystem::create_symlink("/dev/null", g_dir / "dediv_ZED.log");
    if (chdir(g_dir.c_str()) != 0) std::abort();
    g_report_fd = memfd_create("qelvex-fuzz-report", 0);
    if (g_report_fd < 0) std::abort();
    g_report = "/proc/self/fd/" + std::to_string(g_report_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (ftruncate(g_report_fd, 0) != 0 || pwrite(g_report_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

    // The reading and the plan.
    const ReportParse parse = parse_discovery_report(g_report);
    std::set<uint32_t> planned;
    int32_t errors_before_flash = 0;  // devices that count as errors whatever flashing does
    std::vector<ReportStep> steps;
    if (parse.status == ReportParse::Status::Ok) {
        FUZZ_CHECK(parse.rows.size() == static_cast<std::size_t>(parse.devices));
        FUZZ_CHECK(parse.rows.size() <= kMaxReportDevices);
        for (uint32_t k = 0; k < parse.rows.size(); ++k) {
            const ReportDevice& row = parse.rows[k];
            FUZZ_CHECK(row.firmware_id.size() <= kFirmwareIdSize - 1);
            FUZZ_CHECK(!row.action || row.action->size() <= kReportValueSize - 1);
            ReportStep step = report_step_before_lookup(row);
            if (step != ReportStep::OverLimit) {
                const ReportLookup lookup = report_lookup_of(row);
                FUZZ_CHECK(lookup.key.size() <= kPathSize - 1);
                std::vector<XMLFW_INFO> match;
                FUZZ_CHECK(read_catalog_entries(std::string("nic_fw/") + kCatalogFileName, lookup.key,
                                                lookup.sub_ven_id, lookup.sub_dev_id, match, 1));
                FUZZ_CHECK(match.size() <= 1);
                step = report_step_after_lookup(row, match.empty() ? nullptr : &match[0]);
                if (step == ReportStep::Flash) {
                    FUZZ_CHECK(row.selected && !row.over_limit);
                    FUZZ_CHECK(row.pbus_info && well_formed_address(*row.pbus_info));
                    planned.insert(k);
                }
            }
            if (step != ReportStep::Flash && step != ReportStep::NotSelected) ++errors_before_flash;
            steps.push_back(step);
        }
    } else if (parse.status == ReportParse::Status::TooManyDevices) {
        FUZZ_CHECK(parse.devices > static_cast<int32_t>(kMaxReportDevices) && parse.rows.empty());
    } else {
        FUZZ_CHECK(parse.rows.empty());
    }
    for (const ReportEvent& event : parse.events) {
        const std::string text = report_event_log_text(event);
        FUZZ_CHECK(!text.empty() && text.back() == '\n');
    }

    // The deferred update with the recorder.
    g_flashed.clear();
    RunState st;
    st.options.given = FLAG_FROM_REPORT;
    st.options.report_path = g_report;
    RecordingFlasher flasher;
    const int32_t rc = read_discovery_report(st, flasher);
    // The devices flashed are the planned ones, in the report's order.
    FUZZ_CHECK(g_flashed.size() == planned.size());
    std::size_t i = 0;
    for (const uint32_t k : planned) {
        Flash& f = g_flashed[i++];
        FUZZ_CHECK(f.address == *parse.rows[k].pbus_info);
        FUZZ_CHECK(f.image1.rfind("fail", 0) == 0 || !f.image2.empty());
        f.index = k;
    }
    if (parse.status != ReportParse::Status::Ok) {
        FUZZ_CHECK(rc == 2 && g_flashed.empty());
        return 0;
    }
    // The result the plan gives: a failed flash counts for its device and,
    // the outcome bits being kept, for every device after it; and a failed
    // flash fails the run, whatever the other devices did.
    int32_t errors = 0;
    bool failed = false;
    for (uint32_t k = 0; k < steps.size(); ++k) {
        const ReportStep s = steps[k];
        if (s == ReportStep::Flash) {
            for (const Flash& f : g_flashed)
                if (f.index == k && f.image1.rfind("fail", 0) == 0) failed = true;
        }
        if (s == ReportStep::Flash || s == ReportStep::NotSelected) {
            if (failed) ++errors;
        } else {
            ++errors;
        }
    }
    FUZZ_CHECK(errors >= errors_before_flash);
    FUZZ_CHECK(rc == (failed || errors >= parse.devices ? 2 : 0));
    return 0;
}
