#pragma once

namespace trust {
// Initialises libsodium once (it picks its implementations); safe to call
// from anywhere, any number of times.
void ensure_sodium();
}  // namespace trust
