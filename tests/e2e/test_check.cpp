// qelvex-check through the real executable: small bundles and reports, each
// with the findings (code and line) and the exit status it must give; the
// JSON output against the text output; and the plan of a report against what
// qelvex -u really does with it on the simulated host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_report_common.h"

using namespace report_test;
using Json = nlohmann::json;

namespace {

// (code, line) of one finding; line 0 for a finding about the whole file.
using Found = std::pair<std::string, long>;

// The outcome of one qelvex-check call: status and text come from the text run, found is parsed
// from that text, and json holds the document of the --json run; status stays -1 only if check
// never filled it.
struct CheckRun {
    int status = -1;
    std::string text;
    std::vector<Found> found;
    Json json;
};

// Splits on '\n' with getline, so a trailing line end adds no empty last line: the text "a\nb\n"
// gives two lines, not three.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs qelvex-check in the host's working directory, in text and in JSON,
// and checks that both say the same.
CheckRun check(simhost::Host& host, std::vector<std::string> args) {
    // Both runs get the same arguments, and every comparison is an EXPECT, so one call reports all
    // disagreements between text and JSON and still returns what it parsed.
    CheckRun run;
    std::vector<std::string> argv = {"qelvex-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    simhost::RunResult text = host.run_program(QELVEX_CHECK_BIN, argv);
    // The flag goes right after the program name, ahead of the caller's arguments: {qelvex-check,
    // --report, r.xml} becomes {qelvex-check, --json, --report, r.xml}.
    argv.insert(argv.begin() + 1, "--json");
    simhost::RunResult json = host.run_program(QELVEX_CHECK_BIN, argv);
    run.status = text.status;
    run.text = text.out;
    // A run with valid arguments writes nothing on standard error; the usage errors, which do, are
    // tested without this helper.
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.status, text.status);

    static const std::regex finding(R"(^(.+?)(?::(\d+))?: (error|warning): ([a-z-]+): (.+)$)");
    // Plan notes may sit among the findings; they are accepted but neither counted nor compared
    // with the JSON.
    static const std::regex note(R"(^(.+?)(?::(\d+))?: note: plan: .+$)");
    std::vector<std::string> lines = lines_of(text.out);
    EXPECT_FALSE(lines.empty());
    std::vector<std::smatch> findings;
    // The last line is left out here because it is the summary, compared after the JSON.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, finding)) {
            run.found.emplace_back(m[4], m[2].matched ? std::stol(m[2]) : 0);
            // The match keeps iterators into lines[i]; lines is not changed again before the
            // function returns, so these submatches stay valid for the JSON comparison below.
            findings.push_back(m);
        } else {
            EXPECT_TRUE(std::regex_match(lines[i], note)) << "not a finding nor a note: " << lines[i];
        }
    }

    // The JSON document holds the same findings, in the same order.
    run.json = Json::parse(json.out);  // throws, failing the test, on bad JSON
    const Json& list = run.json.at("findings");
    // Both outputs are streamed on a mismatch, because the item-by-item loop below stops at the
    // shorter list and would not show the extra findings.
    EXPECT_EQ(list.size(), findings.size()) << text.out << json.out;
    int errors = 0;
    for (std::size_t i = 0; i < std::min(list.size(), findings.size()); ++i) {
        const Json& f = list[i];
        const std::smatch& m = findings[i];
        EXPECT_EQ(f.at("file").get<std::string>(), m[1].str());
        EXPECT_EQ(f.at("line").get<long>(), m[2].matched ? std::stol(m[2]) : 0);
        EXPECT_EQ(f.at("severity").get<std::string>(), m[3].str());
        EXPECT_EQ(f.at("code").get<std::string>(), m[4].str());
        EXPECT_EQ(f.at("message").get<std::string>(), m[5].str());
        // Severity is taken from the text; the regex admits only error and warning, so every
        // finding not counted here is a warning.
        if (m[3] == "error") ++errors;
    }
    const int warnings = static_cast<int>(findings.size()) - errors;
    EXPECT_EQ(run.json.at("errors").get<int>(), errors);
    EXPECT_EQ(run.json.at("warnings").get<int>(), warnings);
    // The summary must be the last line: two errors and one warning give "2 errors, 1 warnings".
    // The empty check guards back(), since the EXPECT_FALSE above does not stop the function.
    EXPECT_EQ(lines.empty() ? "" : lines.back(),
              std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings");
    // Exit status: 0 without findings, 1 for warnings only, 2 for any error.
    EXPECT_EQ(text.status, errors ? 2 : (warnings ? 1 : 0));
    return run;
}

