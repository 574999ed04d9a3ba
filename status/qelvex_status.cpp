// qelvex-status: what the flashing runs of this host did and what they left,
// for people, scripts and Prometheus. Reads the run history and, when given,
// a discovery report; never probes an adapter and writes nothing but the
// --prometheus file.
//
//   qelvex-status [--json | --prometheus FILE] [--report FILE] [--history FILE]
//   qelvex-status --health [--report FILE] [--history FILE]
//   qelvex-status --help | --version
//
// It also shows the signed bundle accepted last, from the host's record of
// accepted bundles (/var/lib/qelvex/accepted-bundles.json).
//
// Without --report it reads the report of the newest discovery that wrote
// one, as the history records it.
//
// Exit status: 0 all well (a host without adapters too); 1 a reboot is
// pending or written firmware is not yet verified after the reboot; 2 the
// last run had a failed adapter or could not finish, firmware did not
// activate after the reboot, or the newest discovery failed; 3 nothing known
// (no history, no report); 4 the command line, the report or the history
// could not be used (a --history FILE that does not exist, nor its older
// generation FILE.1; a history qelvex would not write to is not read), or the
// --prometheus file could not be written (a symbolic link anywhere on the way
// to its directory is not followed).
//
// --health is the node health check of a job scheduler: silent with exit
// status 0 when the adapters are fit to run jobs; otherwise one line naming
// the adapter and the cause on standard output, exit status 2 (4 as above
// when it cannot tell, the cause on standard error).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "qelvex_version.h"
#include "status/health.h"
#include "status/status_view.h"

namespace {

constexpr int kUsageStatus = kStatusCannotTell;

const char* const kUsage =
    "usage: qelvex-status [--json | --prometheus FILE] [--report FILE] [--history FILE]\n"
    "       qelvex-status --health [--report FILE] [--history FILE]\n"
    "       qelvex-status --help | --version\n"
    "Shows the last flashing run, each adapter's firmware and last result, and\n"
    "whether a reboot is pending; reads /var/lib/qelvex/history.jsonl by default.\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "qelvex-status: %s\n%s", what.c_str(), kUsage);
    return kUsageStatus;
}


// Writes `text` to `target` atomically (common/atomic_file.h), through a
// temporary file whose name node_exporter does not read. Returns "" or what
// went wrong.
std::string write_atomically(const std::string& target, const std::string& text) {
    ReplaceOptions options;
    options.hidden_temporary = true;
    options.mode = 0644;
    options.directory_without_links = true;
    const auto failure = replace_file(target, options, [&text](int fd) { return write_all(fd, text); });
    if (!failure) return "";
    using Step = ReplaceFailure::Step;
    const std::string error = std::strerror(failure->error);
    switch (failure->step) {
        case Step::OpenDirectory:
            if (failure->error == ELOOP)
                return "cannot write " + target + ": a symbolic link is on the way to its directory " +
                       failure->directory + ", and none is followed";
            [[fallthrough]];
        case Step::Create: return "cannot create a temporary file in " + failure->directory + ": " + error;
        case Step::Mode: return "cannot set the mode of " + failure->temporary + ": " + error;
        case Step::Write:
        case Step::Close: return "cannot write " + failure->temporary + ": " + error;
        case Step::Sync: return "cannot fsync " + failure->temporary + ": " + error;
        case Step::Rename: return "cannot rename " + failure->temporary + " to " + target + ": " + error;
        case Step::SyncDirectory: return "cannot fsync the directory " + failure->directory + ": " + error;
    }
    return "cannot write " + target + ": " + error;
}

std::string parse_failure(const ReportParse& parse) {
    switch (parse.status) {
        case ReportParse::Status::Ok: return "";
        case ReportParse::Status::OpenFailed: return "cannot be opened";
        case ReportParse::Status::ParseFailed:
            return "is not well-formed XML (line " + std::to_string(parse.error_line) + ")";
        case ReportParse::Status::TooManyDevices:
            return "has more than " + std::to_string(kMaxReportDevices) + " devices";
    }
    return "cannot be read";
}

