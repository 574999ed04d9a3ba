// The process runner on its own: an exec failure is told apart from the
// program's own exit status, only the one descriptor named reaches the
// child, a start copies none of qelvex's memory, and qelvex's signal
// handlers never run in the child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/process_runner.h"

namespace {

std::string output_of(child_process& child) {
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, child.output())) text += buf;
    return text;
}

TEST(ProcessRunner, ExecFailureIsToldApartFromExitStatus) {
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> argv;
        ChildEnd::Fate fate;
        int status;
        int error;
    };
    const Case cases[] = {
        {"no such program", "/nonexistent/tool", {"tool"}, ChildEnd::Fate::exec_failed, 1, ENOENT},
        {"a directory", "/", {"root"}, ChildEnd::Fate::exec_failed, 1, EACCES},
        {"program exits 1", "/bin/sh", {"sh", "-c", "exit 1"}, ChildEnd::Fate::exited, 1, 0},
        {"program killed", "/bin/sh", {"sh", "-c", "kill -9 $$"}, ChildEnd::Fate::signalled, 9, 0},
    };
    for (const Case& c : cases) {
        ChildPlan plan;
        plan.path = c.path;
        plan.argv = c.argv;
        plan.exec_failed_status = 1;
        child_process child(plan);
        const ChildEnd& end = child.wait();
        EXPECT_EQ(end.fate, c.fate) << c.what;
        EXPECT_EQ(end.status, c.status) << c.what;
        EXPECT_EQ(end.error, c.error) << c.what;
    }
}

TEST(ProcessRunner, OnlyTheNamedDescriptorIsInherited) {
    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int other = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(kept, 3);
    ASSERT_GE(other, 3);
    for (bool pass : {true, false}) {
        ChildPlan plan;
        plan.path = "/bin/sh";
        const std::string k = std::to_string(kept), o = std::to_string(other);
        plan.argv = {"sh", "-c", "test -e /proc/$$/fd/" + k + " && echo kept; test -e /proc/$$/fd/" + o + " && echo other; true"};
        plan.capture_output = true;
        if (pass) plan.inherit_fd = kept;
        child_process child(plan);
        ASSERT_NE(child.output(), nullptr);
        const std::string fds = output_of(child);
        EXPECT_EQ(fds, pass ? "kept\n" : "") << pass;
        EXPECT_EQ(child.wait().fate, ChildEnd::Fate::exited);
    }
    ::close(kept);
    ::close(other);
}

long minor_faults() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// A copy of the process (fork) write-protects every page of the parent, so
// its next write to each page faults, whatever the child did. A start in the
// parent's memory leaves the parent's pages as they were: writing 64 MiB
// after a start costs no fault per page.
TEST(ProcessRunner, StartingAChildCopiesNoMemory) {
    constexpr std::size_t kBytes = 64 << 20;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<char> memory(kBytes, 1);  // touched: every page is there
    const long pages = static_cast<long>(kBytes) / page;
    ChildPlan plan;
    plan.path = "/bin/true";
    plan.argv = {"true"};
    plan.probe = true;
    {
        child_process child(plan);
        EXPECT_EQ(child.wait().fate, ChildEnd::Fate::exited);
    }
    const long before = minor_faults();
    for (std::size_t i = 0; i < kBytes; i += static_cast<std::size_t>(page)) memory[i] = 2;
    const long faults = minor_faults() - before;
    EXPECT_LT(faults, pages / 8) << faults << " faults writing " << pages << " pages after a start";
}

volatile std::sig_atomic_t g_handled = 0;
extern "C" void count_signal(int) { g_handled = g_handled + 1; }

// A signal that reaches the child before its exec meets the default
// disposition (it ends the child), never a handler of qelvex, which would run
// in qelvex's memory.
TEST(ProcessRunner, HandlersOfQelvexNeverRunInTheChild) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    g_handled = 0;
    for (const bool probe : {false, true}) {
        ChildPlan plan;
        plan.path = "/bin/true";
        plan.argv = {"true"};
        plan.probe = probe;
        plan.before_exec = [] {
            kill(getpid(), SIGUSR1);  // delivered at once: the signal is not blocked here
            return 0;
        };
        child_process child(plan);
        const ChildEnd& end = child.wait();
        EXPECT_EQ(end.fate, ChildEnd::Fate::signalled) << probe;
        EXPECT_EQ(end.status, SIGUSR1) << probe;
    }
    EXPECT_EQ(g_handled, 0);
    // qelvex's own handler is still in place.
    raise(SIGUSR1);
    EXPECT_EQ(g_handled, 1);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace

TEST(ProcessRunner, RefusalBeforeExecAndStartFromAnOpenedFile) {
    // A preparation that refuses: the program is not started, and the
    // refusal is told apart from an exec failure.
    ChildPlan plan;
    plan.path = "/bin/sh";
    plan.argv = {"sh", "-c", "exit 0"};
    plan.capture_output = true;
    plan.before_exec = [] { return EPERM; };
    {
        child_process child(plan);
        const ChildEnd& end = child.wait();
        EXPECT_EQ(end.fate, ChildEnd::Fate::exec_failed);
        EXPECT_TRUE(end.prepare_failed);
        EXPECT_EQ(end.error, EPERM);
    }
    // exec_fd: the opened file runs, whatever the path and argv[0] say.
    const int fd = open("/bin/echo", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    plan.path = "/nonexistent/tool";
    plan.exec_fd = fd;
    plan.argv = {"./nic_fw/zer1_azevi", "-V"};
    plan.before_exec = [] { return 0; };
    child_process child(plan);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, child.output()), nullptr);
    EXPECT_STREQ(line, "-V\n");
    const ChildEnd& end = child.wait();
    EXPECT_EQ(end.fate, ChildEnd::Fate::exited);
    EXPECT_FALSE(end.prepare_failed);
    close(fd);
}