// Renders findings as " code@line" so that comparing two strings prints both lists readably on
// failure: {{"attr-order", 3}} gives " attr-order@3".
std::string show(const std::vector<Found>& found) {
    std::string s;
    for (const auto& [code, line] : found) s += " " + code + "@" + std::to_string(line);
    return s;
}

// An entry element on one line: DED1 DEVID, subsystem DED1/ABCD, type abcd.
std::string entry(const std::string& devid, const std::string& tail) {
    kit::CatalogEntry k;
    k.name = "Z";
    k.devid = devid;
    // The rom version and image attributes come from tail, which images() builds in most cases;
    // every entry gets the same name.
    k.extra = tail;
    return k.xml();
}
// An element without its indentation and line end.
std::string one_line(const std::string& element) { return element.substr(2, element.size() - 3); }
// fwFile3 is always n/a; the defaults a.rom and a.bin are files the tests write, so
// images("1.0.0") names images that exist.
std::string images(const std::string& rom, const std::string& fw1 = "a.rom", const std::string& fw2 = "a.bin") {
    return "rom=\"" + rom + "\" fwFile1=\"" + fw1 + "\" fwFile2=\"" + fw2 + "\" fwFile3=\"n/a\"";
}
// A catalog: line 1 the root, then one line per element.
std::string catalog(const std::vector<std::string>& elements, const std::string& root = "<catalog>") {
    return kit::catalog_document(elements, false, root);
}

// One catalog, the findings it must give and its exit status; a case passes only if codes, lines
// and their order all agree.
struct BundleCase {
    const char* what;
    std::string xml;
    std::vector<Found> want;  // exactly these findings, in this order
    int status;
};

