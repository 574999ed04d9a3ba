// The EPROM tool's view of a signed bundle, through the real binary on the
// simulated host: whatever another process does to the bundle's paths after
// the proof (an image renamed over its path, the whole directory swapped,
// from the test's own mount namespace), the tool reads only proven bytes;
// tools that are scripts or load their libraries through $ORIGIN run; a host
// with vm.memfd_noexec=2 flashes; a write ends when all it started has
// ended; every image is proven before the first write; the history records
// the proven hashes; a tool that cannot start is an ERROR event.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kit/publisher.h"
#include "test_util.h"
#include "test_upgrade_common.h"

using namespace upgrade_test;
namespace fs = std::filesystem;

namespace {

const std::string kComment = std::string("ZED bundle 2026.12 serial=1 expires=") + simhost::kFarExpiry;
// What the fake tool records of the kit's images ("image\n").
const std::string kProvenRead = "image\\x0A";
const std::string kEvil = "EVIL image\n";
// sha256sum of "image\n" and of "another image\n" (the fake's replacement).
const std::string kImageSha = "254eddf15d9534e3b20c55469077aa2f24f167aa4b897a36381d3e251e4829c2";

const std::vector<std::string> kListed = {"NICFWData.xml", "zer1_azevi",    "zaz_1_2_3.rom",
                                          "zaz_1_2_3.bin", "zaz_1_4_0.rom", "zaz_1_4_0.bin"};

// Signs the host's bundle with `names` listed and trusts the publisher.
void sign(simhost::Host& h, const simhost::Publisher& p, const std::vector<std::string>& names = kListed) {
    simhost::Publisher::write_sums(h.workdir() / "nic_fw", names);
    p.sign(h.workdir() / "nic_fw", kComment);
    fs::create_directories(h.config_dir() / "trusted-keys.d");
    fs::copy_file(p.public_key(), h.config_dir() / "trusted-keys.d/publisher.pub",
                  fs::copy_options::overwrite_existing);
}

class ToolView : public ::testing::Test {
protected:
    ToolView() : publisher_(host_.root() / "publisher") {
        make_host(host_, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
    }
    std::string log() const { return log_without_times(host_.event_log()); }
    fs::path bundle() const { return host_.workdir() / "nic_fw"; }

    simhost::Host host_;
    simhost::Publisher publisher_;
};

// After the first time qelvex has read `watched` (its proof), changes the
// bundle over and over with `change` until it is stopped: each change comes
// from the test's mount namespace, not the run's.
class Attacker {
public:
    Attacker(const fs::path& watched, std::function<void()> change) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(inotify_add_watch(fd_, watched.c_str(), IN_CLOSE_NOWRITE), 0);
        thread_ = std::thread([this, change] {
            pollfd p{fd_, POLLIN, 0};
            while (!stop_ && poll(&p, 1, 20) >= 0)
                if (p.revents & POLLIN) break;
            while (!stop_) {
                change();
                ++changes_;
            }
        });
    }
    ~Attacker() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int changes() const { return changes_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> changes_{0};
    std::thread thread_;
};

TEST_F(ToolView, NoUnprovenByteReachesTheToolWhateverIsRenamed) {
    sign(host_, publisher_);
    // A bundle of the same names whose images are not the signed ones.
    const fs::path evil = host_.workdir() / "evil_fw";
    fs::copy(bundle(), evil, fs::copy_options::recursive);
    for (const char* image : {"zaz_1_4_0.rom", "zaz_1_4_0.bin"}) std::ofstream(evil / image) << kEvil;

    struct Race {
        const char* what;
        std::function<void()> change;
    };
    const fs::path image = bundle() / "zaz_1_4_0.rom";
    const fs::path spare = host_.workdir() / "spare.rom";
    const fs::path parked = host_.workdir() / "parked_fw";
    const Race races[] = {
        {"an image renamed over its path",
         [&] {
             std::ofstream(spare) << kEvil;
             fs::rename(spare, image);
         }},
        {"the whole directory swapped",
         [&] {
             std::error_code ec;
             fs::rename(bundle(), parked, ec);
             fs::rename(evil, bundle(), ec);
             fs::rename(bundle(), evil, ec);
             fs::rename(parked, bundle(), ec);
         }},
    };
    for (const Race& race : races) {
        SCOPED_TRACE(race.what);
        int flashed = 0, changes = 0;
        for (int attempt = 0; attempt < 50; ++attempt) {
            // The signed image back in place for each attempt.
            if (!fs::exists(bundle()) && fs::exists(parked)) fs::rename(parked, bundle());
            std::ofstream(image) << "image\n";
            const std::size_t reads_before = host_.images_read().size();
            simhost::RunResult r;
            {
                Attacker attacker(image, race.change);
                r = host_.run({"-s"});
                changes += attacker.changes();
            }
            const std::vector<std::string> reads = host_.images_read();
            for (std::size_t k = reads_before; k < reads.size(); ++k)
                ASSERT_EQ(reads[k], kProvenRead) << "attempt " << attempt << "\n" << r.out << r.err << log();
            ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status << r.out << r.err;
            if (r.status == 0) ++flashed;
        }
        EXPECT_GT(changes, 0);
        // Runs that met a changed bundle at a proof were refused; the others
        // flashed, with proven bytes only.
        RecordProperty(std::string(race.what) + " flashed", flashed);
    }
}

// During the first write of the adapter, its second image is touched or
// replaced, or the whole bundle directory is swapped for one with other
// images: both images were proven into the run's view before the first
// write, so the adapter is written whole, with the proven bytes, each try.
TEST_F(ToolView, AnAdapterIsWrittenWholeWhateverHappensDuringItsFirstWrite) {
    sign(host_, publisher_);
    const fs::path swap = host_.workdir() / "nic_fw.swap", parked = host_.workdir() / "nic_fw.parked";
    const char* actions[] = {"touch nic_fw/zaz_1_4_0.bin", "replace nic_fw/zaz_1_4_0.bin", "swap nic_fw"};
    for (const char* action : actions) {
        SCOPED_TRACE(action);
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The signed bundle back in place, and another one beside it.
            if (fs::exists(parked)) {
                fs::remove_all(bundle());
                fs::rename(parked, bundle());
            }
            std::ofstream(bundle() / "zaz_1_4_0.bin") << "image\n";
            if (!fs::exists(swap)) {
                fs::copy(bundle(), swap, fs::copy_options::recursive);
                for (const char* image : {"zaz_1_4_0.rom", "zaz_1_4_0.bin"}) std::ofstream(swap / image) << kEvil;
            }
            const std::size_t calls_before = host_.flash_calls().size();
            const std::size_t reads_before = host_.images_read().size();
            host_.set_flash_action(static_cast<int>(calls_before), action);
            const simhost::RunResult r = host_.run({"-s"});
            ASSERT_EQ(r.status, 0) << "attempt " << attempt << "\n" << r.out << r.err << log();
            const Calls calls = host_.flash_calls();
            ASSERT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()),
                      flashes(1, "1.4.0"));
            const std::vector<std::string> reads = host_.images_read();
            ASSERT_EQ(reads.size(), reads_before + 2);
            for (std::size_t k = reads_before; k < reads.size(); ++k)
                ASSERT_EQ(reads[k], kProvenRead) << "attempt " << attempt;
        }
    }
    EXPECT_TRUE(fs::exists(parked));  // the swap did happen
}

