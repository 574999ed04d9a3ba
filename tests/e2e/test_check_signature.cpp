// qelvex-check on signed bundles, through the real executable: keys and
// signatures made by the real minisign, the trusted keys given with --keys,
// and for each kind of damage the findings (code and file) and the exit
// status; the text and JSON outputs agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "kit/publisher.h"
#include "test_report_common.h"

using namespace report_test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The "changed trusted comment" case edits this text inside the signature file; serial=1 and
// expires= are what the bundle-metadata finding reports, and with no issued field its issued value
// is null.
const std::string kComment = std::string("ZED bundle 2026.12 serial=1 expires=") + simhost::kFarExpiry;

// (code, file or file:line) of one finding.
using Found = std::pair<std::string, std::string>;

struct CheckRun {
    int status = -1;
    std::string text;
    std::vector<Found> found;
    Json json;
};

// Unlike the helper for bundles and reports, info findings count, each file is kept with its line,
// lines of other forms are skipped, and only the number of findings is compared with the JSON.
CheckRun check(simhost::Host& host, std::vector<std::string> args) {
    std::vector<std::string> argv = {"qelvex-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    const simhost::RunResult text = host.run_program(QELVEX_CHECK_BIN, argv);
    argv.insert(argv.begin() + 1, "--json");
    const simhost::RunResult json = host.run_program(QELVEX_CHECK_BIN, argv);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(json.status, text.status);
    CheckRun run;
    run.status = text.status;
    run.text = text.out;
    // "nic_fw/SHA256SUMS:7: <severity>: manifest-malformed: ..." is recorded as
    // (manifest-malformed, nic_fw/SHA256SUMS:7); any of the three severities matches.
    static const std::regex finding(R"(^(.+?)(?::(\d+))?: (error|warning|info): ([a-z-]+): (.+)$)");
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, finding))
            run.found.emplace_back(m[4], m[1].str() + (m[2].matched ? ":" + m[2].str() : ""));
    }
    run.json = Json::parse(json.out);
    EXPECT_EQ(run.json.at("findings").size(), run.found.size()) << text.out << json.out;
    return run;
}

std::string show(const std::vector<Found>& found) {
    std::string s;
    for (const auto& [code, file] : found) s += " " + code + "@" + file;
    return s;
}

// The example host's bundle, signed by a publisher whose key the host's
// key directory trusts.
class SignedCheck : public ::testing::Test {
protected:
    // publisher_ is declared after host_, so host_ is already built when its root is used here.
    // The bundle is built first, then listed and signed, and only then is the public key copied
    // into the trusted directory.
    SignedCheck() : publisher_(host_.root() / "publisher") {
        example_host(host_);
        sign_all();
        fs::create_directories(keys());
        fs::copy_file(publisher_.public_key(), keys() / "publisher.pub");
    }

    // The directory that findings name as nic_fw/..., relative to the working directory.
    fs::path bundle() const { return host_.workdir() / "nic_fw"; }
    fs::path keys() const { return host_.root() / "keys"; }
    // The sums come first, so the signature SHA256SUMS.minisig is made over the current list.
    void sign_all(const std::string& comment = kComment) {
        simhost::Publisher::write_sums(bundle(), kListed);
        publisher_.sign(bundle(), comment);
    }

    // The malformed-list case expects its appended line at SHA256SUMS:7, right after these six.
    const std::vector<std::string> kListed = {"NICFWData.xml", "zer1_azevi", "zaz_1_3_0.rom", "zaz_1_3_0.bin",
                                              "zaz_1_4_0.rom", "zaz_1_4_0.bin"};
    simhost::Host host_;
    simhost::Publisher publisher_;
};

TEST_F(SignedCheck, GoodSignatureIsShownWithItsKeyAndComment) {
    // Both signature forms must be accepted and reported the same way.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        publisher_.sign(bundle(), kComment, legacy);
        const CheckRun run = check(host_, {"--keys", keys().string()});
        EXPECT_EQ(run.status, 0) << run.text;
        // Exactly two info findings on the signature file, in this order; info counts as neither
        // error nor warning, so the status stays 0.
        ASSERT_EQ(run.found, (std::vector<Found>{{"signature-ok", "nic_fw/SHA256SUMS.minisig"},
                                                 {"bundle-metadata", "nic_fw/SHA256SUMS.minisig"}}))
            << run.text;
        EXPECT_NE(run.text.find("key " + publisher_.key_id()), std::string::npos) << run.text;
        EXPECT_NE(run.text.find("trusted comment: " + kComment), std::string::npos) << run.text;
        // Searching from size - 2 skips the final line end, so the search lands on the line end
        // just before the summary.
        EXPECT_EQ(run.text.substr(run.text.rfind('\n', run.text.size() - 2) + 1), "0 errors, 0 warnings\n");
        const Json& f = run.json.at("findings").at(0);
        EXPECT_EQ(f.at("severity"), "info");
        EXPECT_EQ(f.at("key_id"), publisher_.key_id());
        EXPECT_EQ(f.at("trusted_comment"), kComment);
        const Json& m = run.json.at("findings").at(1);
        EXPECT_EQ(m.at("serial"), 1);
        EXPECT_EQ(m.at("issued"), nullptr);
        EXPECT_EQ(m.at("expires"), simhost::kFarExpiry);
        EXPECT_EQ(run.json.at("errors"), 0);
        EXPECT_EQ(run.json.at("warnings"), 0);
    }
}