// The health check's verdict: silent and 0, or the one line and 2.
int print_health(const StatusView& view) {
    const std::optional<std::string> problem = health_problem(view);
    if (!problem) return 0;
    std::printf("%s\n", problem->c_str());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return kUsageStatus;
    return kStatusFailed;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false, health = false;
    std::optional<std::string> prometheus, report, history;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::optional<std::string>& out) {
            if (out) return false;
            if (i + 1 >= argc || !*argv[i + 1]) return false;
            out = argv[++i];
            return true;
        };
        if (arg == "--json" && !json) {
            json = true;
        } else if (arg == "--health" && !health) {
            health = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("qelvex-status %s\n", kQelvexVersion);
            return 0;
        } else if (arg == "--prometheus") {
            if (!value(prometheus)) return usage_error("--prometheus needs one FILE");
        } else if (arg == "--report") {
            if (!value(report)) return usage_error("--report needs one FILE");
        } else if (arg == "--history") {
            if (!value(history)) return usage_error("--history needs one FILE");
        } else {
            return usage_error("unexpected argument " + arg);
        }
    }
    if (json && prometheus) return usage_error("--json and --prometheus exclude each other");
    if (health && (json || prometheus)) return usage_error("--health excludes --json and --prometheus");

    const std::string history_path = history.value_or(default_history_path().string());
    const History read = read_history(history_path);
    if (!read.error.empty()) {
        std::fprintf(stderr, "qelvex-status: cannot tell: %s\n", read.error.c_str());
        return kUsageStatus;
    }
    // A history named on the command line must be there: a wrong name is the
    // caller's mistake, not a host that has never flashed.
    if (history && !read.exists) {
        std::fprintf(stderr, "qelvex-status: cannot read %s: %s\n", history->c_str(), std::strerror(ENOENT));
        return kUsageStatus;
    }
    // One warning line, however many lines are damaged: the first few by number.
    if (read.damaged_count == 1) {
        const DamagedLine& d = read.damaged.front();
        std::fprintf(stderr, "qelvex-status: warning: %s:%ld: damaged history record skipped (%s)\n", d.file.c_str(),
                     d.line, d.why.c_str());
    } else if (read.damaged_count > 1) {
        std::string first;
        for (const DamagedLine& d : read.damaged)
            first += (first.empty() ? "" : ", ") + d.file + ":" + std::to_string(d.line) + " (" + d.why + ")";
        std::fprintf(stderr, "qelvex-status: warning: %zu damaged history records skipped, the first at %s\n",
                     read.damaged_count, first.c_str());
    }

    // Without --report: the report of the newest discovery that wrote one,
    // when it is still there to read.
    bool implicit_report = false;
    if (!report) {
        report = last_discovery_report(read);
        implicit_report = report.has_value();
    }

    std::optional<ReportParse> parse;
    std::optional<int64_t> report_time;
    if (report) {
        parse = parse_discovery_report(*report);
        if (parse->status != ReportParse::Status::Ok && implicit_report) {
            std::fprintf(stderr, "qelvex-status: warning: the report %s of the last discovery %s; not used\n",
                         report->c_str(), parse_failure(*parse).c_str());
            parse.reset();
            report.reset();
        } else if (parse->status != ReportParse::Status::Ok) {
            std::fprintf(stderr, "qelvex-status: the report %s %s\n", report->c_str(), parse_failure(*parse).c_str());
            return kUsageStatus;
        }
    }
    if (report) {
        struct stat st{};
        if (::stat(report->c_str(), &st) == 0) report_time = static_cast<int64_t>(st.st_mtime);
    }

    StatusView view =
        build_status(read, history_path, parse ? &*parse : nullptr, report, report_time, read_boot_id());
    trust::AcceptedBundles bundles;
    std::string bundles_error;
    switch (trust::read_accepted_bundles(trust::kAcceptedBundlesPath, false, bundles, bundles_error)) {
        case trust::RecordRead::ok: view.bundle = bundles.last; break;
        case trust::RecordRead::missing: break;
        case trust::RecordRead::unusable:
            std::fprintf(stderr, "qelvex-status: warning: %s %s\n", trust::kAcceptedBundlesPath, bundles_error.c_str());
            break;
    }
    prefer_judged_bundle(view);
    if (health) return print_health(view);
    const std::string out = json ? status_json(view) : status_text(view);
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "qelvex-status: cannot write the output\n");
        return kUsageStatus;
    }
    if (prometheus) {
        if (std::string failed = write_atomically(*prometheus, status_prometheus(view, kQelvexVersion)); !failed.empty()) {
            std::fprintf(stderr, "qelvex-status: %s\n", failed.c_str());
            return kUsageStatus;
        }
    }
    return view.exit_status;
}
