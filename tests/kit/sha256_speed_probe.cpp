// Hashes MIB mebibytes of a fixed pattern with trust::Sha256Hasher and prints
// the process CPU time the hashing took and the digest:
//   sha256_speed_probe MIB   ->   "0.081234 <hex digest>"
// Started by the hashing test with and without the CPU's SHA instructions
// offered to libcrypto (OPENSSL_ia32cap is read when the library loads).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "trust/file_hash.h"
#include "trust/sha256sums.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const long mib = std::atol(argv[1]);
    if (mib < 1 || mib > 4096) return 2;
    std::vector<unsigned char> block(1024 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
    trust::Sha256Hasher warm;  // the first digest fetches the implementation
    warm.update("x");
    (void)warm.finish();
    timespec a{}, b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    trust::Sha256Hasher hasher;
    for (long i = 0; i < mib; ++i) hasher.update(block.data(), block.size());
    const trust::Sha256 digest = hasher.finish();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    std::printf("%.6f %s\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9, trust::sha256_hex(digest).c_str());
    return 0;
}
