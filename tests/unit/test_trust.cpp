// The bundle trust library: the checksum list parser, minisign keys and
// signatures made by the real minisign (both forms), the trusted keys of a
// directory, and the proof of bundle files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "publisher.h"
#include "test_util.h"
#include "trust/accepted_bundles.h"
#include "trust/bundle_metadata.h"
#include "trust/view_fit.h"
#include "trust/file_hash.h"
#include "trust/minisign.h"
#include "trust/tool_view.h"
#include "trust/sha256sums.h"
#include "trust/trusted_keys.h"
#include "trust/verified_bundle.h"

namespace fs = std::filesystem;

namespace {

// kHashA and kHashB are two different well-formed lower-case SHA-256 hex digests, so entries using
// them can be told apart.
const std::string kHashA = std::string(64, 'a');
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Missing parent directories are made first, so nested names like sub/fw.bin can be written. The
// temporary stream closes at the end of the statement, so the file is complete when write returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string contents(const fs::path& p) { return testutil::slurp(p); }

// Both separators sha256sum writes are accepted: two spaces, and space plus '*'. Names are stored
// normalised, so "./x//y.rom" becomes "x/y.rom". Line numbers count from 1, and a last line
// without a newline still counts.
TEST(Manifest, AcceptsWhatSha256sumWrites) {
    trust::Manifest m;
    trust::ManifestError e;
    ASSERT_TRUE(trust::parse_manifest(kHashA + "  NICFWData.xml\n" + kHashB + " *sub/fw.bin\n" + kHashA +
                                          "  ./x//y.rom",  // last line without newline
                                      m, e))
        << e.reason;
    ASSERT_EQ(m.entries.size(), 3u);
    EXPECT_EQ(m.entries[1].name, "sub/fw.bin");
    EXPECT_EQ(trust::sha256_hex(m.entries[1].digest), kHashB);
    EXPECT_EQ(m.entries[2].name, "x/y.rom");
    EXPECT_EQ(m.entries[2].line, 3);
    // Lookups take the name in any of its spellings beneath the bundle.
    EXPECT_NE(m.find("./sub//fw.bin"), nullptr);
    EXPECT_EQ(m.find("fw.bin"), nullptr);
    EXPECT_EQ(m.find("../sub/fw.bin"), nullptr);
    // Empty text is an empty list, not an error. The three entries from the previous parse are
    // gone, so each parse clears the manifest.
    ASSERT_TRUE(trust::parse_manifest("", m, e));
    EXPECT_TRUE(m.entries.empty());
}

TEST(Manifest, RefusesMalformedListsWithTheirLine) {
    struct Case {
        std::string text;
        long line;
        const char* reason_part;
    };
    const std::string ok = kHashA + "  a.bin\n";
    const Case cases[] = {
        {ok + "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef  b.bin\n", 2, "lower-case"},
        {ok + kHashA.substr(1) + "  b.bin\n", 2, "hexadecimal"},
        {ok + kHashA + " b.bin\n", 2, "two spaces"},
        {ok + kHashA + "  \n", 2, "hexadecimal"},  // no name at all
        {ok + kHashA + "  /etc/passwd\n", 2, "beneath"},
        {ok + kHashA + "  sub/../../x\n", 2, "beneath"},
        {ok + kHashA + "  a\tb\n", 2, "control"},
        {ok + kHashA + "  a.bin\r\n", 2, "control"},
        {ok + "\n" + ok, 2, "empty line"},
        {"\\" + kHashA + "  a\\nb\n", 1, "escaped"},
        {ok + kHashB + "  ./a.bin\n", 2, "listed twice (first at line 1)"},
        {ok + kHashA + "  " + std::string(trust::kMaxManifestLineLength, 'n') + "\n", 2, "longer than"},
        {ok + kHashA + "  a" + std::string(1, '\0') + "b\n", 2, "NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        trust::Manifest m;
        trust::ManifestError e;
        // Each case gets a fresh manifest and error, and the reason is matched only by a fragment.
        EXPECT_FALSE(trust::parse_manifest(c.text, m, e));
        EXPECT_EQ(e.line, c.line);
        EXPECT_NE(e.reason.find(c.reason_part), std::string::npos) << e.reason;
        EXPECT_TRUE(m.entries.empty());
    }
}

TEST(Manifest, StopsAtItsLimits) {
    trust::Manifest m;
    trust::ManifestError e;
    std::string lines;
    for (std::size_t i = 0; i <= trust::kMaxManifestLines; ++i) lines += kHashA + "  f" + std::to_string(i) + "\n";
    EXPECT_FALSE(trust::parse_manifest(lines, m, e));
    EXPECT_EQ(e.line, static_cast<long>(trust::kMaxManifestLines) + 1);
    EXPECT_FALSE(trust::parse_manifest(std::string(trust::kMaxManifestBytes + 1, 'a'), m, e));
    EXPECT_EQ(e.line, 0);
}

// A bundle signed by a key made with minisign, in a private directory.
class SignedBundle : public ::testing::Test {
protected:
    // Members are built in declaration order, so tmp_ is ready before publisher_ takes its path
    // from it. SHA256SUMS is written before signing because the signature covers the list. The
    // publisher's public key is the only key put in keys_dir.
    SignedBundle() : tmp_("qelvex-trust."), publisher_(tmp_.path() / "publisher") {
        write(bundle() / "NICFWData.xml", "<catalog/>\n");
        write(bundle() / "fw.rom", "rom image");
        write(bundle() / "sub/fw.bin", "bin image");
        simhost::Publisher::write_sums(bundle(), {"NICFWData.xml", "fw.rom", "sub/fw.bin"});
        publisher_.sign(bundle(), "bundle 2026.12");
        fs::create_directories(keys_dir());
        fs::copy_file(publisher_.public_key(), keys_dir() / "publisher.pub");
    }

    fs::path bundle() const { return tmp_.path() / "nic_fw"; }
    fs::path keys_dir() const { return tmp_.path() / "keys"; }

    // The trusted keys are reloaded from keys_dir on every call, so a test that adds or removes
    // key files sees the change. The result is nullopt when the bundle opened.
    std::optional<trust::TrustFailure> open(trust::VerifiedBundle& b) const {
        return trust::VerifiedBundle::open(bundle().string(), trust::load_trusted_keys(keys_dir()).keys, b);
    }

    testutil::TempDir tmp_;
    simhost::Publisher publisher_;
};

// The same bundle is re-signed in each form. The opened bundle must report which form it has, the
// signed comment, the publisher's key id and the listed files.
TEST_F(SignedBundle, GoodSignatureInBothForms) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        publisher_.sign(bundle(), "bundle 2026.12", legacy);
        trust::VerifiedBundle b;
        const auto failure = open(b);
        ASSERT_FALSE(failure) << failure->text();
        EXPECT_EQ(b.legacy_signature(), legacy);
        EXPECT_EQ(b.trusted_comment(), "bundle 2026.12");
        EXPECT_EQ(trust::key_id_text(b.key_id()), publisher_.key_id());
        EXPECT_NE(b.listed("sub/fw.bin"), nullptr);
    }
}

