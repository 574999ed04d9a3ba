/*
 * Runs libsodium's initialisation at most once per process, on first call.
 */
#include "trust/sodium_init.h"

#include <sodium.h>

namespace trust {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

}  // namespace trust