// Four adapters share one pair of images: each byte of an image is read
// from the bundle once in the run (its proof while it is copied into the
// run's view), and the tool's files are copied once, not at each start.
TEST_F(ToolView, ImagesSharedByAdaptersAreReadOnce) {
    simhost::Host h;
    make_host(h, {0x1234, 0x1234, 0x1234, 0x1234}, "1.2.3", {entry("1.4.0")});
    constexpr std::size_t kImageBytes = 4 * 1024 * 1024;
    h.write_file("nic_fw/zaz_1_4_0.rom", std::string(kImageBytes, 'r'));
    h.write_file("nic_fw/zaz_1_4_0.bin", std::string(kImageBytes, 'b'));
    sign(h, publisher_, {"NICFWData.xml", "zer1_azevi", "zaz_1_4_0.rom", "zaz_1_4_0.bin"});
    const simhost::RunResult r = h.run({"-y"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(h.flash_calls(), flashes(1, "1.4.0") + flashes(2, "1.4.0") + flashes(3, "1.4.0") + flashes(4, "1.4.0"));
    // What qelvex had read when it started its last write: both images
    // once, and little else (the catalog, the tool, sysfs, its keys).
    std::ifstream in(h.tool_state() / "fake_parent_read");
    std::vector<long long> read;
    for (long long n = 0; in >> n;) read.push_back(n);
    ASSERT_EQ(read.size(), 8u);
    const long long tool = static_cast<long long>(fs::file_size(h.workdir() / "nic_fw/zer1_azevi"));
    EXPECT_GE(read.back(), static_cast<long long>(2 * kImageBytes));
    EXPECT_LT(read.back(), static_cast<long long>(2 * kImageBytes) + 2 * tool + 1024 * 1024) << read.back();
}

// What the tool writes in its working directory (its log) is kept after
// each start, in a directory of the run under /var/lib/qelvex named in the
// event log and the history; bounded in bytes; never through a link.
TEST_F(ToolView, TheToolsOwnFilesAreKept) {
    sign(host_, publisher_);
    std::ofstream(host_.tool_state() / "fake_tool_log") << "0\n";
    simhost::RunResult r = host_.run({"-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path all = host_.state_dir() / "tool-files";
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(all)) runs.push_back(e.path());
    ASSERT_EQ(runs.size(), 1u);
    const std::string shown = "/var/lib/qelvex/tool-files/" + runs[0].filename().string();
    EXPECT_NE(log().find(kInfo + " [T] Files the tool wrote are kept in " + shown + "\n"), std::string::npos) << log();
    EXPECT_NE(testutil::slurp(host_.state_dir() / "history.jsonl").find("\"tool_files\":\"" + shown + "\""),
              std::string::npos);
    // One directory per start, each with what that start wrote alone.
    const std::string a = address_of(1);
    const std::pair<std::string, std::string> starts[] = {
        {"01-version-query-" + a, "./nic_fw/zer1_azevi -V -o\n"},
        {"02-zaz_1_4_0.rom-" + a, "zer1_azevi -y -S -d /sys/bus/pci/devices/" + a + "/resource0 -w -o ./nic_fw/zaz_1_4_0.rom\n"},
        {"03-zaz_1_4_0.bin-" + a, "zer1_azevi -y -S -d /sys/bus/pci/devices/" + a + "/resource0 -w -b ./nic_fw/zaz_1_4_0.bin\n"},
    };
    for (const auto& [dir, line] : starts) EXPECT_EQ(testutil::slurp(runs[0] / dir / "zer1_azevi.log"), line) << dir;
    EXPECT_FALSE(fs::exists(runs[0] / ("01-version-query-" + a) / "nic_fw"));

    // A tool that writes more than the bound: the run keeps at most its bytes.
    std::ofstream(host_.tool_state() / "fake_tool_log") << (12 << 20) << "\n";
    r = host_.run({"-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(log().find("Files the tool wrote are kept only up to 64 files and 16777216 bytes in "), std::string::npos)
        << log();
    std::uintmax_t kept = 0;
    for (const auto& e : fs::recursive_directory_iterator(all))
        if (e.is_regular_file() && e.path().parent_path().parent_path() != runs[0]) kept += e.file_size();
    EXPECT_LE(kept, 16u << 20);
    EXPECT_GT(kept, 12u << 20);

    // The newest runs' directories stay: 16 at most.
    for (int i = 0; i < 15; ++i) fs::create_directory(all / ("00000000T000000Z-" + std::to_string(100 + i)));
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(all)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 16u);
    EXPECT_EQ(left.front(), "00000000T000000Z-102");
    EXPECT_TRUE(fs::exists(runs[0]));

    // tool-files/ a link to elsewhere: nothing is written there, and the
    // run goes on with a warning.
    fs::remove_all(all);
    const fs::path elsewhere = host_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, all);
    std::ofstream(host_.tool_state() / "fake_tool_log") << "0\n";
    r = host_.run({"-s"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_NE(log().find(kWarning + " [T] Files the tool wrote are not kept: cannot open /var/lib/qelvex/tool-files: "),
              std::string::npos)
        << log();
}

// The tool as vendors ship it: a wrapper script or a program with its
// library beside it. Both are listed and signed, and run as they are.
TEST_F(ToolView, ScriptsAndOriginLibrariesRun) {
    struct Shape {
        const char* what;
        std::function<void(simhost::Host&)> install;
        std::vector<std::string> listed;
    };
    const Shape shapes[] = {
        {"a #!/bin/sh wrapper that asks for its own directory",
         [](simhost::Host& h) {
             fs::create_directories(h.workdir() / "nic_fw/real");
             fs::copy_file(FAKE_ZER1_AZEVI_BIN, h.workdir() / "nic_fw/real/zer1_azevi");
             h.write_file("nic_fw/zer1_azevi",
                          "#!/bin/sh\n"
                          "here=$(cd \"$(dirname \"$0\")\" && pwd) || exit 70\n"
                          "PATH=\"$here/real\" exec zer1_azevi \"$@\"\n");
             fs::permissions(h.workdir() / "nic_fw/zer1_azevi", fs::perms(0755));
         },
         {"real/zer1_azevi"}},
        {"a program that finds its library through $ORIGIN",
         [](simhost::Host& h) {
             fs::remove(h.workdir() / "nic_fw/zer1_azevi");
             fs::copy_file(FAKE_ZER1_AZEVI_ORIGIN_BIN, h.workdir() / "nic_fw/zer1_azevi");
             fs::create_directories(h.workdir() / "nic_fw/lib");
             fs::copy_file(FAKE_ZER1_AZEVI_LIB,
                           h.workdir() / "nic_fw/lib" / fs::path(FAKE_ZER1_AZEVI_LIB).filename());
         },
         {std::string("lib/") + fs::path(FAKE_ZER1_AZEVI_LIB).filename().string()}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        simhost::Host h;
        make_host(h, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        shape.install(h);
        std::vector<std::string> listed = kListed;
        listed.insert(listed.end(), shape.listed.begin(), shape.listed.end());
        sign(h, publisher_, listed);
        const simhost::RunResult r = h.run({"-s"});
        EXPECT_EQ(r.status, 0) << r.out << r.err << log_without_times(h.event_log());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(h.version_queries(), 1);
        EXPECT_EQ(h.flash_calls(), flashes(1, "1.4.0"));
        EXPECT_EQ(h.images_read(), (std::vector<std::string>{kProvenRead, kProvenRead}));
    }
}

TEST_F(ToolView, HostsThatForbidExecutableMemoryFilesFlash) {
    sign(host_, publisher_);
    for (int value : {1, 2}) {
        SCOPED_TRACE(value);
        host_.set_memfd_noexec(value);
        const std::size_t before = host_.flash_calls().size();
        const simhost::RunResult r = host_.run({"-s"});
        EXPECT_EQ(r.status, 0) << r.out << r.err << log();
        EXPECT_EQ(host_.flash_calls().size(), before + 2);
    }
}

TEST_F(ToolView, AWriteEndsWhenEverythingItStartedHasEnded) {
    // The first write is finished by a child 3 s after the tool has exited.
    // Signed or not, the second write waits for it, and nothing kills it.
    for (bool signed_bundle : {false, true}) {
        SCOPED_TRACE(signed_bundle ? "signed" : "unsigned");
        simhost::Host h;
        make_host(h, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        if (signed_bundle) sign(h, publisher_);
        h.set_flash_linger(0, 3000);
        const simhost::RunResult r = h.run({"-s"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(h.lingered(), (std::vector<std::string>{"0 " + kProvenRead}));
        EXPECT_EQ(h.images_read(), (std::vector<std::string>{kProvenRead, kProvenRead}));
        EXPECT_EQ(h.flash_calls(), flashes(1, "1.4.0"));
    }
}

TEST_F(ToolView, EveryImageIsProvenBeforeTheFirstWrite) {
    // Two adapters; an image of the second one is changed: nothing is
    // written, in the upgrade run and in the deferred update.
    simhost::Host h;
    make_host(h, {0x1234, 0x5678}, "1.2.3", {entry("1.2.3"), entry("1.4.0"), entry("5678", "2.0.0")});
    sign(h, publisher_, {"NICFWData.xml", "zer1_azevi", "zaz_1_2_3.rom", "zaz_1_2_3.bin", "zaz_1_4_0.rom",
                         "zaz_1_4_0.bin", "zaz_2_0_0.rom", "zaz_2_0_0.bin"});
    ASSERT_EQ(h.run({"-d", "report.xml"}).status, 0);
    h.write_file("nic_fw/zaz_2_0_0.bin", "changed\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-y"}, {"-u", "report.xml"}}) {
        SCOPED_TRACE(args[0]);
        const simhost::RunResult r = h.run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(h.flash_calls(), Calls{});
        EXPECT_NE(log_without_times(h.event_log())
                      .find(kError + " [T] Bundle refused (hash-mismatch): nic_fw/zaz_2_0_0.bin: SHA-256 "),
                  std::string::npos)
            << log_without_times(h.event_log());
    }
}

TEST_F(ToolView, TheHistoryRecordsTheProvenBytes) {
    // The second image is replaced in the bundle while the second write
    // runs: the history keeps the hash of what was proven and written.
    sign(host_, publisher_);
    host_.set_flash_action(1, "replace nic_fw/zaz_1_4_0.bin");
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    std::ifstream in(host_.state_dir() / "history.jsonl");
    std::string line, adapter;
    while (std::getline(in, line))
        if (line.find("\"images\"") != std::string::npos) adapter = line;
    EXPECT_EQ(count_of(adapter, "\"sha256\":\"" + kImageSha + "\""), 2) << adapter;
}

TEST_F(ToolView, AToolThatCannotStartIsAnErrorWithItsReason) {
    // Unsigned, the version query of a missing tool.
    host_.remove_tool();
    const simhost::RunResult r = host_.run({"-s"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(log().find(kError + " [T] zer1_azevi could not be started for the version query of " + address_of(1) +
                         ": No such file or directory\n"),
              std::string::npos)
        << log();
}

// qelvex-check --require-signature and qelvex agree on listed files that
// cannot be used: both refuse them.
TEST_F(ToolView, CheckAndFlashAgreeOnUnusableListedFiles) {
    struct Case {
        const char* what;
        std::function<void(simhost::Host&)> damage;
    };
    const Case cases[] = {
        {"listed tool missing", [](simhost::Host& h) { fs::remove(h.workdir() / "nic_fw/zer1_azevi"); }},
        {"listed tool a directory",
         [](simhost::Host& h) {
             fs::remove(h.workdir() / "nic_fw/zer1_azevi");
             fs::create_directories(h.workdir() / "nic_fw/zer1_azevi");
         }},
        {"listed tool a FIFO",
         [](simhost::Host& h) {
             fs::remove(h.workdir() / "nic_fw/zer1_azevi");
             ASSERT_EQ(mkfifo((h.workdir() / "nic_fw/zer1_azevi").c_str(), 0755), 0);
         }},
        {"image of 300 MiB",
         [](simhost::Host& h) {
             fs::resize_file(h.workdir() / "nic_fw/zaz_1_4_0.bin", 300u << 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simhost::Host h;
        make_host(h, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        sign(h, publisher_);
        c.damage(h);
        const simhost::RunResult checked =
            h.run_program(QELVEX_CHECK_BIN, {"qelvex-check", "--require-signature"});
        EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
        const simhost::RunResult r = h.run({"-s"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(h.flash_calls(), Calls{});
        EXPECT_NE(log_without_times(h.event_log()).find(kError + " [T] Bundle refused ("), std::string::npos)
            << log_without_times(h.event_log());
    }
}

TEST_F(ToolView, KeysFailClosedAndAreReadAsMinisignReadsThem) {
    sign(host_, publisher_);
    const fs::path keys = host_.config_dir() / "trusted-keys.d";
    // One empty line after the last line of the key and of the signature.
    for (const fs::path& f : {keys / "publisher.pub", bundle() / "SHA256SUMS.minisig"})
        std::ofstream(f, std::ios::app) << "\n";
    simhost::RunResult r = host_.run({"-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << log();
    EXPECT_EQ(host_.flash_calls(), flashes(1, "1.4.0"));

    // A key directory that exists in any form but yields no usable key:
    // every bundle is refused, a tampered one too, with an ERROR naming it.
    host_.write_file("nic_fw/zaz_1_4_0.bin", kEvil);
    struct Form {
        const char* what;
        std::function<void()> make;
        std::string why;
    } forms[] = {
        {"a link to nothing", [&] { fs::create_directory_symlink(host_.root() / "gone", keys); },
         "is a link to nothing"},
        {"a regular file", [&] { std::ofstream(keys) << "not a directory\n"; }, "cannot be read (Not a directory)"},
        {"a link to a directory without key files",
         [&] {
             fs::create_directories(host_.root() / "empty_keys");
             fs::create_directory_symlink(host_.root() / "empty_keys", keys);
         },
         "holds no key file"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        fs::remove_all(keys);
        form.make();
        r = host_.run({"-s"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(host_.flash_calls(), flashes(1, "1.4.0"));  // nothing more
        EXPECT_NE(log().find(kError + " [T] Bundle refused (signature-unknown-key): /etc/qelvex/trusted-keys.d: no "
                                      "trusted key is usable (/etc/qelvex/trusted-keys.d " + form.why + ")"),
                  std::string::npos)
            << log();
    }
}

}  // namespace