// Each case first restores the good signature and list saved above, so changes never pile up.
// stranger's key is never copied into keys_dir.
TEST_F(SignedBundle, RefusesEveryBrokenSignature) {
    const std::string sig = contents(bundle() / "SHA256SUMS.minisig");
    const std::string sums = contents(bundle() / "SHA256SUMS");
    simhost::Publisher stranger(tmp_.path() / "stranger");
    struct Case {
        const char* what;
        std::function<void()> change;
        trust::TrustFault fault;
    };
    const Case cases[] = {
        {"no signature", [&] { fs::remove(bundle() / "SHA256SUMS.minisig"); }, trust::TrustFault::signature_missing},
        {"truncated signature", [&] { write(bundle() / "SHA256SUMS.minisig", sig.substr(0, sig.size() / 2)); },
         trust::TrustFault::signature_bad},
        {"changed trusted comment",
         [&] {
             std::string s = sig;
             // Replacing the text with one of the same 14 characters keeps the file well formed,
             // so only the signature check can notice.
             s.replace(s.find("bundle 2026.12"), 14, "bundle 2026.13");
             write(bundle() / "SHA256SUMS.minisig", s);
         },
         trust::TrustFault::signature_bad},
        {"changed list", [&] { write(bundle() / "SHA256SUMS", sums + kHashA + "  evil.bin\n"); },
         trust::TrustFault::signature_bad},
        {"no list", [&] { fs::remove(bundle() / "SHA256SUMS"); }, trust::TrustFault::manifest_malformed},
        {"key not trusted", [&] { stranger.sign(bundle()); }, trust::TrustFault::signature_unknown_key},
        {"malformed list signed", [&] {
             // The signature over this list is valid, so the refusal comes from parsing the list
             // with its trailing empty line.
             write(bundle() / "SHA256SUMS", sums + "\n");
             publisher_.sign(bundle());
         },
         trust::TrustFault::manifest_malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(bundle() / "SHA256SUMS.minisig", sig);
        write(bundle() / "SHA256SUMS", sums);
        c.change();
        trust::VerifiedBundle b;
        const auto failure = open(b);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->fault, c.fault) << failure->text();
    }
}

