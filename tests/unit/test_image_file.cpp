// Image names: what stays inside the bundle directory and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog/image_file.h"
#include "test_util.h"

namespace {

constexpr const char* kLeaves = "leads out of the bundle directory through a symbolic link";

// An empty fault means the name is accepted, and reason is then unused.
struct Case {
    const char* name;
    std::optional<ImageFault> fault;
    const char* reason;
};

// The directory name ends in "/", so names are appended to it directly.
TEST(ImageFile, NamesAndFiles) {
    testutil::TempDir tmp("qelvex-image.");
    const std::string dir = tmp.path().string() + "/nic_fw/";
    std::filesystem::create_directories(dir + "sub");
    std::filesystem::create_directories(dir + "adir");
    std::ofstream(dir + "a.rom") << "image";
    std::ofstream(dir + "sub/b.bin") << "image";
    std::ofstream(dir + "empty.bin");
    ASSERT_EQ(mkfifo((dir + "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("a.rom", dir + "link.rom");
    std::filesystem::create_symlink("../a.rom", dir + "sub/up.rom");
    // Symbolic links whose relative targets stay inside the directory are accepted. Absolute
    // targets are refused even when they point inside, and so are links to "/", /dev/null and
    // /proc.
    std::filesystem::create_symlink("sub", dir + "subdir");
    std::filesystem::create_symlink("../outside.rom", dir + "out.rom");
    std::filesystem::create_symlink(dir + "a.rom", dir + "abs.rom");
    std::filesystem::create_symlink("/", dir + "root");
    std::filesystem::create_symlink("/dev/null", dir + "null");
    std::filesystem::create_symlink("/proc/self/fd/0", dir + "magic");
    // outside.rom really exists, so out.rom is refused for leaving the directory and not for being
    // missing.
    std::ofstream(tmp.path().string() + "/outside.rom") << "image";

    // Name checks (empty, absolute, a ".." segment) are reported before existence and file type.
    // "..a.rom" is a plain name, so it passes those checks and fails as missing.
    const Case cases[] = {
        {"a.rom", std::nullopt, ""},
        {"sub/b.bin", std::nullopt, ""},
        {"./sub/b.bin", std::nullopt, ""},
        {"link.rom", std::nullopt, ""},
        {"sub/up.rom", std::nullopt, ""},
        {"subdir/b.bin", std::nullopt, ""},
        {"out.rom", ImageFault::outside, kLeaves},
        {"abs.rom", ImageFault::outside, kLeaves},  // an absolute target, even one inside
        {"root/etc/hostname", ImageFault::outside, kLeaves},
        {"null", ImageFault::outside, kLeaves},
        {"magic", ImageFault::outside, kLeaves},
        {"..a.rom", ImageFault::unusable, "does not exist"},  // a name, not a segment
        {"../x.rom", ImageFault::outside, "has a \"..\" segment"},
        {"sub/../a.rom", ImageFault::outside, "has a \"..\" segment"},
        {"sub/..", ImageFault::outside, "has a \"..\" segment"},
        {"/etc/hostname", ImageFault::outside, "is an absolute name"},
        {"", ImageFault::outside, "is an empty name"},
        {"missing.rom", ImageFault::unusable, "does not exist"},
        {"a.rom/x", ImageFault::unusable, "does not exist"},
        {"adir", ImageFault::unusable, "is not a regular file"},
        {"fifo", ImageFault::unusable, "is not a regular file"},
        {"empty.bin", ImageFault::unusable, "is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = check_image_file(dir, c.name);
        // An ASSERT here keeps the dereferences below from running when the presence of a fault
        // disagrees.
        ASSERT_EQ(problem.has_value(), c.fault.has_value());
        if (problem) {
            EXPECT_EQ(problem->fault, *c.fault);
            EXPECT_EQ(problem->reason, c.reason);
        }
    }
    // The name is seven bytes long with a NUL inside, and it is refused even though its prefix
    // "a.rom" exists.
    EXPECT_EQ(check_image_file(dir, std::string("a.rom\0x", 7))->reason, "holds a NUL byte");
}

}  // namespace