TEST(Check, BundleTable) {
    const BundleCase cases[] = {
        {"cut off", catalog({entry("1234", images("1.0.0"))}).substr(0, 60), {{"xml-malformed", 2}}, 2},
        {"rom on the root", catalog({entry("1234", images("1.0.0"))}, "<catalog rom=\"2.0.0\">"),
         {{"attr-before-entry", 1}}, 1},
        {"rom before subdevid lands in the entry before",
         catalog({entry("1234", images("1.0.0")),
                  "  <nic venid=\"DED1\" devid=\"1234\" subvenid=\"DED1\" DEVICE_TYPE=\"abcd\" rom=\"1.1.0\" "
                  "subdevid=\"ABCD\" fwFile1=\"a.rom\" fwFile2=\"a.bin\"/>\n"}),
         {{"missing-rom", 3}, {"attr-order", 3}}, 1},
        {"rom before subdevid of the first entry is dropped",
         catalog({"  <nic venid=\"DED1\" devid=\"1234\" subvenid=\"DED1\" DEVICE_TYPE=\"abcd\" rom=\"1.1.0\" "
                  "subdevid=\"ABCD\" fwFile1=\"a.rom\" fwFile2=\"a.bin\"/>\n"}),
         {{"missing-rom", 2}, {"attr-order", 2}}, 1},
        {"device type after subdevid",
         catalog({"  <nic venid=\"DED1\" devid=\"1234\" subvenid=\"DED1\" subdevid=\"ABCD\" DEVICE_TYPE=\"abcd\" " +
                  images("1.0.0") + "/>\n"}),
         {{"attr-order", 2}}, 1},
        {"image attribute in an element of its own",
         catalog({entry("1234", images("1.0.0")), "  <extra fwFile2=\"a.bin\"/>\n"}), {{"attr-order", 3}}, 1},
        {"the same on one line",
         "<catalog>" + one_line(entry("1234", images("1.0.0"))) + "<extra fwFile2=\"b.bin\"/></catalog>",
         {{"attr-order", 1}}, 1},
        {"no rom", catalog({entry("1234", "fwFile1=\"a.rom\" fwFile2=\"a.bin\"")}), {{"missing-rom", 2}}, 1},
        {"no second image", catalog({entry("1234", "rom=\"1.0.0\" fwFile1=\"a.rom\"")}), {{"missing-image", 2}}, 2},
        {"first image n/a", catalog({entry("1234", images("1.0.0", "n/a"))}), {{"image-na", 2}}, 1},
        {"absolute and .. names",
         catalog({entry("1234", images("1.0.0", "/etc/passwd")), entry("5678", images("1.0.0", "a.rom", "x/../../a.bin"))}),
         {{"image-outside", 2}, {"image-outside", 3}}, 2},
        {"absent and empty image files",
         catalog({entry("1234", images("1.0.0", "gone.rom")), entry("5678", images("1.0.0", "a.rom", "empty.bin"))}),
         {{"image-file-missing", 2}, {"image-file-missing", 3}}, 2},
        {"versions that are not three fields",
         catalog({entry("1234", images("1.2")), entry("5678", images("1.2.3456")), entry("9abc", images("0x1A"))}),
         {{"version-unparsed", 2}, {"version-unparsed", 3}, {"version-unparsed", 4}}, 1},
        {"1.9.5 above 1.10.0", catalog({entry("1234", images("1.10.0")), entry("1234", images("1.9.5"))}),
         {{"sort-order", 3}}, 1},
        {"12.0.0 level with a later 1.20.0",
         catalog({entry("1234", images("12.0.0")), entry("1234", images("1.20.0"))}), {{"sort-order", 3}}, 1},
        {"listing out of order, choice right",
         catalog({entry("1234", images("2.0.0")), entry("1234", images("1.10.0")), entry("1234", images("1.9.5"))}),
         {{"sort-order", 4}}, 1},
        {"first entry not the newest", catalog({entry("1234", images("1.2.3")), entry("1234", images("1.4.0"))}),
         {{"first-not-newest", 2}}, 1},
        {"same version twice", catalog({entry("1234", images("1.4.0")), entry("1234", images("1.4.0"))}),
         {{"duplicate-entry", 3}}, 1},
        {"venid not four digits",
         catalog({"  <nic venid=\"0xDED1\" devid=\"1234\" subvenid=\"DED1\" DEVICE_TYPE=\"abcd\" "
                  "subdevid=\"ABCD\" " + images("1.0.0") + "/>\n"}),
         {{"never-matches", 2}}, 1},
    };
    for (const BundleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host per case, so files and catalog written for one case never reach the next.
        simhost::Host host;
        host.set_catalog(c.xml);
        // a.rom, a.bin and b.bin exist with content; gone.rom is never written, so it is the
        // absent image.
        for (const char* f : {"a.rom", "a.bin", "b.bin"}) host.write_file(std::string("nic_fw/") + f, "image\n");
        host.write_file("nic_fw/empty.bin", "");
        // No directory argument: the tool reads nic_fw under the host's working directory, as the
        // file check below confirms for every finding.
        CheckRun run = check(host, {});
        EXPECT_EQ(show(run.found), show(c.want)) << run.text;
        EXPECT_EQ(run.status, c.status) << run.text;
        for (const Json& f : run.json.at("findings"))
            EXPECT_EQ(f.at("file").get<std::string>(), "nic_fw/NICFWData.xml");
    }
}

TEST(Check, EntryAndVersionCaps) {
    simhost::Host host;
    std::vector<std::string> elements;
    for (int i = 0; i < 102; ++i) elements.push_back(entry("1234", images("1.0.0", "a.rom", "a.bin")));
    host.set_catalog(catalog(elements));
    host.write_file("nic_fw/a.rom", "image\n");
    host.write_file("nic_fw/a.bin", "image\n");
    CheckRun run = check(host, {});
    // A set, because these identical entries can draw other findings too; only the two cap
    // findings are looked up.
    const std::set<Found> found(run.found.begin(), run.found.end());
    // Entry 101 (line 102) is the first qelvex never reads; entry 51 (line 52)
    // the first the version list leaves out.
    EXPECT_TRUE(found.count({"entry-cap", 102})) << run.text;
    EXPECT_TRUE(found.count({"version-cap", 52})) << run.text;
    // Status 1: every finding for this catalog, caps included, is a warning.
    EXPECT_EQ(run.status, 1);
}

