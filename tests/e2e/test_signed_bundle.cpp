// Signed bundles on the simulated host: keys and signatures made by the real
// minisign, the publisher key trusted in the host's /etc/qelvex/
// trusted-keys.d. A good bundle flashes exactly as an unsigned one does on a
// host without keys; every kind of damage is refused with an ERROR event
// naming the file, status 2 and nothing of the bundle run or written; a
// host without keys behaves as before; and a tool swapped right after it was
// verified is not the one started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "kit/publisher.h"
#include "test_upgrade_common.h"

using namespace upgrade_test;
namespace fs = std::filesystem;

namespace {

const std::string kComment = std::string("ZED bundle 2026.12 serial=1 expires=") + simhost::kFarExpiry;

// Standard output with the random name of the run's error list file fixed.
std::string stable(const std::string& out) {
    static const std::regex list_file("/tmp/data[A-Za-z0-9]{6}");
    return std::regex_replace(out, list_file, "/tmp/dataXXXXXX");
}

// One adapter running 1.2.3, a catalog offering 1.2.3 and 1.4.0, the bundle
// signed by a publisher whose key the host trusts.
class SignedBundle : public ::testing::Test {
protected:
    SignedBundle() : publisher_(host_.root() / "publisher") {
        make_host(host_, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        sign();
        trust(publisher_);
    }

    fs::path bundle() const { return host_.workdir() / "nic_fw"; }
    void sign(const std::vector<std::string>& names = kListed, bool legacy = false) {
        simhost::Publisher::write_sums(bundle(), names);
        publisher_.sign(bundle(), kComment, legacy);
    }
    void trust(const simhost::Publisher& p) {
        fs::create_directories(host_.config_dir() / "trusted-keys.d");
        fs::copy_file(p.public_key(), host_.config_dir() / "trusted-keys.d" / p.public_key().filename(),
                      fs::copy_options::overwrite_existing);
    }
    std::string log() const { return log_without_times(host_.event_log()); }

    static inline const std::vector<std::string> kListed = {"NICFWData.xml", "zer1_azevi",    "zaz_1_2_3.rom",
                                                            "zaz_1_2_3.bin", "zaz_1_4_0.rom", "zaz_1_4_0.bin"};
    simhost::Host host_;
    simhost::Publisher publisher_;
};

TEST_F(SignedBundle, GoodBundleFlashesInBothForms) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        sign(kListed, legacy);
        simhost::Host plain;  // the same host without keys and signature
        make_host(plain, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        const simhost::RunResult want = plain.run({"-s"});
        const std::size_t calls_before = host_.flash_calls().size();

        const simhost::RunResult r = host_.run({"-s"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stable(r.out), stable(want.out));
        EXPECT_EQ(r.err, "");
        const auto calls = host_.flash_calls();
        EXPECT_EQ(Calls(calls.begin() + static_cast<long>(calls_before), calls.end()), flashes(1, "1.4.0"));
        EXPECT_EQ(count_of(log(), event(kInfo, "Bundle signature verified: key " + publisher_.key_id() +
                                                   ", trusted comment: " + kComment + "\n")),
                  legacy ? 2 : 1)
            << log();
    }
}

TEST_F(SignedBundle, ListingAndReportWithAGoodBundle) {
    EXPECT_EQ(host_.run({"-c"}).status, 0);
    const simhost::RunResult d = host_.run({"-d", "report.xml"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(host_.exists("report.xml"));
}

// Makes `h` the signed example host: signed by `signer`, whose key it trusts.
void make_signed_host(simhost::Host& h, const simhost::Publisher& signer, const std::vector<std::string>& listed) {
    make_host(h, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
    simhost::Publisher::write_sums(h.workdir() / "nic_fw", listed);
    signer.sign(h.workdir() / "nic_fw", kComment);
    fs::create_directories(h.config_dir() / "trusted-keys.d");
    fs::copy_file(signer.public_key(), h.config_dir() / "trusted-keys.d/publisher.pub");
}

struct Damage {
    const char* what;
    std::function<void(simhost::Host&)> apply;
    std::string event;  // the start of the ERROR event's message
    bool tool_may_run;  // the verified tool's version query may have run first
    bool flash_only;    // an image fault, found just before a write: -c and -d never write
};

TEST_F(SignedBundle, EveryDamageIsRefusedBeforeAnythingIsRunOrWritten) {
    simhost::Publisher stranger(host_.root() / "stranger");
    auto bundle_of = [](simhost::Host& h) { return h.workdir() / "nic_fw"; };
    const std::vector<Damage> cases = {
        {"changed image", [](simhost::Host& h) { h.write_file("nic_fw/zaz_1_4_0.bin", "evil\n"); },
         "Bundle refused (hash-mismatch): nic_fw/zaz_1_4_0.bin: SHA-256 ", true, true},
        {"changed catalog",
         [](simhost::Host& h) { h.write_file("nic_fw/NICFWData.xml", h.read_file("nic_fw/NICFWData.xml") + " "); },
         "Bundle refused (hash-mismatch): nic_fw/NICFWData.xml: SHA-256 ", true, false},
        {"changed tool", [](simhost::Host& h) { h.write_file("nic_fw/zer1_azevi", "#!/bin/sh\nexit 0\n"); },
         "Bundle refused (hash-mismatch): nic_fw/zer1_azevi: SHA-256 ", false, false},
        {"image not listed",
         [&](simhost::Host& h) {
             simhost::Publisher::write_sums(bundle_of(h),
                                            {"NICFWData.xml", "zer1_azevi", "zaz_1_4_0.rom", "zaz_1_2_3.rom"});
             publisher_.sign(bundle_of(h), kComment);
         },
         "Bundle refused (file-unlisted): nic_fw/zaz_1_4_0.bin: not in the signed checksum list\n", true, true},
        {"key not trusted", [&](simhost::Host& h) { stranger.sign(bundle_of(h), kComment); },
         "Bundle refused (signature-unknown-key): nic_fw/SHA256SUMS.minisig: signed by key " + stranger.key_id() +
             ", which is not trusted\n",
         false, false},
        {"changed trusted comment",
         [](simhost::Host& h) {
             std::string s = h.read_file("nic_fw/SHA256SUMS.minisig");
             s.replace(s.find(kComment), 18, "ZED bundle 2027.01");
             h.write_file("nic_fw/SHA256SUMS.minisig", s);
         },
         "Bundle refused (signature-bad): nic_fw/SHA256SUMS.minisig: the signature of key " + publisher_.key_id() +
             " does not verify: the checksum list or the trusted comment was changed\n",
         false, false},
        {"truncated signature",
         [](simhost::Host& h) {
             const std::string s = h.read_file("nic_fw/SHA256SUMS.minisig");
             h.write_file("nic_fw/SHA256SUMS.minisig", s.substr(0, s.size() - 30));
         },
         "Bundle refused (signature-bad): nic_fw/SHA256SUMS.minisig: not a minisign signature: ", false, false},
        {"no signature", [](simhost::Host& h) { fs::remove(h.workdir() / "nic_fw/SHA256SUMS.minisig"); },
         "Bundle refused (signature-missing): nic_fw/SHA256SUMS.minisig: no signature: the file does not exist\n",
         false, false},
        {"list changed after signing",
         [](simhost::Host& h) {
             h.write_file("nic_fw/SHA256SUMS", h.read_file("nic_fw/SHA256SUMS") + std::string(64, 'a') + "  x.bin\n");
         },
         "Bundle refused (signature-bad): nic_fw/SHA256SUMS.minisig: the signature of key ", false, false},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-s"}, {"-c"}, {"-d", "report.xml"}}) {
            SCOPED_TRACE(args[0]);
            if (c.flash_only && args[0] != "-s") continue;
            simhost::Host h;
            make_signed_host(h, publisher_, kListed);
            c.apply(h);
            const simhost::RunResult r = h.run(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            const std::string events = log_without_times(h.event_log());
            EXPECT_NE(events.find(kError + " [T] " + c.event), std::string::npos) << events;
            EXPECT_EQ(h.flash_calls(), Calls{});
            if (!c.tool_may_run) {
                EXPECT_EQ(h.tool_calls(), Calls{});
            }
            EXPECT_FALSE(h.exists("report.xml"));
        }
    }
}

TEST_F(SignedBundle, HostWithoutKeysBehavesAsBefore) {
    // A damaged signed bundle, on a host that trusts no key: as without
    // signature, byte for byte.
    host_.write_file("nic_fw/zaz_1_4_0.bin", "image\n");  // unchanged content
    host_.write_file("nic_fw/SHA256SUMS.minisig", "garbage\n");
    fs::remove_all(host_.config_dir() / "trusted-keys.d");
    simhost::Host plain;
    make_host(plain, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-s"}, {"-c"}}) {
        const simhost::RunResult want = plain.run(args);
        const simhost::RunResult r = host_.run(args);
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(stable(r.out), stable(want.out));
        EXPECT_EQ(r.err, want.err);
    }
    EXPECT_EQ(host_.flash_calls(), plain.flash_calls());
    EXPECT_EQ(log(), log_without_times(plain.event_log()));
}

TEST_F(SignedBundle, DeferredUpdateChecksTheBundleAgain) {
    ASSERT_EQ(host_.run({"-d", "report.xml"}).status, 0);
    // The bundle is changed after the report was written: -u refuses it.
    const std::string catalog = host_.read_file("nic_fw/NICFWData.xml");
    host_.write_file("nic_fw/NICFWData.xml", catalog + "<!-- -->\n");
    simhost::RunResult r = host_.run({"-u", "report.xml"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(host_.flash_calls(), Calls{});
    EXPECT_NE(log().find(kError + " [T] Bundle refused (hash-mismatch): nic_fw/NICFWData.xml: "), std::string::npos)
        << log();
    // As signed, it flashes as the deferred update does: the first catalog entry.
    host_.write_file("nic_fw/NICFWData.xml", catalog);
    r = host_.run({"-u", "report.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host_.flash_calls(), flashes(1, "1.2.3"));
}

TEST_F(SignedBundle, ImageChangedBetweenTheWritesIsNotWhatIsWritten) {
    // During the first write the second image is replaced: both images were
    // proven before the first write, and the second write reads the proven
    // bytes; the history names their hash.
    host_.set_flash_action(0, "replace nic_fw/zaz_1_4_0.bin");
    const simhost::RunResult r = host_.run({"-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(host_.flash_calls(), flashes(1, "1.4.0"));
    EXPECT_EQ(log().find("Bundle refused"), std::string::npos) << log();
    EXPECT_EQ(host_.images_read().back(), "image\\x0A");
}

// Watches a file and, the first time a reader that read from it closes it
// (qelvex has hashed it; an open that only looks at its size does not
// count), puts another file in its place.
class SwapAfterRead {
public:
    SwapAfterRead(const fs::path& file, const fs::path& replacement) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(inotify_add_watch(fd_, file.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE), 0);
        thread_ = std::thread([this, file, replacement] {
            pollfd p{fd_, POLLIN, 0};
            bool read_from = false;
            alignas(inotify_event) char events[4096];
            while (!stop_ && poll(&p, 1, 50) >= 0) {
                if (!(p.revents & POLLIN)) continue;
                const ssize_t n = read(fd_, events, sizeof events);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                    if (e->mask & IN_ACCESS) read_from = true;
                    if ((e->mask & IN_CLOSE_NOWRITE) && read_from) {
                        fs::rename(replacement, file);
                        swapped_ = true;
                        return;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
        });
    }
    ~SwapAfterRead() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool swapped() const { return swapped_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false}, swapped_{false};
    std::thread thread_;
};

TEST_F(SignedBundle, ToolSwappedAfterItsProofIsNeverStarted) {
    // The impostor leaves a mark when it runs.
    host_.write_file("impostor", "#!/bin/sh\necho ran >> ./nic_fw/impostor_ran\nexit 0\n");
    fs::permissions(host_.workdir() / "impostor", fs::perms::owner_all);
    simhost::RunResult r;
    {
        SwapAfterRead swap(bundle() / "zer1_azevi", host_.workdir() / "impostor");
        r = host_.run({"-s"});
        EXPECT_TRUE(swap.swapped());
    }
    // The tool was proven as it was copied into the run's view, once: the
    // version query and both writes ran that copy, never the impostor.
    EXPECT_FALSE(host_.exists("nic_fw/impostor_ran"));
    EXPECT_EQ(host_.version_queries(), 1);
    EXPECT_EQ(host_.flash_calls(), flashes(1, "1.4.0"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(log().find("Bundle refused"), std::string::npos) << log();
}

}  // namespace
