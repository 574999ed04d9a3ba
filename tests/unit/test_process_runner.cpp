// The process runner on its own: an exec failure is told apart from the
// program's own exit status, and only the one descriptor named reaches the
// child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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
