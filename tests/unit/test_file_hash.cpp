// SHA-256 of bytes, of pieces and of files: the standard test vectors, files
// larger than one read with a tail that fills no block, and the CPU's SHA
// instructions in use where the CPU has them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_util.h"
#include "trust/file_hash.h"
#include "trust/sha256sums.h"

namespace fs = std::filesystem;

namespace {

// The test vectors of FIPS 180-2 and the empty message.
const std::string kAbc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
struct Vector {
    std::string message;
    const char* digest;
};
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kAbc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::string hex_of_file(const fs::path& p) {
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open";
    trust::Sha256 d{};
    std::string error;
    const bool ok = trust::sha256_of_fd(fd, d, error);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    close(fd);
    if (!ok) return error;
    if (offset != 0) return "offset moved";
    return trust::sha256_hex(d);
}

// What another implementation, coreutils' sha256sum, says of a file.
std::string sha256sum_of(const fs::path& p) {
    const std::string cmd = "sha256sum '" + p.string() + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return "";
    char buf[65] = {};
    const std::size_t n = fread(buf, 1, 64, f);
    pclose(f);
    return std::string(buf, n);
}

TEST(FileHash, KnownVectorsAsBytesPiecesAndFiles) {
    testutil::TempDir dir("qelvex-hash-");
    int i = 0;
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.message.substr(0, 16) + " (" + std::to_string(v.message.size()) + " bytes)");
        EXPECT_EQ(trust::sha256_hex(trust::sha256_of(v.message)), v.digest);
        // In uneven pieces, across block boundaries.
        trust::Sha256Hasher hasher;
        std::size_t at = 0;
        for (std::size_t step = 1; at < v.message.size(); step = step * 3 + 1) {
            const std::size_t n = std::min(step, v.message.size() - at);
            hasher.update(v.message.data() + at, n);
            at += n;
        }
        EXPECT_EQ(trust::sha256_hex(hasher.finish()), v.digest);
        // A finished hasher starts again.
        hasher.update("abc");
        EXPECT_EQ(trust::sha256_hex(hasher.finish()), kVectors[1].digest);
        const fs::path file = dir.path() / ("v" + std::to_string(i++));
        std::ofstream(file, std::ios::binary) << v.message;
        EXPECT_EQ(hex_of_file(file), v.digest);
    }
}

TEST(FileHash, FilesLargerThanOneReadWithAnUnalignedTail) {
    testutil::TempDir dir("qelvex-hash-");
    // Sizes around the read size and the 64-byte block: a tail of 13 bytes,
    // exactly two reads, one byte over.
    for (const std::size_t size : {2 * trust::kHashReadBytes + 13, 2 * trust::kHashReadBytes,
                                   trust::kHashReadBytes + 1, trust::kHashReadBytes - 1}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<char>((k * 2654435761u) >> 13);
        const fs::path file = dir.path() / "big";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        const std::string expected = sha256sum_of(file);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(hex_of_file(file), expected);
        EXPECT_EQ(trust::sha256_hex(trust::sha256_of(data)), expected);
    }
}

bool cpu_has_sha_instructions() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;)
            if (w == "sha_ni") return true;
        return false;
    }
    return false;
}

struct ProbeRun {
    double cpu_seconds = -1;
    std::string digest;
};

// The probe hashes 64 MiB; `capabilities` is given to libcrypto as
// OPENSSL_ia32cap (none: the CPU's own).
ProbeRun run_probe(const char* capabilities) {
    std::string cmd = std::string(capabilities ? "OPENSSL_ia32cap='" + std::string(capabilities) + "' " : "") +
                      SHA256_SPEED_PROBE_BIN " 64";
    FILE* f = popen(cmd.c_str(), "r");
    ProbeRun r;
    if (!f) return r;
    char buf[128] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, f);
    if (pclose(f) != 0) return ProbeRun{};
    std::istringstream in(std::string(buf, n));
    in >> r.cpu_seconds >> r.digest;
    return r;
}

// Where the CPU has SHA instructions, libcrypto uses them: hashing with the
// SHA bit taken out of libcrypto's view of the CPU (bit 29 of CPUID leaf 7's
// EBX, the third word of OPENSSL_ia32cap) costs clearly more CPU time. The
// CPU time of each process is compared, not the wall time, and the best of
// three interleaved runs each, so other work on the machine does not decide.
TEST(FileHash, UsesTheCpuShaInstructions) {
    if (!cpu_has_sha_instructions()) GTEST_SKIP() << "this CPU has no SHA instructions (no sha_ni in /proc/cpuinfo)";
    double fast = 1e9, slow = 1e9;
    std::string digest;
    for (int round = 0; round < 3; ++round) {
        const ProbeRun with = run_probe(nullptr);
        const ProbeRun without = run_probe(":~0x20000000");
        ASSERT_GT(with.cpu_seconds, 0);
        ASSERT_GT(without.cpu_seconds, 0);
        ASSERT_EQ(with.digest, without.digest);
        if (digest.empty()) digest = with.digest;
        EXPECT_EQ(with.digest, digest);
        fast = std::min(fast, with.cpu_seconds);
        slow = std::min(slow, without.cpu_seconds);
    }
    EXPECT_GT(slow, 1.8 * fast) << "with the SHA instructions " << fast << " s, without " << slow << " s";
}

}  // namespace