TEST(Check, CleanBundleGivesOnlyTheSummary) {
    simhost::Host host;
    example_host(host, {catalog_entry("1A2B", "abcd", "1.3.0"), catalog_entry("1234", "abcd", "1.4.0")});
    CheckRun run = check(host, {});
    // A clean run prints only the summary line, with no plan notes.
    EXPECT_EQ(run.text, "0 errors, 0 warnings\n");
    EXPECT_EQ(run.status, 0);
    // The JSON is compared whole, so no other key may appear; catalog_models lists 1234 before
    // 1A2B although 1A2B was given first, so the list does not follow the order of the entries.
    EXPECT_EQ(run.json, Json::parse(R"({"findings": [], "errors": 0, "warnings": 0,
        "catalog_models": ["DED1-1234-DED1-ABCD-abcd", "DED1-1A2B-DED1-ABCD-abcd"]})"));
}

// The catalog's adapter models in the JSON: every "nic" element counts, its
// attributes in any order and case, each model once; elements of other names
// do not; a malformed catalog gives at most those the reader met before the
// error, beside its error finding; a catalog that cannot be read gives none.
TEST(Check, CatalogModelsOfEveryNicElement) {
    kit::CatalogEntry late;  // "DEVICE_TYPE" after "subdevid": qelvex may not read it
    // Lower-case devid and upper-case type: the expected model DED1-5A5A-DED1-ABCD-efgh shows the
    // ids upper-cased and the type lower-cased.
    late.devid = "5a5a";
    late.device_type.reset();
    late.extra = "DEVICE_TYPE=\"EFGH\" " + images("1.0.0");
    // The same attributes under another element name and devid 7777, which must not appear among
    // the models.
    kit::CatalogEntry other = late;
    other.element = "card";
    other.devid = "7777";
    struct Case {
        const char* what;
        std::string xml;
        Json want;
    };
    // 1234 occurs twice, at 1.0.0 and 1.1.0, yet once in the expected list.
    const std::vector<Case> cases = {
        {"order and case", catalog({entry("1234", images("1.0.0")), one_line(late.xml()).insert(0, "  ") + "\n",
                                    entry("1234", images("1.1.0")), other.xml()}),
         Json{"DED1-1234-DED1-ABCD-abcd", "DED1-5A5A-DED1-ABCD-efgh"}},
    };
    for (const Case& c : cases) {
        simhost::Host host;
        host.set_catalog(c.xml);
        host.write_file("nic_fw/a.rom", "image\n");
        host.write_file("nic_fw/a.bin", "image\n");
        CheckRun run = check(host, {});
        EXPECT_EQ(run.json.at("catalog_models"), c.want) << c.what << "\n" << c.xml;
    }
    simhost::Host host;
    // The unclosed quote in the second element makes the catalog malformed; the 9999 entry after
    // it must not be counted.
    host.set_catalog(catalog({entry("1234", images("1.0.0")), "  <nic venid=\"DED1\n", entry("9999", images("1.0.0"))}));
    const CheckRun malformed = check(host, {});
    EXPECT_EQ(malformed.json.at("findings").at(0).at("code"), "xml-malformed");
    // Passes whether the list is empty or holds only 1234, the one model before the error.
    for (const Json& model : malformed.json.at("catalog_models")) EXPECT_EQ(model, "DED1-1234-DED1-ABCD-abcd");
    // A directory without a catalog gives no catalog_models key at all.
    EXPECT_FALSE(check(host, {"nowhere"}).json.contains("catalog_models"));
}

TEST(Check, PathsAsGivenAndMissingCatalog) {
    simhost::Host host;
    host.write_file("b/NICFWData.xml", catalog({entry("1234", images("1.0.0", "gone.rom", "a.bin"))}));
    host.write_file("b/a.bin", "image\n");
    // The catalog path is printed as given: "b/" gives b/NICFWData.xml with no doubled slash, and
    // "./b" gives ./b/NICFWData.xml.
    for (const std::string dir : {"b", "b/", "./b"}) {
        CheckRun run = check(host, {dir});
        const std::string file = dir.back() == '/' ? dir + "NICFWData.xml" : dir + "/NICFWData.xml";
        // rfind(x, 0) == 0 tests that the first line starts with x; the image path in parentheses
        // joins the directory the same way, e.g. (./b/gone.rom).
        EXPECT_EQ(lines_of(run.text).at(0).rfind(file + ":2: error: image-file-missing: fwFile1 \"gone.rom\" (" +
                                                      (dir.back() == '/' ? dir : dir + "/") + "gone.rom)", 0),
                  0u)
            << run.text;
    }
    CheckRun missing = check(host, {"nowhere"});
    EXPECT_EQ(show(missing.found), " catalog-missing@0");
    EXPECT_EQ(lines_of(missing.text).at(0).rfind("nowhere/NICFWData.xml: error: catalog-missing: ", 0), 0u);
    EXPECT_EQ(missing.status, 2);

    // Usage errors: a message on standard error, status 2, nothing checked.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"qelvex-check", "--bogus"}, {"qelvex-check", "a", "b"}, {"qelvex-check", "--report"}}) {
        simhost::RunResult r = host.run_program(QELVEX_CHECK_BIN, bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: qelvex-check"), std::string::npos);
    }
}