// After a successful open, use of a file is refused if its bytes no longer match the list, if it
// is not listed, or if it is named through "..", even when that reaches a listed file. prove,
// ToolView::make and read_proven must each give the same fault and name the file.
TEST_F(SignedBundle, ProvesFilesBeforeUse) {
    trust::VerifiedBundle b;
    ASSERT_FALSE(open(b));

    std::string bytes;
    ASSERT_FALSE(b.read_proven("NICFWData.xml", 1024, bytes));
    EXPECT_EQ(bytes, "<catalog/>\n");

    trust::ToolView view;
    write(bundle() / "fw.rom", "evil image");
    write(bundle() / "extra.bin", "not listed");
    fs::create_symlink("/etc/hostname", bundle() / "out.bin");
    struct Case {
        const char* name;
        trust::TrustFault fault;
    };
    for (const Case& c : {Case{"fw.rom", trust::TrustFault::hash_mismatch},
                          Case{"extra.bin", trust::TrustFault::file_unlisted},
                          Case{"../nic_fw/fw.rom", trust::TrustFault::file_unlisted}}) {
        SCOPED_TRACE(c.name);
        for (int way = 0; way < 3; ++way) {
            std::optional<trust::TrustFailure> f = way == 0   ? b.prove(c.name)
                                                   : way == 1 ? trust::ToolView::make(b, "nic_fw", {c.name}, "", view)
                                                              : b.read_proven(c.name, 1024, bytes);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->fault, c.fault) << f->text();
            EXPECT_NE(f->text().find(c.name), std::string::npos) << f->text();
        }
    }
    // The last call in the loop was a failing read_proven, so its output string is left empty
    // rather than keeping the earlier catalog bytes.
    EXPECT_TRUE(bytes.empty());
    // A listed name that leads out of the bundle is never opened.
    write(bundle() / "SHA256SUMS", contents(bundle() / "SHA256SUMS") + kHashA + "  out.bin\n");
    publisher_.sign(bundle());
    ASSERT_FALSE(open(b));
    const auto f = b.prove("out.bin");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fault, trust::TrustFault::file_unusable);
    EXPECT_EQ(f->reason, "lies outside the bundle directory");
}

// A missing directory, or one holding no .pub file, requires nothing. Once any .pub entry exists,
// even a damaged file or a directory, signatures are required. Only readable keys are trusted, and
// each bad entry is listed as a problem.
TEST_F(SignedBundle, TrustedKeysOfADirectory) {
    // No directory: nothing trusted, nothing required.
    trust::TrustedKeys none = trust::load_trusted_keys((tmp_.path() / "absent").string());
    EXPECT_FALSE(none.required);
    EXPECT_TRUE(none.keys.empty() && none.problems.empty());
    fs::create_directories(tmp_.path() / "empty");
    write(tmp_.path() / "empty/README", "keys go here\n");
    EXPECT_FALSE(trust::load_trusted_keys((tmp_.path() / "empty").string()).required);

    // A damaged key trusts nothing but still requires signatures.
    write(keys_dir() / "damaged.pub", "untrusted comment: x\nRWQgarbage\n");
    fs::create_directories(keys_dir() / "dir.pub");
    trust::TrustedKeys keys = trust::load_trusted_keys(keys_dir().string());
    EXPECT_TRUE(keys.required);
    ASSERT_EQ(keys.keys.size(), 1u);
    EXPECT_EQ(keys.key_files[0], (keys_dir() / "publisher.pub").string());
    ASSERT_EQ(keys.problems.size(), 2u);
    EXPECT_EQ(keys.problems[0].path, (keys_dir() / "damaged.pub").string());
    EXPECT_EQ(keys.problems[1].reason, "is not a regular file");

    // With no usable key left but signatures still required, opening fails as
    // signature_unknown_key instead of passing unsigned.
    fs::remove(keys_dir() / "publisher.pub");
    keys = trust::load_trusted_keys(keys_dir().string());
    EXPECT_TRUE(keys.required);
    EXPECT_TRUE(keys.keys.empty());
    trust::VerifiedBundle b;
    const auto f = trust::VerifiedBundle::open(bundle().string(), keys.keys, b);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fault, trust::TrustFault::signature_unknown_key);
}

