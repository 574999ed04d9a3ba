/*
 * Test helpers that run the real minisign and sha256sum as child processes. run_quietly forks,
 * sends all three standard streams to /dev/null and waits, then returns the exit status, or 128
 * plus the signal number. A Publisher makes its key pair when it is constructed, so its other
 * methods rely on both key files existing. write_sums produces SHA256SUMS inside a bundle
 * directory, and sign then signs that file with the secret key and a trusted comment. bundle_words
 * and utc_from_now build that comment from a serial and from times counted relative to now.
 */
#include "publisher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace simhost {

// The argument pointers borrow from the strings in argv, so argv must outlive the exec; they are
// built before fork, so the child does no allocation.
int run_quietly(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Flushes every stdio stream before fork, so buffered output is not written twice, once by
    // each process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        // Status 126 marks a failed redirect or chdir and 127 a failed execvp, such as no such
        // program in PATH; the caller sees both as ordinary exit codes.
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts the wait; any other waitpid error throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    // E.g. a child killed by SIGKILL (9) yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string utc_from_now(int64_t seconds) {
    // A negative count gives a time in the past.
    const time_t t = std::time(nullptr) + static_cast<time_t>(seconds);
    struct tm tm {};
    char out[32] = "";
    gmtime_r(&t, &tm);
    // Output looks like 2099-12-31T00:00:00Z: 20 characters plus the terminator, well within 32
    // bytes.
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string bundle_words(uint64_t serial, int64_t expires_in, std::optional<int64_t> issued_in) {
    // E.g. serial 7 with expires_in 3600 gives "serial=7 expires=" followed by the UTC time one
    // hour from now; " issued=..." is appended only when issued_in holds a value.
    std::string words = "serial=" + std::to_string(serial) + " expires=" + utc_from_now(expires_in);
    if (issued_in) words += " issued=" + utc_from_now(*issued_in);
    return words;
}

Publisher::Publisher(const std::filesystem::path& dir, const std::string& name)
    : pub_(dir / (name + ".pub")), sec_(dir / (name + ".sec")) {
    // -W makes a key without a password, and -f overwrites an earlier pair of the same name.
    std::filesystem::create_directories(dir);
    if (run_quietly({"minisign", "-G", "-f", "-W", "-p", pub_.string(), "-s", sec_.string()}) != 0)
        throw std::runtime_error("minisign -G failed");
}

std::string Publisher::key_id() const {
    std::ifstream in(pub_);
    std::string line;
    // Only the first line of the public key file is read: the untrusted comment that ends with the
    // key id.
    std::getline(in, line);
    // "untrusted comment: minisign public key ID": minisign leaves out leading
    // zeros, qelvex shows all 16 digits.
    std::string id = line.substr(line.rfind(' ') + 1);
    // Pads with leading zeros to 16 digits, e.g. a 14-digit id gets two zeros; an id that already
    // has 16 digits is returned unchanged.
    return std::string(id.size() < 16 ? 16 - id.size() : 0, '0') + id;
}

void Publisher::write_sums(const std::filesystem::path& bundle, const std::vector<std::string>& names) {
    // The placeholder "sh" fills $0, so "$@" expands to exactly the given names, each one quoted.
    // exec makes sha256sum's exit status the shell's. Because the command runs inside the bundle
    // directory, the sums list bare names.
    std::vector<std::string> argv = {"sh", "-c", "exec sha256sum \"$@\" > SHA256SUMS", "sh"};
    argv.insert(argv.end(), names.begin(), names.end());
    if (run_quietly(argv, bundle) != 0) throw std::runtime_error("sha256sum failed");
}

void Publisher::sign(const std::filesystem::path& bundle, const std::string& trusted_comment, bool legacy) const {
    // The trusted comment is passed as one argument, so spaces in it need no quoting.
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_.string(), "-m", (bundle / "SHA256SUMS").string(),
                                     "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    if (run_quietly(argv) != 0) throw std::runtime_error("minisign -S failed");
}

}  // namespace simhost
