// Serial and expiry of signed bundles on the simulated host, with bundles
// signed by the real minisign: every stale, replayed or rolled back bundle
// is refused in each mode before anything of it is run or written, the
// host's record of accepted bundles only ever goes up, and an unusable
// record refuses every signed bundle until it is removed.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "kit/publisher.h"
#include "test_upgrade_common.h"

using namespace upgrade_test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kRecord = "/var/lib/qelvex/accepted-bundles.json";
const std::string kSig = "nic_fw/SHA256SUMS.minisig";

// One adapter running 1.2.3, a catalog offering 1.4.0, the publisher's key
// trusted by the host.
class BundleFreshness : public ::testing::Test {
public:
    BundleFreshness() : publisher_(host_.root() / "publisher") {
        make_host(host_, {0x1234}, "1.2.3", {entry("1.2.3"), entry("1.4.0")});
        fs::create_directories(host_.config_dir() / "trusted-keys.d");
        fs::copy_file(publisher_.public_key(), host_.config_dir() / "trusted-keys.d/publisher.pub");
    }

    void sign(const std::string& comment, const std::vector<std::string>& names = kListed) {
        simhost::Publisher::write_sums(host_.workdir() / "nic_fw", names);
        publisher_.sign(host_.workdir() / "nic_fw", comment);
    }
    fs::path record() const { return host_.state_dir() / "accepted-bundles.json"; }
    std::string record_text() const {
        std::ifstream in(record());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    uint64_t recorded_serial() const {
        return Json::parse(record_text()).at("keys").at(publisher_.key_id()).at("serial").get<uint64_t>();
    }
    std::string log() const { return log_without_times(host_.event_log()); }
    // qelvex-check with the host's keys and record, as an administrator runs it.
    simhost::RunResult check(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"qelvex-check"};
        argv.insert(argv.end(), args.begin(), args.end());
        return host_.run_program(QELVEX_CHECK_BIN, argv);
    }