TEST_F(SignedCheck, EachDamageIsNamed) {
    simhost::Publisher stranger(host_.root() / "stranger");
    // The signature as made in the constructor, reused by the cases that damage it.
    const std::string sig = host_.read_file("nic_fw/SHA256SUMS.minisig");
    const std::string ok = "signature-ok";
    const Found meta = {"bundle-metadata", "nic_fw/SHA256SUMS.minisig"};
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<Found> want;
        std::vector<std::string> extra_args = {};
    };
    // Findings are listed in order: a signature that fails verification leaves out signature-ok
    // and bundle-metadata, while a damaged key file is named first and the good key still
    // verifies.
    const Case cases[] = {
        {"tampered image", [&] { host_.write_file("nic_fw/zaz_1_3_0.bin", "evil\n"); },
         {{ok, "nic_fw/SHA256SUMS.minisig"}, meta, {"hash-mismatch", "nic_fw/zaz_1_3_0.bin"}}},
        {"tampered catalog and tool",
         [&] {
             host_.write_file("nic_fw/NICFWData.xml", host_.read_file("nic_fw/NICFWData.xml") + "\n");
             host_.write_file("nic_fw/zer1_azevi", "#!/bin/sh\n");
         },
         {{ok, "nic_fw/SHA256SUMS.minisig"}, meta,
          {"hash-mismatch", "nic_fw/NICFWData.xml"},
          {"hash-mismatch", "nic_fw/zer1_azevi"}}},
        {"image not listed",
         [&] {
             simhost::Publisher::write_sums(bundle(), {"NICFWData.xml", "zer1_azevi", "zaz_1_3_0.rom"});
             publisher_.sign(bundle());
         },
         {{ok, "nic_fw/SHA256SUMS.minisig"}, meta, {"file-unlisted", "nic_fw/zaz_1_3_0.bin"}}},
        {"no signature", [&] { fs::remove(bundle() / "SHA256SUMS.minisig"); },
         {{"signature-missing", "nic_fw/SHA256SUMS.minisig"}}},
        {"key not trusted", [&] { stranger.sign(bundle()); },
         {{"signature-unknown-key", "nic_fw/SHA256SUMS.minisig"}}},
        {"changed trusted comment",
         [&] {
             std::string s = sig;
             // Changes one seven-character field of the trusted comment and leaves the rest of the
             // file as signed.
             s.replace(s.find("2026.12"), 7, "2027.01");
             host_.write_file("nic_fw/SHA256SUMS.minisig", s);
         },
         {{"signature-bad", "nic_fw/SHA256SUMS.minisig"}}},
        {"truncated signature", [&] { host_.write_file("nic_fw/SHA256SUMS.minisig", sig.substr(0, 120)); },
         {{"signature-bad", "nic_fw/SHA256SUMS.minisig"}}},
        {"malformed list",
         [&] {
             host_.write_file("nic_fw/SHA256SUMS", host_.read_file("nic_fw/SHA256SUMS") + "not a checksum line\n");
             // Re-signed after the extra line is added, so the signature still verifies and only
             // the malformed line is named.
             publisher_.sign(bundle());
         },
         {{ok, "nic_fw/SHA256SUMS.minisig"}, meta, {"manifest-malformed", "nic_fw/SHA256SUMS:7"}}},
        {"damaged second key", [&] { std::ofstream(keys() / "zz.pub") << "untrusted comment: x\nRWQ\n"; },
         {{"key-unusable", (keys() / "zz.pub").string()}, {ok, "nic_fw/SHA256SUMS.minisig"}, meta}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly listed and signed bundle before applying its damage.
        sign_all();
        c.damage();
        std::vector<std::string> args = {"--keys", keys().string()};
        const CheckRun run = check(host_, args);
        EXPECT_EQ(run.found, c.want) << show(run.found) << "\n" << run.text;
        // Every damage in this table is an error.
        EXPECT_EQ(run.status, 2) << run.text;
        // Undo the case's changes, the extra key file and the bundle contents, before the next
        // case.
        fs::remove(keys() / "zz.pub");
        example_host(host_);  // images and catalog back as they were
    }
}

TEST_F(SignedCheck, WithoutTrustedKeys) {
    // Not yet created, so the first run must report the directory as missing.
    const std::string empty = (host_.root() / "no-keys").string();
    // A key directory named on the command line must exist: a typo is not
    // "no keys".
    CheckRun missing = check(host_, {"--keys", empty});
    EXPECT_EQ(missing.found, (std::vector<Found>{{"keys-missing", empty}})) << missing.text;
    EXPECT_EQ(missing.status, 2);
    fs::create_directories(empty);
    // A signed bundle is still checked against its list.
    host_.write_file("nic_fw/zaz_1_3_0.rom", "evil\n");
    CheckRun run = check(host_, {"--keys", empty});
    EXPECT_EQ(run.found, (std::vector<Found>{{"hash-mismatch", "nic_fw/zaz_1_3_0.rom"}})) << run.text;
    EXPECT_EQ(run.status, 2);
    // The signature only with --require-signature: no key can vouch for it.
    run = check(host_, {"--keys", empty, "--require-signature"});
    EXPECT_EQ(run.found, (std::vector<Found>{{"signature-unknown-key", "nic_fw/SHA256SUMS.minisig"},
                                             {"hash-mismatch", "nic_fw/zaz_1_3_0.rom"}}))
        << run.text;
    // An unsigned bundle on a host without keys: as before, nothing to say.
    fs::remove(bundle() / "SHA256SUMS.minisig");
    fs::remove(bundle() / "SHA256SUMS");
    example_host(host_);
    run = check(host_, {"--keys", empty});
    EXPECT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(run.text, "0 errors, 0 warnings\n");
}

}  // namespace
