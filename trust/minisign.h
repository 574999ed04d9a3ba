// minisign public keys and signatures (Ed25519), as `minisign` writes them:
//
//   public key file            signature file
//   untrusted comment: ...     untrusted comment: ...
//   base64("Ed" id key)        base64(alg id signature)
//                              trusted comment: TEXT
//                              base64(global signature)
//
// The algorithm "ED" signs the BLAKE2b-512 hash of the file (what current
// minisign writes), the legacy "Ed" the file itself. The global signature
// covers the signature followed by the trusted comment's TEXT, so the
// comment cannot be changed either.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
// Limits of the files read: longer ones are refused as malformed.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr std::size_t kMaxSignatureFileBytes = 16384;
inline constexpr std::size_t kMaxTrustedCommentBytes = 8192;

using KeyId = std::array<unsigned char, kKeyIdBytes>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, kPublicKeyBytes> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<unsigned char, kSignatureBytes> signature{};
    std::string trusted_comment;  // the TEXT after "trusted comment: "
    std::array<unsigned char, kSignatureBytes> global_signature{};
};

// The key id as one hexadecimal number, as minisign shows it in its key
// comments, but always 16 upper-case digits (minisign drops leading zeros).
std::string key_id_text(const KeyId& id);

// Parse a public key file or a signature file; on failure nullopt and the
// reason in `error`.
std::optional<PublicKey> parse_public_key(std::string_view text, std::string& error);
std::optional<Signature> parse_signature(std::string_view text, std::string& error);

enum class SignatureVerdict {
    good,
    unknown_key,  // no key of `keys` has the signature's key id
    bad,          // a key has it, and the signature or the trusted comment does not verify
};

// Verifies `sig` over `message` with the key of `keys` that has its id;
// `used` is that key when there is one.
SignatureVerdict verify_signature(const Signature& sig, std::string_view message, const std::vector<PublicKey>& keys,
                                  const PublicKey** used = nullptr);

}  // namespace trust