// Runs `child` in a forked process and returns its exit status.
int in_child(const std::function<int()>& child) {
    // All stdio buffers are flushed before fork so text buffered in the parent is not written
    // twice. The child leaves through _exit, so the parent's exit handlers do not run there. A
    // death by signal is reported as 100 plus the signal, so SIGKILL gives 109, apart from the
    // children's own codes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// What the path holds, read by path.
std::string by_path(const char* path) {
    // The file is opened by name, so the child sees what its view mounts there. A missing file, or
    // one over 1024 bytes, gives "<unreadable>".
    OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    std::string out;
    std::string error;
    if (!fd || !trust::read_small_file(fd.get(), 1024, out, error)) return "<unreadable>";
    return out;
}

// make copies the catalog (11 bytes) and hold_images copies sub/fw.bin (9 bytes), so 20 bytes are
// copied. Later changes to the bundle, or its replacement, must not reach these copies.
TEST_F(SignedBundle, TheToolViewHoldsTheProvenBytesWhateverHappensToTheBundle) {
    trust::VerifiedBundle b;
    ASSERT_FALSE(open(b));
    trust::ToolView view;
    ASSERT_FALSE(trust::ToolView::make(b, "nic_fw", {"NICFWData.xml"}, "", view));
    ASSERT_TRUE(view);
    ASSERT_FALSE(view.hold_images(b, {"./sub/fw.bin"}));
    ASSERT_NE(view.file("sub/fw.bin"), nullptr);
    EXPECT_EQ(view.file("sub/fw.bin")->size, 9u);
    EXPECT_EQ(view.bytes_copied(), 11u + 9u);
    // After the copies were proven, the bundle changes: nothing of it
    // reaches the view, however many starts it serves.
    write(bundle() / "sub/fw.bin", "evil image");
    fs::rename(bundle(), tmp_.path() / "old_bundle");
    write(bundle() / "sub/fw.bin", "evil image");
    // A name already held is not read again, so the count stays at 20 although the bundle now
    // holds other bytes.
    ASSERT_FALSE(view.hold_images(b, {"sub/fw.bin"}));  // held already: not read again
    EXPECT_EQ(view.bytes_copied(), 11u + 9u);

    const fs::path cwd = tmp_.path();
    // Two starts are served from one view. In each child, after enter, the relative paths resolve
    // to the held copies. These are read-only, so a write fails with EROFS and a rename fails. The
    // image that was not held is absent. Each start begins without the tool.log an earlier start
    // wrote, and each return code names the check that failed.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        trust::ViewStart s;
        ASSERT_FALSE(view.open_start(b, "", s));
        const int status = in_child([&] {
            if (chdir(cwd.c_str()) != 0) return 1;
            if (s.enter() != 0) return 2;
            if (by_path("./nic_fw/sub/fw.bin") != "bin image") return 3;
            if (by_path("nic_fw/NICFWData.xml") != "<catalog/>\n") return 4;
            if (by_path("nic_fw/fw.rom") != "<unreadable>") return 5;  // not asked for
            if (::open("nic_fw/sub/fw.bin", O_WRONLY | O_CLOEXEC) >= 0 || errno != EROFS) return 6;
            if (rename("nic_fw/sub", "nic_fw/other") == 0) return 7;
            if (by_path("tool.log") != "<unreadable>") return 11;  // each start has its own scratch
            // The working directory is a scratch space with a path.
            char here[4096];
            if (getcwd(here, sizeof here) == nullptr || cwd != here) return 8;
            const int log = ::open("tool.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (log < 0 || ::write(log, "logged", 6) != 6) return 9;
            if (rename("nic_fw", "gone") == 0) return 10;  // the copies' mount point stays
            return 0;
        });
        EXPECT_EQ(status, 0);
        // What the tool left in its working directory is read after it ended.
        const OwnedFd log(openat(s.dir_fd(), "tool.log", O_RDONLY | O_CLOEXEC));
        std::string text, error;
        EXPECT_TRUE(log && trust::read_small_file(log.get(), 64, text, error));
        EXPECT_EQ(text, "logged");
    }
    // Outside the children nothing of the view is seen.
    EXPECT_FALSE(fs::exists(cwd / "tool.log"));
    EXPECT_EQ(contents(bundle() / "sub/fw.bin"), "evil image");

    // Another adapter's images take the place of the ones held; a copy that
    // fails its proof is not left in the view.
    fs::remove_all(bundle());
    fs::rename(tmp_.path() / "old_bundle", bundle());
    ASSERT_FALSE(open(b));
    ASSERT_FALSE(view.hold_images(b, {"fw.rom"}));
    EXPECT_EQ(view.file("sub/fw.bin"), nullptr);
    write(bundle() / "sub/fw.bin", "evil image");
    const auto f = view.hold_images(b, {"fw.rom", "sub/fw.bin"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fault, trust::TrustFault::hash_mismatch);
    EXPECT_NE(view.file("fw.rom"), nullptr);
    EXPECT_EQ(view.file("sub/fw.bin"), nullptr);
    EXPECT_NE(view.file("NICFWData.xml"), nullptr);
    trust::ViewStart s;
    ASSERT_FALSE(view.open_start(b, "", s));
    // A start made after the failed hold shows fw.rom and nothing for the image that was refused.
    EXPECT_EQ(in_child([&] {
                  if (s.enter() != 0) return 2;
                  if (by_path("nic_fw/fw.rom") != "rom image") return 3;
                  if (by_path("nic_fw/sub/fw.bin") != "<unreadable>") return 4;
                  return 0;
              }),
              0);
    EXPECT_FALSE(view.hold_images(b, {"fw.rom"}));
    // Asking for a set larger than one adapter's images is refused.
    EXPECT_TRUE(view.hold_images(b, {"fw.rom", "NICFWData.xml", "sub/fw.bin"}));  // more than one adapter's
}

// parse_public_key refuses empty text, a comment with no key line, and text one byte over
// kMaxKeyFileBytes. For a key of the wrong algorithm, its error names Ed25519. parse_signature
// refuses a comment with no signature line.
TEST(MinisignParsers, RefuseWhatIsNotAKeyOrSignature) {
    std::string error;
    EXPECT_FALSE(trust::parse_public_key("", error));
    EXPECT_FALSE(trust::parse_public_key("untrusted comment: k\n", error));
    EXPECT_FALSE(trust::parse_public_key(std::string(trust::kMaxKeyFileBytes + 1, 'a'), error));
    // Right length, wrong algorithm ("ED" is for signatures only).
    EXPECT_FALSE(trust::parse_public_key("untrusted comment: k\nRUTMY0j37fwK6a+z0BwULk3pWXZbbhYa3XN0UIQ+SahKPGGlVr+Dyr0L\n",
                                         error));
    EXPECT_NE(error.find("Ed25519"), std::string::npos) << error;
    EXPECT_TRUE(trust::parse_public_key(
        "untrusted comment: k\nRWTMY0j37fwK6a+z0BwULk3pWXZbbhYa3XN0UIQ+SahKPGGlVr+Dyr0L\n", error));
    EXPECT_FALSE(trust::parse_signature("untrusted comment: s\n", error));
}

// The words of a trusted comment: what is read, what is refused.
TEST(BundleMetadata, WordsOfTheTrustedComment) {
    // Words split at spaces or tabs, and unknown words such as "x=y", "=" or "note" are ignored.
    // serial is plain decimal with no leading zero or '+', up to 9223372036854775807; twenty
    // digits are refused. expires must be a full RFC 3339 time with 'T'; its fraction is dropped.
    // The optional issued is converted from its offset: 01:00:00.123+01:00 gives 1797120000. A
    // repeated key, or a key in the wrong case, is refused with an error.
    struct Case {
        const char* comment;
        bool ok;
        uint64_t serial;
        int64_t expires;
        std::optional<int64_t> issued;
    } cases[] = {
        {"serial=1 expires=1970-01-02T00:00:00Z", true, 1, 86400, std::nullopt},
        {"timestamp:1\tfile:SHA256SUMS\thashed  serial=9223372036854775807\texpires=2000-02-29T12:00:00z", true,
         9223372036854775807ULL, 951825600, std::nullopt},
        {"x=y = serial=2 expires=2027-06-30T00:00:00Z issued=2026-12-13T01:00:00.123+01:00 note", true, 2, 1814313600,
         1797120000},
        {"serial=3 expires=2027-06-30T00:00:00.5Z", true, 3, 1814313600, std::nullopt},
        {"serial=01 expires=2027-06-30T00:00:00Z", false, 0, 0, std::nullopt},
        {"serial=+1 expires=2027-06-30T00:00:00Z", false, 0, 0, std::nullopt},
        {"serial=99999999999999999999 expires=2027-06-30T00:00:00Z", false, 0, 0, std::nullopt},
        {"serial= expires=2027-06-30T00:00:00Z", false, 0, 0, std::nullopt},
        {"serial=1 expires=2027-06-30", false, 0, 0, std::nullopt},
        {"serial=1 expires=2027-06-30 00:00:00Z", false, 0, 0, std::nullopt},
        {"serial=1 expires=2026-02-29T00:00:00Z", false, 0, 0, std::nullopt},
        {"serial=1 expires=2027-06-30T24:00:00Z", false, 0, 0, std::nullopt},
        {"serial=1 expires=2027-06-30T00:00:00Z expires=2027-07-30T00:00:00Z", false, 0, 0, std::nullopt},
        {"serial=1 expires=2027-06-30T00:00:00Z issued=yesterday", false, 0, 0, std::nullopt},
        {"serial=1 expires=2027-06-30T00:00:00Z issued=a issued=b", false, 0, 0, std::nullopt},
        {"SERIAL=1 expires=2027-06-30T00:00:00Z", false, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        std::string error;
        const auto meta = trust::parse_bundle_metadata(c.comment, error);
        ASSERT_EQ(meta.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(meta->serial, c.serial);
        EXPECT_EQ(meta->expires, c.expires);
        EXPECT_EQ(meta->issued, c.issued);
    }
}

// The judgement's edges: expiry now, five minutes of clock skew, the same
// serial with the same list.
TEST(BundleMetadata, JudgementAtItsEdges) {
    // The record accepted serial 7 with list. expires must be after now, so equal to now is
    // expired and one second later passes. issued may be up to 300 s ahead: 00:05:00 passes,
    // 00:05:01 fails, and 02:05:00+02:00 is 00:05:00Z. A lower serial is a rollback, and serial 7
    // with a different list is a reused serial. Serial 7 with the same list passes.
    const int64_t now = 1814313600;  // 2027-06-30T00:00:00Z
    trust::Sha256 list{};
    list[0] = 1;
    const trust::AcceptedBundle accepted{7, list, "2099-01-01T00:00:00Z", ""};
    trust::Sha256 other = list;
    other[1] = 2;
    struct Case {
        const char* comment;
        const trust::Sha256* sums;
        std::optional<trust::FreshnessFault> fault;
    } cases[] = {
        {"serial=7 expires=2027-06-30T00:00:00Z", &list, trust::FreshnessFault::expired},
        {"serial=7 expires=2027-06-30T00:00:01Z", &list, std::nullopt},
        {"serial=7 expires=2099-01-01T00:00:00Z issued=2027-06-30T00:05:00Z", &list, std::nullopt},
        {"serial=7 expires=2099-01-01T00:00:00Z issued=2027-06-30T00:05:01Z", &list,
         trust::FreshnessFault::issued_in_future},
        {"serial=7 expires=2099-01-01T00:00:00Z issued=2027-06-30T02:05:00+02:00", &list, std::nullopt},
        {"serial=6 expires=2099-01-01T00:00:00Z", &list, trust::FreshnessFault::rollback},
        {"serial=7 expires=2099-01-01T00:00:00Z", &other, trust::FreshnessFault::serial_reused},
        {"serial=8 expires=2099-01-01T00:00:00Z", &other, std::nullopt},
        {"expires=2099-01-01T00:00:00Z", &list, trust::FreshnessFault::metadata_missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        trust::BundleMetadata meta;
        // meta is filled from the comment, and the failure's fault is compared with nullopt when
        // the bundle is fresh.
        const auto failure = trust::judge_freshness(c.comment, *c.sums, &accepted, now, meta);
        EXPECT_EQ(failure ? std::optional(failure->fault) : std::nullopt, c.fault)
            << (failure ? failure->reason : std::string());
    }
}

// The host's serial over the keys of a record: the highest of any key;
// on a tie, the entry of the same list (the same bundle again).
TEST(AcceptedBundles, TheHostsSerialIsTheHighestOfAnyKey) {
    // Serials 5, 9 and 9 under three keys give a host serial of 9. The tie between BB and CC goes
    // to the entry with the asked list, so c picks CC. An empty record has no host serial.
    const int64_t now = 1814313600;  // 2027-06-30T00:00:00Z
    trust::Sha256 a{}, b{}, c{};
    a[0] = 1;
    b[0] = 2;
    c[0] = 3;
    trust::AcceptedBundles rec;
    rec.by_key["00000000000000AA"] = {5, a, "2099-01-01T00:00:00Z", ""};
    rec.by_key["00000000000000BB"] = {9, b, "2099-01-01T00:00:00Z", ""};
    rec.by_key["00000000000000CC"] = {9, c, "2099-01-01T00:00:00Z", ""};
    ASSERT_TRUE(trust::host_serial(rec, c));
    EXPECT_EQ(trust::host_serial(rec, c)->key_id, "00000000000000CC");
    EXPECT_EQ(trust::host_serial(rec, a)->serial, 9u);
    EXPECT_FALSE(trust::host_serial(trust::AcceptedBundles{}, a));

    // A key missing from the record is still judged against the highest serial of any key. Serial
    // 5 is a rollback, 9 with b's list is the same bundle, 9 with another list is reused, and 10
    // passes. new_key is set, and first only when the record is empty.
    trust::KeyId key{};  // a key the record does not know
    struct Case {
        const char* comment;
        const trust::Sha256* sums;
        std::optional<trust::FreshnessFault> fault;
    } cases[] = {
        {"serial=5 expires=2099-01-01T00:00:00Z", &a, trust::FreshnessFault::rollback},  // its own key's serial
        {"serial=9 expires=2099-01-01T00:00:00Z", &b, std::nullopt},                    // the same bundle again
        {"serial=9 expires=2099-01-01T00:00:00Z", &a, trust::FreshnessFault::serial_reused},
        {"serial=10 expires=2099-01-01T00:00:00Z", &a, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.comment);
        const trust::Judgement j = trust::judge_bundle(rec, key, k.comment, *k.sums, now);
        EXPECT_EQ(j.refused ? std::optional(j.refused->fault) : std::nullopt, k.fault);
        EXPECT_TRUE(j.new_key);
        EXPECT_FALSE(j.first);
    }
    EXPECT_TRUE(trust::judge_bundle(trust::AcceptedBundles{}, key, "serial=1 expires=2099-01-01T00:00:00Z", a, now).first);
}

// The tool view's limit: the tool's files and one image, in whole pages.
TEST(ViewFit, FilesAndImageInWholePages) {
    // Sizes round up to whole pages, so one byte takes a page, page + 1 takes two, and 0 takes
    // none. view_fit_problem returns an empty string when the files plus the image fit in
    // kMaxViewBytes. So kMaxViewBytes - page with an image of page fits, but with page + 1 it
    // takes two pages and does not.
    const uint64_t page = trust::view_bytes_of(1);
    EXPECT_EQ(trust::view_bytes_of(0), 0u);
    EXPECT_EQ(trust::view_bytes_of(page), page);
    EXPECT_EQ(trust::view_bytes_of(page + 1), 2 * page);
    EXPECT_EQ(trust::view_fit_problem(trust::kMaxViewBytes, 0), "");
    EXPECT_NE(trust::view_fit_problem(trust::kMaxViewBytes - page, page + 1), "");
    EXPECT_EQ(trust::view_fit_problem(trust::kMaxViewBytes - page, page), "");
    EXPECT_NE(trust::view_fit_problem(trust::kMaxViewBytes + 1, 0), "");
}

}  // namespace