    // qelvex-publish on nic_fw with `key`, as a publisher runs it.
    simhost::RunResult publish(const simhost::Publisher& key, const std::vector<std::string>& args) {
        host_.set_env("QELVEX_CHECK", std::string(QELVEX_CHECK_BIN));
        std::vector<std::string> argv = {"bash", std::string(QELVEX_SOURCE_DIR) + "/scripts/qelvex-publish", "nic_fw",
                                         "--key", key.secret_key().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return host_.run_program("/bin/bash", argv);
    }

    static inline const std::vector<std::string> kListed = {"NICFWData.xml", "zer1_azevi",    "zaz_1_2_3.rom",
                                                            "zaz_1_2_3.bin", "zaz_1_4_0.rom", "zaz_1_4_0.bin"};
    simhost::Host host_;
    simhost::Publisher publisher_;
};

const std::vector<std::vector<std::string>> kModes = {{"-y"}, {"-s"}, {"-c"}, {"-d", "report.xml"}};

struct Refusal {
    const char* what;
    std::function<void(BundleFreshness&)> prepare;  // accepts earlier bundles, signs the one refused
    std::string event;                              // the start of the ERROR event
};

TEST_F(BundleFreshness, EveryCodeIsRefusedInEveryModeWithNothingRunOrWritten) {
    const std::string refused = kError + " [T] Bundle refused (";
    const std::vector<Refusal> cases = {
        {"no metadata", [](BundleFreshness& t) { t.sign("ZED bundle 2026.12"); },
         "bundle-metadata-missing): " + kSig + ": the trusted comment has no serial=\n"},
        {"no expiry", [](BundleFreshness& t) { t.sign("serial=7"); },
         "bundle-metadata-missing): " + kSig + ": the trusted comment has no expires=\n"},
        {"serial 0", [](BundleFreshness& t) { t.sign(std::string("serial=0 expires=") + simhost::kFarExpiry); },
         "bundle-metadata-missing): " + kSig + ": the serial is not a decimal number from 1 to 9223372036854775807\n"},
        {"serial 2^63", [](BundleFreshness& t) {
             t.sign(std::string("serial=9223372036854775808 expires=") + simhost::kFarExpiry);
         },
         "bundle-metadata-missing): " + kSig + ": the serial is not a decimal number from 1 to 9223372036854775807\n"},
        {"expiry not in UTC", [](BundleFreshness& t) { t.sign("serial=7 expires=2099-06-30T00:00:00+02:00"); },
         "bundle-metadata-missing): " + kSig + ": the expiry is not an RFC 3339 time in UTC"},
        {"impossible date", [](BundleFreshness& t) { t.sign("serial=7 expires=2099-02-30T00:00:00Z"); },
         "bundle-metadata-missing): " + kSig + ": the expiry is not an RFC 3339 time in UTC"},
        {"serial twice",
         [](BundleFreshness& t) { t.sign(std::string("serial=7 serial=8 expires=") + simhost::kFarExpiry); },
         "bundle-metadata-missing): " + kSig + ": the trusted comment gives \"serial\" twice\n"},
        {"expired", [](BundleFreshness& t) { t.sign(simhost::bundle_words(7, -60)); },
         "bundle-expired): " + kSig + ": serial 7 expired at "},
        {"issued an hour ahead", [](BundleFreshness& t) { t.sign(simhost::bundle_words(7, 86400, 3600)); },
         "bundle-issued-in-future): " + kSig + ": serial 7 is issued at "},
        {"older serial",
         [](BundleFreshness& t) {
             t.sign(simhost::bundle_words(7));
             ASSERT_EQ(t.host_.run({"-y"}).status, 0);
             t.sign(simhost::bundle_words(6));
         },
         "bundle-rollback): " + kSig + ": serial 6 is older than serial 7 already accepted on this host from key "},
        {"same serial, another list",
         [](BundleFreshness& t) {
             t.sign(simhost::bundle_words(7));
             ASSERT_EQ(t.host_.run({"-y"}).status, 0);
             t.host_.write_file("nic_fw/notes.txt", "release notes\n");
             std::vector<std::string> names = kListed;
             names.push_back("notes.txt");
             t.sign(simhost::bundle_words(7), names);
         },
         "bundle-serial-reused): " + kSig + ": serial 7 was accepted on this host from key "},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::vector<std::string>& args : kModes) {
            SCOPED_TRACE(args[0]);
            BundleFreshness& t = *this;
            fs::remove(record());
            c.prepare(t);
            if (args == kModes.front()) {
                // qelvex-check agrees, with the same code and reason.
                const simhost::RunResult k = check();
                EXPECT_EQ(k.status, 2) << k.out;
                const std::string code = c.event.substr(0, c.event.find(')'));
                const std::string reason = c.event.substr(c.event.find(": " + kSig) + kSig.size() + 4);
                EXPECT_NE(k.out.find(kSig + ": error: " + code + ": " + reason.substr(0, reason.find('\n'))),
                          std::string::npos)
                    << k.out;
            }
            const std::string record_before = record_text();
            const std::size_t calls_before = host_.tool_calls().size();
            fs::remove(host_.workdir() / "dediv_ZED.log");

            const simhost::RunResult r = host_.run(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(log().find(refused + c.event), std::string::npos) << log();
            EXPECT_EQ(log().find("Bundle signature verified"), std::string::npos) << log();
            EXPECT_NE(r.err.find("qelvex: bundle refused ("), std::string::npos) << r.err;
            EXPECT_EQ(host_.tool_calls().size(), calls_before);
            EXPECT_FALSE(host_.exists("report.xml"));
            EXPECT_EQ(record_text(), record_before);
        }
    }
}

TEST_F(BundleFreshness, TheFirstWriteRecordsTheBundleAndTheSameOrANewerOneIsAccepted) {
    const std::string words = simhost::bundle_words(41);
    sign("ZED 2026.12 " + words);
    // A listing and a discovery accept the bundle but record nothing.
    simhost::RunResult r = host_.run({"-c"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = host_.run({"-d", "report.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(log().find("First bundle accepted"), std::string::npos) << log();
    // Each flashing mode records it right before its first write.
    struct Flashing {
        std::vector<std::string> args;
        std::optional<std::string> answers;
    };
    for (const Flashing& f : std::vector<Flashing>{{{"-u", "report.xml"}, std::nullopt}, {{}, std::string("y\n")}}) {
        SCOPED_TRACE(f.args.empty() ? "interactive" : f.args[0]);
        fs::remove(record());
        r = host_.run(f.args, f.answers);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(recorded_serial(), 41u);
        EXPECT_LT(log().find("First bundle accepted on this host"), log().find("Upgrade SUCCESS")) << log();
    }
    fs::remove(record());

    r = host_.run({"-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(log().find(event(kInfo, "First bundle accepted on this host: key " + publisher_.key_id() +
                                          ", serial 41, expires " + words.substr(words.find("expires=") + 8) +
                                          "; recorded in " + kRecord + "\n")),
              std::string::npos)
        << log();
    // Recorded before the first write.
    EXPECT_LT(log().find("First bundle accepted"), log().find("Upgrade SUCCESS")) << log();
    EXPECT_EQ(recorded_serial(), 41u);
    struct stat st {};
    ASSERT_EQ(lstat(record().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The same bundle again, in a flashing run: accepted, no first-bundle event.
    const int firsts = count_of(log(), "First bundle accepted");
    r = host_.run({"-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(log(), "First bundle accepted"), firsts);
    EXPECT_EQ(recorded_serial(), 41u);

    // A newer serial, with minisign's own words, tabs and unknown keys around.
    sign("timestamp:1765584000\tfile:SHA256SUMS\thashed note=x serial=42 issued=" + simhost::utc_from_now(60) +
         " expires=" + simhost::kFarExpiry);
    r = host_.run({"-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recorded_serial(), 42u);
    const Json rec = Json::parse(record_text());
    EXPECT_EQ(rec.at("last").at("serial"), 42);
    EXPECT_EQ(rec.at("last").at("expires"), simhost::kFarExpiry);
}

// Only a run that writes raises the record: a listing, a discovery, a
// flashing run that writes nothing and the checker, of the live bundle or a
// newer one, leave it byte for byte, and the live bundle stays flashable.
TEST_F(BundleFreshness, LookingAtABundleLeavesTheRecordAsItWas) {
    sign(simhost::bundle_words(5));
    const std::string live_sums = host_.read_file("nic_fw/SHA256SUMS");
    ASSERT_EQ(host_.run({"-y"}).status, 0);
    const std::string live_sig = host_.read_file(kSig);
    const std::string before = record_text();
    ASSERT_FALSE(before.empty());
    struct Look {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> answers;
        bool checker = false;
    };
    const std::vector<Look> looks = {
        {"listing", {"-c"}, std::nullopt},
        {"discovery", {"-d", "report.xml"}, std::nullopt},
        {"interactive run answered no", {}, std::string("n\n")},
        {"checker", {}, std::nullopt, true},
    };
    for (const uint64_t serial : {5, 6}) {
        for (const Look& look : looks) {
            SCOPED_TRACE(std::string(look.what) + ", serial " + std::to_string(serial));
            if (serial == 6) sign(simhost::bundle_words(6));
            const std::size_t flashes_before = host_.flash_calls().size();
            const simhost::RunResult r = look.checker ? check() : host_.run(look.args, look.answers);
            EXPECT_LE(r.status, 1) << r.out << r.err;
            EXPECT_EQ(host_.flash_calls().size(), flashes_before);
            EXPECT_EQ(record_text(), before);
            // The live bundle, back in place, is still flashed.
            host_.write_file("nic_fw/SHA256SUMS", live_sums);
            host_.write_file(kSig, live_sig);
        }
    }
    const simhost::RunResult r = host_.run({"-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(host_.flash_calls().size(), 4u);
}

// Serials are the host's: a bundle of any trusted key is judged against the
// highest serial the host accepted from any key.
TEST_F(BundleFreshness, SerialsBelongToTheHostAcrossAKeyRotation) {
    simhost::Publisher next(host_.root() / "next", "next");
    fs::copy_file(next.public_key(), host_.config_dir() / "trusted-keys.d/next.pub");
    auto sign_with = [&](const simhost::Publisher& key, uint64_t serial) {
        simhost::Publisher::write_sums(host_.workdir() / "nic_fw", kListed);
        key.sign(host_.workdir() / "nic_fw", simhost::bundle_words(serial));
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;  // leaves the refused bundle in place
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the old key's last bundle after the new key's",
         [&] {
             sign_with(publisher_, 5);
             const std::string old_sums = host_.read_file("nic_fw/SHA256SUMS");
             const std::string old_sig = host_.read_file(kSig);
             ASSERT_EQ(host_.run({"-y"}).status, 0);
             sign_with(next, 6);
             ASSERT_EQ(host_.run({"-y"}).status, 0);
             host_.write_file("nic_fw/SHA256SUMS", old_sums);
             host_.write_file(kSig, old_sig);
         },
         "serial 5 is older than serial 6 already accepted on this host from key " + next.key_id()},
        {"a new key restarting at serial 1",
         [&] {
             sign_with(publisher_, 50);
             ASSERT_EQ(host_.run({"-y"}).status, 0);
             sign_with(next, 1);
         },
         "serial 1 is older than serial 50 already accepted on this host from key " + publisher_.key_id()},
        {"a record of an earlier release, keys apart",
         [&] {
             // As an earlier release wrote it: the new key restarted at 1 and
             // the old key's serial 7 was accepted after it.
             std::ofstream(record()) << "{\"v\":1,\"keys\":{\"" + next.key_id() +
                                            "\":{\"serial\":2,\"sha256sums\":\"" + std::string(64, 'a') +
                                            "\",\"expires\":\"2099-12-31T00:00:00Z\"},\"" + publisher_.key_id() +
                                            "\":{\"serial\":7,\"sha256sums\":\"" + std::string(64, 'b') +
                                            "\",\"expires\":\"2099-12-31T00:00:00Z\"}},\"last\":{\"key\":\"" +
                                            publisher_.key_id() +
                                            "\",\"serial\":7,\"expires\":\"2099-12-31T00:00:00Z\",\"accepted\":"
                                            "\"2026-12-01T00:00:00Z\"}}\n";
             fs::permissions(record(), fs::perms(0600));
             sign_with(next, 3);
         },
         "serial 3 is older than serial 7 already accepted on this host from key " + publisher_.key_id()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(record());
        c.prepare();
        const std::string before = record_text();
        for (const std::vector<std::string>& args : kModes) {
            SCOPED_TRACE(args[0]);
            const std::size_t flashes_before = host_.flash_calls().size();
            const simhost::RunResult r = host_.run(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(log().find(event(kError, "Bundle refused (bundle-rollback): " + kSig + ": " + c.reason + "\n")),
                      std::string::npos)
                << log();
            EXPECT_EQ(host_.flash_calls().size(), flashes_before);
            EXPECT_EQ(record_text(), before);
        }
        const simhost::RunResult k = check();
        EXPECT_EQ(k.status, 2);
        EXPECT_NE(k.out.find(kSig + ": error: bundle-rollback: " + c.reason), std::string::npos) << k.out;
    }
    // The new key continues the serials: above the host's, it is accepted
    // and recorded beside the old key's entry.
    sign_with(next, 8);
    const simhost::RunResult r = host_.run({"-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json rec = Json::parse(record_text());
    EXPECT_EQ(rec.at("keys").at(publisher_.key_id()).at("serial"), 7);
    EXPECT_EQ(rec.at("keys").at(next.key_id()).at("serial"), 8);
}

TEST_F(BundleFreshness, StatusShowsTheBundleAcceptedLast) {
    auto status = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "qelvex-status");
        return host_.run_program(QELVEX_STATUS_BIN, args);
    };
    simhost::RunResult s = status({"--json"});
    EXPECT_EQ(Json::parse(s.out).at("bundle"), nullptr) << s.out;
    EXPECT_EQ(status({}).out.find("Bundle:"), std::string::npos);

    sign(std::string("serial=12 expires=") + simhost::kFarExpiry);
    ASSERT_EQ(host_.run({"-s"}).status, 0);
    s = status({});
    EXPECT_NE(s.out.find("Bundle:      key " + publisher_.key_id() + ", serial 12, expires " + simhost::kFarExpiry +
                         " (accepted "),
              std::string::npos)
        << s.out;
    const Json bundle = Json::parse(status({"--json"}).out).at("bundle");
    EXPECT_EQ(bundle.at("key_id"), publisher_.key_id());
    EXPECT_EQ(bundle.at("serial"), 12);
    EXPECT_EQ(bundle.at("expires"), simhost::kFarExpiry);
    const fs::path prom = host_.root() / "qelvex.prom";
    ASSERT_EQ(status({"--prometheus", prom.string()}).status, 1);  // the flashed firmware waits for a reboot
    std::ifstream in(prom);
    const std::string metrics(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(metrics.find("\nqelvex_bundle_serial{key_id=\"" + publisher_.key_id() + "\"} 12\n"), std::string::npos)
        << metrics;
    // 2099-12-31T00:00:00Z
    EXPECT_NE(metrics.find("\nqelvex_bundle_expiry_timestamp_seconds{key_id=\"" + publisher_.key_id() +
                           "\"} 4102358400\n"),
              std::string::npos)
        << metrics;
}

TEST_F(BundleFreshness, AnUnusableRecordRefusesEveryBundleUntilItIsRemoved) {
    sign(simhost::bundle_words(3));
    const std::string hint = "; remove it as root (rm " + kRecord + ") and the next good bundle is accepted as the first\n";
    struct Damage {
        const char* what;
        std::function<void()> apply;
        std::string reason;
    };
    const std::vector<Damage> cases = {
        {"garbage", [&] { std::ofstream(record()) << "garbage\n"; }, "is not a JSON object"},
        {"cut short", [&] { std::ofstream(record()) << "{\"v\":1,\"keys\":{"; }, "is not a JSON object"},
        {"other version", [&] { std::ofstream(record()) << "{\"v\":2,\"keys\":{}}\n"; },
         "is not a record of version 1"},
        {"damaged entry",
         [&] { std::ofstream(record()) << "{\"v\":1,\"keys\":{\"" + publisher_.key_id() + "\":{\"serial\":\"9\"}}}\n"; },
         "has a damaged entry for key \"" + publisher_.key_id() + "\""},
        {"symbolic link", [&] { fs::create_symlink("/dev/null", record()); }, "is a symbolic link"},
        {"directory", [&] { fs::create_directory(record()); }, "is not a regular file"},
        {"open to others",
         [&] {
             std::ofstream(record()) << "{\"v\":1,\"keys\":{}}\n";
             fs::permissions(record(), fs::perms::others_write, fs::perm_options::add);
         },
         "is not owned by root and closed to others"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(record());
        c.apply();
        for (const std::vector<std::string>& args : kModes) {
            SCOPED_TRACE(args[0]);
            const std::size_t calls_before = host_.tool_calls().size();
            const simhost::RunResult r = host_.run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(log().find(event(kError, "Bundle refused (record-unusable): " + kRecord + ": " + c.reason + hint)),
                      std::string::npos)
                << log();
            EXPECT_EQ(host_.tool_calls().size(), calls_before);
            EXPECT_FALSE(host_.exists("report.xml"));
        }
        const simhost::RunResult k = check();
        EXPECT_EQ(k.status, 2);
        EXPECT_NE(k.out.find(kRecord + ": error: record-unusable: " + c.reason + ": qelvex refuses every signed bundle"),
                  std::string::npos)
            << k.out;
    }
    // Removed, as the event says: the next bundle is the first again.
    fs::remove_all(record());
    EXPECT_EQ(host_.run({"-y"}).status, 0);
    EXPECT_EQ(recorded_serial(), 3u);
}

// A file system mounted over the host's /var/lib/qelvex for one case.
struct StateMount {
    fs::path dir;
    StateMount(const fs::path& where, std::size_t bytes) : dir(where) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("qelvex-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            ADD_FAILURE() << "cannot mount a tmpfs at " << dir << ": " << std::strerror(errno);
            dir.clear();
        }
    }
    void read_only() const {
        if (!dir.empty() && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            ADD_FAILURE() << "cannot make " << dir << " read-only: " << std::strerror(errno);
    }
    ~StateMount() {
        if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

// The host states in which a flashing run could not raise the record:
// qelvex refuses the bundle in every mode, and qelvex-check says so, with
// the same reason and the system's cause.
TEST_F(BundleFreshness, CheckAndRunAgreeOnARecordThatCannotBeRaised) {
    sign(simhost::bundle_words(3));
    struct State {
        const char* what;
        std::function<std::unique_ptr<StateMount>(BundleFreshness&)> apply;
        std::string reason;
    };
    const std::vector<State> states = {
        {"directory open to its group",
         [](BundleFreshness& t) {
             fs::permissions(t.host_.state_dir(), fs::perms(0770));
             return std::unique_ptr<StateMount>();
         },
         "its directory is not owned by root and closed to others"},
        {"read-only file system",
         [](BundleFreshness& t) {
             auto m = std::make_unique<StateMount>(t.host_.state_dir(), 1 << 20);
             m->read_only();
             return m;
         },
         "its lock accepted-bundles.lock cannot be opened for writing (Read-only file system)"},
        {"lock path a directory",
         [](BundleFreshness& t) {
             fs::create_directory(t.host_.state_dir() / "accepted-bundles.lock");
             return std::unique_ptr<StateMount>();
         },
         "its lock accepted-bundles.lock is a directory, not a file"},
        {"full file system",
         [](BundleFreshness& t) {
             auto m = std::make_unique<StateMount>(t.host_.state_dir(), 64 * 1024);
             std::ofstream fill(t.host_.state_dir() / "fill");
             const std::string block(4096, 'x');
             for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
             return m;
         },
         "its file system has no room for a new record beside the old one (No space left on device)"},
    };
    for (const State& c : states) {
        SCOPED_TRACE(c.what);
        fs::remove_all(host_.state_dir());
        fs::create_directories(host_.state_dir());
        fs::permissions(host_.state_dir(), fs::perms(0700));
        const std::unique_ptr<StateMount> mount = c.apply(*this);
        for (const std::vector<std::string>& args : kModes) {
            SCOPED_TRACE(args[0]);
            const std::size_t calls_before = host_.tool_calls().size();
            const simhost::RunResult r = host_.run(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(log().find(event(kError, "Bundle refused (record-unusable): " + kRecord + ": " + c.reason + "\n")),
                      std::string::npos)
                << log();
            EXPECT_EQ(host_.tool_calls().size(), calls_before);
        }
        const simhost::RunResult k = check();
        EXPECT_EQ(k.status, 2) << k.out;
        EXPECT_NE(k.out.find(kRecord + ": error: record-unusable: " + c.reason + ": qelvex refuses every signed bundle\n"),
                  std::string::npos)
            << k.out;
    }
}

TEST_F(BundleFreshness, CheckShowsTheMetadataWarnsBeforeExpiryAndJudgesAGivenRecord) {
    const std::string words = simhost::bundle_words(9, 3 * 86400 + 600, -60);
    sign(words);
    const std::string expires = words.substr(words.find("expires=") + 8, 20);
    const std::string issued = words.substr(words.find("issued=") + 7, 20);
    simhost::RunResult k = check();
    EXPECT_EQ(k.status, 1) << k.out;
    EXPECT_NE(k.out.find(kSig + ": info: bundle-metadata: serial 9, issued " + issued + ", expires " + expires + "\n"),
              std::string::npos)
        << k.out;
    EXPECT_NE(k.out.find(kSig + ": warning: bundle-expires-soon: serial 9 expires at " + expires + ", in 3 days and 0 hours"),
              std::string::npos)
        << k.out;
    k = check({"--json"});
    const Json doc = Json::parse(k.out);
    bool seen = false;
    for (const Json& f : doc.at("findings")) {
        if (f.at("code") != "bundle-metadata") continue;
        seen = true;
        EXPECT_EQ(f.at("serial"), 9);
        EXPECT_EQ(f.at("issued"), issued);
        EXPECT_EQ(f.at("expires"), expires);
    }
    EXPECT_TRUE(seen) << k.out;
    // qelvex still uses it: it has not expired.
    EXPECT_EQ(host_.run({"-y"}).status, 0);

    // --state judges against another record: a copy taken before a newer
    // bundle was accepted still accepts serial 9, the host's record not.
    fs::copy_file(record(), host_.root() / "older.json");
    sign(simhost::bundle_words(10));
    ASSERT_EQ(host_.run({"-y"}).status, 0);
    sign(words);
    EXPECT_EQ(check({"--state", (host_.root() / "older.json").string()}).status, 1);
    k = check();
    EXPECT_EQ(k.status, 2);
    EXPECT_NE(k.out.find("error: bundle-rollback: serial 9 is older than serial 10"), std::string::npos) << k.out;
    k = check({"--state", (host_.root() / "none.json").string()});
    EXPECT_EQ(k.status, 2);
    EXPECT_NE(k.out.find("none.json: error: record-unusable: does not exist"), std::string::npos) << k.out;
}

// The publisher's command: every file listed, the next serial signed, and
// what it refuses leaves the old list and signature as they were.
TEST_F(BundleFreshness, PublishSignsTheNextSerial) {
    auto run_publish = [&](std::vector<std::string> args) { return publish(publisher_, args); };
    simhost::RunResult p = run_publish({});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("give --serial N"), std::string::npos) << p.err;

    p = run_publish({"--serial", "5", "--expires", "30d", "--comment", "ZED 2026.12"});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string list = host_.read_file("nic_fw/SHA256SUMS");
    for (const std::string& name : kListed) EXPECT_NE(list.find("  " + name + "\n"), std::string::npos) << list;
    EXPECT_NE(p.out.find("nic_fw/SHA256SUMS.minisig: serial 5, issued "), std::string::npos) << p.out;
    EXPECT_NE(host_.read_file(kSig).find("\ntrusted comment: ZED 2026.12 serial=5 issued="), std::string::npos);
    EXPECT_EQ(host_.run({"-y"}).status, 0);
    EXPECT_EQ(recorded_serial(), 5u);

    p = run_publish({"--expires", "2098-01-01T00:00:00Z"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(host_.read_file(kSig).find(" expires=2098-01-01T00:00:00Z\n"), std::string::npos);
    EXPECT_EQ(host_.run({"-y"}).status, 0);
    EXPECT_EQ(recorded_serial(), 6u);

    const std::string sig = host_.read_file(kSig);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--expires", "2027-02-30T00:00:00Z"}, {"--expires", "0d"}, {"--serial", "9223372036854775808"},
             {"--comment", "serial=9"}}) {
        SCOPED_TRACE(bad[0] + " " + bad[1]);
        EXPECT_EQ(run_publish(bad).status, 2);
        EXPECT_EQ(host_.read_file(kSig), sig);
    }
    fs::create_symlink("zaz_1_4_0.bin", host_.workdir() / "nic_fw/link.bin");
    p = run_publish({});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("nic_fw/link.bin is not a regular file"), std::string::npos) << p.err;
    EXPECT_EQ(host_.read_file(kSig), sig);
}

// The publisher follows only a signature it can verify: with the public key
// of the key it signs with, or of the previous key in a rotation.
TEST_F(BundleFreshness, PublishFollowsOnlyASignatureItVerifies) {
    simhost::Publisher forger(host_.root() / "forger", "forger");
    simhost::Publisher next(host_.root() / "next", "next");
    ASSERT_EQ(publish(publisher_, {"--serial", "7"}).status, 0);
    const std::string good_sig = host_.read_file(kSig);
    struct Forged {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Forged> cases = {
        {"signed by another key",
         [&] {
             simhost::Publisher::write_sums(host_.workdir() / "nic_fw", kListed);
             forger.sign(host_.workdir() / "nic_fw", simhost::bundle_words(3));
         }},
        {"trusted comment changed",
         [&] {
             std::string sig = good_sig;
             const std::size_t at = sig.find("serial=7");
             sig.replace(at, 8, "serial=9223372036854775806");
             host_.write_file(kSig, sig);
         }},
    };
    for (const Forged& c : cases) {
        SCOPED_TRACE(c.what);
        c.apply();
        const std::string sums = host_.read_file("nic_fw/SHA256SUMS");
        const std::string sig = host_.read_file(kSig);
        simhost::RunResult p = publish(publisher_, {});
        EXPECT_EQ(p.status, 2);
        EXPECT_NE(p.err.find("SHA256SUMS.minisig does not verify with the public key of "), std::string::npos) << p.err;
        EXPECT_EQ(host_.read_file(kSig), sig);
        EXPECT_EQ(host_.read_file("nic_fw/SHA256SUMS"), sums);
        // Given, the serial is taken.
        p = publish(publisher_, {"--serial", "8"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_NE(host_.read_file(kSig).find(" serial=8 "), std::string::npos);
        host_.write_file(kSig, good_sig);
    }
    // A rotation: the new key continues from the old key's last signature.
    ASSERT_EQ(publish(publisher_, {"--serial", "8"}).status, 0);
    simhost::RunResult p = publish(next, {});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("--previous-key OLD.pub"), std::string::npos) << p.err;
    p = publish(next, {"--previous-key", publisher_.public_key().string()});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("nic_fw/SHA256SUMS.minisig: serial 9, issued "), std::string::npos) << p.out;
    p = publish(next, {"--serial", "9"});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("--serial 9 is not above serial 9 of "), std::string::npos) << p.err;
    p = publish(next, {"--version"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out.rfind("qelvex-publish ", 0), 0u) << p.out;
}

// What the publisher refuses to sign, because qelvex would refuse it, and
// qelvex and qelvex-check agree on the tool view's limit.
TEST_F(BundleFreshness, PublishRefusesABundleQelvexCannotUse) {
    ASSERT_EQ(publish(publisher_, {"--serial", "4"}).status, 0);
    const std::string sig = host_.read_file(kSig);
    const fs::path bundle = host_.workdir() / "nic_fw";
    struct Case {
        const char* what;
        std::function<void()> apply, undo;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no tool", [&] { fs::rename(bundle / "zer1_azevi", host_.root() / "tool"); },
         [&] { fs::rename(host_.root() / "tool", bundle / "zer1_azevi"); },
         "nic_fw/zer1_azevi: error: file-unusable: does not exist"},
        {"no catalog", [&] { fs::rename(bundle / "NICFWData.xml", host_.root() / "catalog"); },
         [&] { fs::rename(host_.root() / "catalog", bundle / "NICFWData.xml"); },
         "nic_fw/NICFWData.xml: error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.apply();
        const simhost::RunResult p = publish(publisher_, {});
        EXPECT_EQ(p.status, 2);
        EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
        EXPECT_EQ(host_.read_file(kSig), sig);
        c.undo();
    }

    // Files the tool gets beside it beyond the view's 512 MiB: three sparse
    // files of 180 MiB.
    const std::vector<std::string> extras = {"extra1.bin", "extra2.bin", "extra3.bin"};
    for (const std::string& extra : extras) {
        std::ofstream(bundle / extra).close();
        fs::resize_file(bundle / extra, 180u << 20);
    }
    simhost::RunResult p = publish(publisher_, {});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("does not fit the tool's view: the files it needs exceed 536870912 bytes"), std::string::npos)
        << p.err;
    EXPECT_EQ(host_.read_file(kSig), sig);
    // Signed anyway, by hand (the three equal files hashed once): the
    // checker and qelvex refuse it.
    simhost::Publisher::write_sums(bundle, kListed);
    const simhost::RunResult digest = host_.run_program("/usr/bin/sha256sum", {"sha256sum", "nic_fw/extra1.bin"});
    ASSERT_EQ(digest.status, 0);
    {
        std::ofstream sums(bundle / "SHA256SUMS", std::ios::app);
        for (const std::string& extra : extras) sums << digest.out.substr(0, 64) << "  " << extra << "\n";
    }
    publisher_.sign(bundle, simhost::bundle_words(5));
    const simhost::RunResult k = check();
    EXPECT_EQ(k.status, 2);
    EXPECT_NE(k.out.find("nic_fw: error: file-unusable: the bundle does not fit the tool's view: the files it needs "
                         "exceed 536870912 bytes"),
              std::string::npos)
        << k.out;
    // The same reason, in every mode, before anything is probed.
    const std::string reason = "nic_fw: the bundle does not fit the tool's view: the files it needs exceed 536870912 "
                               "bytes: the 4 files other than the catalog and its images, which the tool gets at "
                               "each start, take ";
    EXPECT_NE(k.out.find(reason.substr(0, 8) + "error: file-unusable: " + reason.substr(8)), std::string::npos)
        << k.out;
    for (const std::vector<std::string>& args : kModes) {
        SCOPED_TRACE(args[0]);
        const std::size_t calls_before = host_.tool_calls().size();
        const simhost::RunResult r = host_.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(log().find(kError + " [T] Bundle refused (file-unusable): " + reason), std::string::npos) << log();
        EXPECT_EQ(host_.tool_calls().size(), calls_before);
    }
}

// A listing run of an older bundle started beside a flashing run of a newer
// one, round after round: whatever their order, the record ends at the
// newer serial.
TEST_F(BundleFreshness, AListingBesideAFlashingRunNeverLowersTheRecord) {
    const fs::path other = host_.root() / "work2";
    for (uint64_t round = 1; round <= 8; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(other);
        fs::create_directories(other / "nic_fw");
        fs::copy(host_.workdir() / "nic_fw", other / "nic_fw", fs::copy_options::recursive);
        simhost::Publisher::write_sums(other / "nic_fw", kListed);
        publisher_.sign(other / "nic_fw", simhost::bundle_words(2 * round));
        sign(simhost::bundle_words(2 * round + 1));
        const simhost::RunResult r = host_.run_program(
            "/bin/sh", {"sh", "-c",
                        "\"$1\" -s >/dev/null 2>&1 & a=$!; (cd ../work2 && exec \"$1\" -c >/dev/null 2>&1) & b=$!; "
                        "wait $a; echo s=$?; wait $b; echo c=$?",
                        "sh", QELVEX_BIN});
        EXPECT_NE(r.out.find("s=0\n"), std::string::npos) << r.out;
        EXPECT_EQ(recorded_serial(), 2 * round + 1);
    }
}

}  // namespace
