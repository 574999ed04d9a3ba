// qelvex-check: finds what a firmware bundle or a discovery report would make
// qelvex do wrong, before anything is flashed. Touches no hardware and runs
// no tool; needs no root.
//
//   qelvex-check [--json] [DIR]                 check the bundle in DIR (default nic_fw)
//   qelvex-check [--json] --report FILE [DIR]   check a discovery report against that bundle
//   qelvex-check --help | --version
//
// Both also check the bundle's signature and checksums as qelvex does with
// the trusted keys of --keys DIR (default /etc/qelvex/trusted-keys.d);
// --require-signature checks the signature even without trusted keys;
// --state FILE judges the signed serial against that record of accepted
// bundles instead of the host's, --no-state against none; --layout checks a
// bundle before it is listed and signed (the files qelvex uses, the tool
// view's limit), as qelvex-publish does before it signs.
//
// Exit status: 0 without findings, 1 for warnings only, 2 for any error, and
// 2 for a command line it cannot use.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bundle_check.h"
#include "findings.h"
#include "report_check.h"
#include "signature_check.h"
#include "qelvex_version.h"
#include "trust/trusted_keys.h"

namespace {

constexpr const char* kDefaultDir = "nic_fw";
constexpr int kUsageStatus = 2;

const char* const kUsage =
    "usage: qelvex-check [--json] [--keys KEYDIR] [--state FILE | --no-state] [--require-signature] [DIR]\n"
    "       qelvex-check [--json] [--keys KEYDIR] [--state FILE] [--require-signature] --report FILE [DIR]\n"
    "       qelvex-check [--json] --layout [DIR]\n"
    "       qelvex-check --help | --version\n"
    "Checks the firmware bundle in DIR (default nic_fw): its catalog NICFWData.xml\n"
    "and the image files it names; with --report, a discovery report against it.\n"
    "With trusted keys in KEYDIR (default /etc/qelvex/trusted-keys.d), or with\n"
    "--require-signature, also its signature SHA256SUMS.minisig and checksums SHA256SUMS,\n"
    "and the signed serial and expiry against the record of accepted bundles FILE\n"
    "(default /var/lib/qelvex/accepted-bundles.json, when it can be read; --no-state:\n"
    "none, as on a host that has accepted no bundle yet). --layout checks a bundle\n"
    "before it is listed and signed: the files qelvex uses and the tool view's limit.\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "qelvex-check: %s\n%s", what.c_str(), kUsage);
    return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool options_done = false;
    const char* report = nullptr;
    SignatureCheckOptions signature;
    signature.keys_dir = trust::kTrustedKeysDir;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--json") {
            json = true;
        } else if (!options_done && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!options_done && arg == "--version") {
            std::printf("qelvex-check %s\n", kQelvexVersion);
            return 0;
        } else if (!options_done && arg == "--report") {
            if (i + 1 >= argc) return usage_error("--report needs a FILE");
            report = argv[++i];
        } else if (!options_done && arg.rfind("--report=", 0) == 0) {
            report = argv[i] + std::strlen("--report=");
        } else if (!options_done && arg == "--keys") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage_error("--keys needs a DIR");
            signature.keys_dir = argv[++i];
            signature.keys_named = true;
        } else if (!options_done && arg.rfind("--keys=", 0) == 0) {
            signature.keys_dir = arg.substr(std::strlen("--keys="));
            signature.keys_named = true;
            if (signature.keys_dir.empty()) return usage_error("--keys needs a DIR");
        } else if (!options_done && arg == "--state") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage_error("--state needs a FILE");
            signature.state_file = argv[++i];
        } else if (!options_done && arg.rfind("--state=", 0) == 0) {
            signature.state_file = arg.substr(std::strlen("--state="));
            if (signature.state_file.empty()) return usage_error("--state needs a FILE");
        } else if (!options_done && arg == "--require-signature") {
            signature.require_signature = true;
        } else if (!options_done && arg == "--no-state") {
            signature.no_state = true;
        } else if (!options_done && arg == "--layout") {
            signature.layout = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + arg);
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() > 1) return usage_error("more than one DIR");
    if (signature.no_state && !signature.state_file.empty()) return usage_error("--state and --no-state together");
    if (signature.layout && (report || signature.require_signature))
        return usage_error("--layout checks a bundle before it is signed, without --report or --require-signature");
    if (report && !*report) return usage_error("--report needs a FILE");
    const std::string dir = operands.empty() ? kDefaultDir : operands[0];
    if (dir.empty()) return usage_error("empty DIR");

    CheckResult result;
    check_signature(dir, signature, result);
    if (report)
        check_report(report, dir, result);
    else
        check_bundle(dir, result);
    result.settle();

    const std::string out = json ? format_json(result) : format_text(result);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qelvex-check: cannot write the output\n");
        return 2;
    }
    return result.exit_status();
}