// ---- Reports ------------------------------------------------------------------

// Lines of the report built by report_of: device k starts at line 8 + 24k.
long device_line(int k) { return 8 + 24L * k; }
long firmware_id_line(int k) { return device_line(k) + 15; }
long action_line(int k) { return device_line(k) + 18; }

// flashed holds one flag per plan entry and is empty where the report yields no plan.
struct ReportCase {
    const char* what;
    std::string report;
    std::vector<Found> want;
    int status;
    std::vector<bool> flashed;  // plan, per device
};

// A default device with one field replaced through a member pointer: with(&DeviceValues::devid,
// "9999") changes devid only.
DeviceValues with(std::string DeviceValues::*field, const std::string& value) {
    DeviceValues v;
    v.*field = value;
    return v;
}

TEST(Check, ReportTable) {
    // 51 default devices: the table expects the error on the line of the 51st, index 50, and no
    // plan.
    const std::vector<DeviceValues> many(51);
    // In "no catalog match" the first, default device is still flashed and only the second gets
    // the finding; "no-upgrade" draws an unknown-action warning yet is planned as flashed, while
    // "Upgrade" is not flashed, and "Nothing" is not flashed and draws no finding.
    const ReportCase cases[] = {
        {"the example report", example_report(), {}, 0, {true}},
        {"cut off", example_report().substr(0, 400), {{"report-malformed", 13}}, 2, {}},
        {"too many devices", report_of(many), {{"report-too-many-devices", device_line(50)}}, 2, {}},
        {"bad address", report_of({with(&DeviceValues::busnumber, "0000:af/..")}),
         {{"report-bad-address", action_line(0)}}, 2, {false}},
        {"firmware_id over its limit", report_of({with(&DeviceValues::firmware_id, std::string(500, 'a'))}),
         {{"report-value-too-long", firmware_id_line(0)}}, 2, {false}},
        {"no catalog match", report_of({DeviceValues{}, with(&DeviceValues::devid, "9999")}),
         {{"report-no-catalog-match", device_line(1)}}, 2, {true, false}},
        {"image file missing", report_of({with(&DeviceValues::devid, "1234")}),
         {{"report-image-problem", device_line(0)}}, 2, {false}},
        {"substring action", report_of({with(&DeviceValues::action, "no-upgrade")}),
         {{"report-unknown-action", action_line(0)}}, 1, {true}},
        {"capitalised action", report_of({with(&DeviceValues::action, "Upgrade")}),
         {{"report-unknown-action", action_line(0)}}, 1, {false}},
        {"nothing to do", report_of({with(&DeviceValues::action, "Nothing")}), {}, 0, {false}},
        {"no device", report_of({}), {{"report-no-devices", 0}}, 2, {}},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.what);
        simhost::Host host;
        // 1A2B has its images; 1234 names images that are not there.
        example_host(host, {catalog_entry("1A2B", "abcd", "1.3.0"), catalog_entry("1234", "abcd", "1.5.0")});
        // The report lives in the working directory and is named with --report.
        host.write_file("r.xml", c.report);
        CheckRun run = check(host, {"--report", "r.xml"});
        EXPECT_EQ(show(run.found), show(c.want)) << run.text;
        EXPECT_EQ(run.status, c.status) << run.text;
        // One plan entry per device: flashed ones carry exactly two images, the others none, and
        // each gives a reason. The ASSERT leaves the whole test body, so after a size mismatch
        // later cases do not run.
        const Json& plan = run.json.at("plan");
        ASSERT_EQ(plan.size(), c.flashed.size()) << run.json.dump(1);
        for (std::size_t k = 0; k < plan.size(); ++k) {
            EXPECT_EQ(plan[k].at("flashed").get<bool>(), c.flashed[k]) << plan[k].dump();
            EXPECT_EQ(plan[k].at("images").size(), c.flashed[k] ? 2u : 0u);
            EXPECT_FALSE(plan[k].at("reason").get<std::string>().empty());
        }
    }
}

