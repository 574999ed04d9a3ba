// Replacing a file whole: the new file, its mode, its name, and what a
// failure leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory made by mkdtemp under the system temp directory, and TearDown
// removes it with everything left inside.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "replace_file.XXXXXX").string();
        // mkdtemp rewrites the six X characters in place, so the buffer of tmpl then holds the
        // real directory name that dir_ takes on the next line; an ASSERT failing here ends the
        // test before its body runs.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    // Lists the directory's file names sorted, so a test can check that only the target remains
    // and no temporary was left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // lstat reports on a link itself rather than on what it points to, and the 07777 mask keeps
    // the permission, setuid, setgid and sticky bits while dropping the file-type bits, so results
    // compare directly with octal modes such as 0644.
    static mode_t mode_of(const fs::path& p) {
        struct stat sb {};
        EXPECT_EQ(::lstat(p.c_str(), &sb), 0);
        return sb.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(ReplaceFile, WritesTheNewFileUnderItsTemporaryNameAndRenamesIt) {
    const fs::path target = dir_ / "x.prom";
    put(target, "old\n");
    ReplaceOptions options;
    options.hidden_temporary = true;
    options.mode = 0644;
    std::string written_as;
    // The callback asks /proc/self/fd which path the descriptor it was given refers to, which
    // shows the name the data is written under before the rename.
    const auto failure = replace_file(target.string(), options, [&](int fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        written_as = fs::read_symlink(link).filename().string();
        return write_all(fd, "new\n");
    });
    ASSERT_FALSE(failure);
    EXPECT_EQ(read(target), "new\n");
    EXPECT_EQ(mode_of(target), 0644u);
    // A hidden temporary is a dot, the target's name, a dot and six more characters: ".x.prom."
    // followed by six characters is as long as ".x.prom.XXXXXX".
    EXPECT_EQ(written_as.rfind(".x.prom.", 0), 0u) << written_as;
    EXPECT_EQ(written_as.size(), std::string(".x.prom.XXXXXX").size());
    EXPECT_EQ(names(), std::vector<std::string>{"x.prom"});
}

TEST_F(ReplaceFile, KeepsTheReplacedFilesModeLessTheDroppedBits) {
    const fs::path target = dir_ / "report.xml";
    put(target, "old");
    // 04662 is setuid plus read-write for owner and group and write for others; dropping S_ISUID
    // (04000) and S_IWOTH (0002) gives 04662 & ~04002 = 0660, the mode checked below.
    ASSERT_EQ(::chmod(target.c_str(), 04662), 0);
    ReplaceOptions options;
    options.mode_dropped = S_ISUID | S_IWOTH;
    ASSERT_FALSE(replace_file(target.string(), options, [](int fd) { return write_all(fd, "new"); }));
    EXPECT_EQ(mode_of(target), 0660u);
}

TEST_F(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoNewOne) {
    const fs::path target = dir_ / "report.xml";
    put(target, "old");
    // The callback's return value is an errno code and nonzero means failure; the partial "half"
    // written before it must reach neither the target nor a leftover file.
    const auto failure = replace_file(target.string(), {}, [](int fd) {
        write_all(fd, "half");
        return ENOSPC;
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, ReplaceFailure::Step::Write);
    EXPECT_EQ(failure->error, ENOSPC);
    // Without hidden_temporary the temporary is a full path in the target's own directory,
    // starting with the target name and a dot, and the failure reports it.
    EXPECT_EQ(failure->temporary.rfind((dir_ / "report.xml.").string(), 0), 0u) << failure->temporary;
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"report.xml"});
}

// The target is a symbolic link to another file; the replacement must put a regular file where the
// link was and leave the linked-to file untouched.
TEST_F(ReplaceFile, ALinkAtTheTargetIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim";
    put(victim, "keep");
    fs::create_symlink(victim, dir_ / "x.prom");
    ASSERT_FALSE(replace_file((dir_ / "x.prom").string(), {}, [](int fd) { return write_all(fd, "new"); }));
    EXPECT_FALSE(fs::is_symlink(dir_ / "x.prom"));
    EXPECT_EQ(read(dir_ / "x.prom"), "new");
    EXPECT_EQ(read(victim), "keep");
}

TEST_F(ReplaceFile, MissingDirectoryAndDirectoryTarget) {
    // A missing parent directory fails before any file is made, at OpenDirectory, and the failure
    // names that directory rather than the target.
    auto failure = replace_file((dir_ / "none" / "x").string(), {}, [](int) { return 0; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, ReplaceFailure::Step::OpenDirectory);
    EXPECT_EQ(failure->error, ENOENT);
    EXPECT_EQ(failure->directory, (dir_ / "none").string());

    fs::create_directory(dir_ / "sub");
    // A directory at the target lets the write succeed but the rename fail with EISDIR; afterwards
    // only "sub" remains, so the temporary was removed.
    failure = replace_file((dir_ / "sub").string(), {}, [](int fd) { return write_all(fd, "x"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, ReplaceFailure::Step::Rename);
    EXPECT_EQ(failure->error, EISDIR);
    EXPECT_EQ(names(), std::vector<std::string>{"sub"});
}

}  // namespace