// The plan says what the deferred update does: the same devices flashed,
// with the same images, on the same addresses.
TEST(Check, PlanMatchesTheDeferredUpdate) {
    simhost::Host host;
    // One device per catalog model; only 0000:81:00.0 is named by the report below.
    host.add_device({"0000:81:00.0", 0xDED1, 0x1234, 0xDED1, 0xABCD});
    host.add_device({"0000:af:00.0", 0xDED1, 0x1A2B, 0xDED1, 0xABCD});
    // 1234 has two entries, the older 1.2.3 first; distinct image names show which entry was
    // flashed.
    host.set_catalog(catalog({entry("1234", images("1.2.3", "old.rom", "old.bin")),
                              entry("1234", images("1.4.0", "new.rom", "new.bin")),
                              entry("1A2B", images("1.3.0", "z.rom", "z.bin"))}));
    for (const char* f : {"old.rom", "old.bin", "new.rom", "new.bin", "z.rom", "z.bin"})
        host.write_file(std::string("nic_fw/") + f, "image\n");

    DeviceValues first;  // selected, flashes the first entry (1.2.3), not the newest
    first.device_id = "0000:81:00.0";
    first.devid = "1234";
    first.busnumber = "0000:81";
    first.version = "1.4.0";
    first.action = "no-downgrade";
    DeviceValues second;  // not selected
    second.action = "Nothing";
    // Same address as first, but devid 4321 has no catalog entry, so it must not be flashed.
    DeviceValues third = first;  // no catalog match
    third.devid = "4321";
    host.write_file("r.xml", report_of({first, second, third}));

    CheckRun run = check(host, {"--report", "r.xml"});
    std::vector<std::vector<std::string>> planned;
    // Only flashed entries, each as address, first image and second image, to line up with the
    // tool calls below.
    for (const Json& p : run.json.at("plan")) {
        if (!p.at("flashed").get<bool>()) continue;
        std::vector<std::string> imgs = p.at("images").get<std::vector<std::string>>();
        planned.push_back({p.at("device").get<std::string>(), imgs.at(0), imgs.at(1)});
    }

    // qelvex itself acts on the same report; the simulated host records the flash tool calls it
    // makes.
    simhost::RunResult r = host.run({"-su", "r.xml"});
    std::vector<std::vector<std::string>> done;
    const std::vector<simhost::ToolCall> calls = host.flash_calls();
    // Each flash takes two tool calls, one per image, read in pairs below.
    ASSERT_EQ(calls.size() % 2, 0u);
    for (std::size_t i = 0; i + 1 < calls.size(); i += 2) {
        // zer1_azevi -y -S -d /sys/bus/pci/devices/ADDRESS/resource0 -w -o|-b ./nic_fw/IMAGE
        const std::string path = calls[i].at(4);
        // The address lies between the 21-character prefix and /resource0 (10 characters):
        // /sys/bus/pci/devices/0000:81:00.0/resource0 has 43 characters, so the length is 43 - 31
        // = 12, giving 0000:81:00.0.
        const std::string address = path.substr(std::string("/sys/bus/pci/devices/").size(),
                                                 path.size() - std::string("/sys/bus/pci/devices//resource0").size());
        // substr(9) drops "./nic_fw/" from argument 7, leaving the image name.
        done.push_back({address, calls[i].at(7).substr(9), calls[i + 1].at(7).substr(9)});
    }
    // The plan must match the real run; the next line then pins the result, which is only the
    // first device, with the older images.
    EXPECT_EQ(planned, done) << run.text;
    EXPECT_EQ(planned, (std::vector<std::vector<std::string>>{{"0000:81:00.0", "old.rom", "old.bin"}}));
    EXPECT_EQ(r.status, 0);
}

}  // namespace
