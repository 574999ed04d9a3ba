/*
 * Parses minisign public key and signature files into fixed-size fields and verifies a signature
 * against a list of keys with libsodium. Both parsers bound the text, split it with split_lines
 * and decode each base64 line with decode_base64, which accepts only an exact byte count. Any
 * failure returns nullopt and sets `error` to a reason. verify_signature initialises libsodium
 * first, then tries each key whose id matches: it checks the signature over the message, then the
 * global signature over the signature bytes and the trusted comment.
 */
#include "trust/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "trust/sodium_init.h"

namespace trust {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgBytes = 2;
// Bound on the untrusted comment line, as minisign bounds its comments.
constexpr std::size_t kMaxUntrustedCommentBytes = 1024;

// Splits `text` into lines at '\n', dropping one '\r' before it; a last line
// without newline counts. False for a NUL byte.
bool split_lines(std::string_view text, std::vector<std::string_view>& lines) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(pos, end - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        // When the text ends with '\n', pos passes its end and no empty line is added for that
        // newline, so "a\n\n" gives "a" and "", and the pop below drops the "".
        pos = end + 1;
    }
    // minisign reads the lines it needs and no more: one empty line after
    // the last, as editors and `echo >>` leave, is no part of the file's
    // content.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return true;
}

// Exactly `size` bytes from standard base64 (with padding), nothing else.
bool decode_base64(std::string_view b64, unsigned char* out, std::size_t size) {
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, size, b64.data(), b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // A len equal to size refuses input that decodes to fewer bytes; an end at the last character
    // of b64 refuses any characters left over after the decoded part.
    return len == size && end == b64.data() + b64.size();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string key_id_text(const KeyId& id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // minisign stores the id little-endian and shows it as one number.
    for (std::size_t i = id.size(); i-- > 0;) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 0x0f];
    }
    return out;
}

std::optional<PublicKey> parse_public_key(std::string_view text, std::string& error) {
    if (text.size() > kMaxKeyFileBytes) {
        error = "larger than " + std::to_string(kMaxKeyFileBytes) + " bytes";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    if (!split_lines(text, lines)) {
        error = "holds a NUL byte";
        return std::nullopt;
    }
    // Once a trailing blank line is dropped, exactly two lines must remain. The untrusted comment
    // may hold at most 1024 bytes after its prefix, and its content is otherwise ignored.
    if (lines.size() != 2 || !starts_with(lines[0], kUntrustedPrefix) ||
        lines[0].size() > kUntrustedPrefix.size() + kMaxUntrustedCommentBytes) {
        error = "not a minisign public key file (an \"untrusted comment: \" line and a key line)";
        return std::nullopt;
    }
    // The decoded layout is 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in all.
    std::array<unsigned char, kAlgBytes + kKeyIdBytes + kPublicKeyBytes> raw{};
    if (!decode_base64(lines[1], raw.data(), raw.size())) {
        error = "the key line is not the base64 of a minisign public key";
        return std::nullopt;
    }
    // A key must carry exactly "Ed"; a key with any other pair of bytes is refused.
    if (raw[0] != 'E' || raw[1] != 'd') {
        error = "the key is not an Ed25519 minisign key";
        return std::nullopt;
    }
    PublicKey key;
    std::memcpy(key.id.data(), raw.data() + kAlgBytes, kKeyIdBytes);
    std::memcpy(key.key.data(), raw.data() + kAlgBytes + kKeyIdBytes, kPublicKeyBytes);
    return key;
}

std::optional<Signature> parse_signature(std::string_view text, std::string& error) {
    if (text.size() > kMaxSignatureFileBytes) {
        error = "larger than " + std::to_string(kMaxSignatureFileBytes) + " bytes";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    if (!split_lines(text, lines)) {
        error = "holds a NUL byte";
        return std::nullopt;
    }
    if (lines.size() != 4) {
        error = "not the four lines of a minisign signature";
        return std::nullopt;
    }
    if (!starts_with(lines[0], kUntrustedPrefix) ||
        lines[0].size() > kUntrustedPrefix.size() + kMaxUntrustedCommentBytes) {
        error = "the first line is not an \"untrusted comment: \" line";
        return std::nullopt;
    }
    std::array<unsigned char, kAlgBytes + kKeyIdBytes + kSignatureBytes> raw{};
    if (!decode_base64(lines[1], raw.data(), raw.size())) {
        error = "the second line is not the base64 of a minisign signature";
        return std::nullopt;
    }
    Signature sig;
    if (raw[0] == 'E' && raw[1] == 'D') {
        sig.prehashed = true;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
        sig.prehashed = false;
    } else {
        error = "unknown signature algorithm";
        return std::nullopt;
    }
    std::memcpy(sig.key_id.data(), raw.data() + kAlgBytes, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw.data() + kAlgBytes + kKeyIdBytes, kSignatureBytes);
    if (!starts_with(lines[2], kTrustedPrefix)) {
        error = "the third line is not a \"trusted comment: \" line";
        return std::nullopt;
    }
    // The length is checked after the prefix is removed, so the 8192-byte bound applies to the
    // text alone, which is the text the global signature covers.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (sig.trusted_comment.size() > kMaxTrustedCommentBytes) {
        error = "the trusted comment is longer than " + std::to_string(kMaxTrustedCommentBytes) + " bytes";
        return std::nullopt;
    }
    if (!decode_base64(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
        error = "the fourth line is not the base64 of a global signature";
        return std::nullopt;
    }
    return sig;
}

SignatureVerdict verify_signature(const Signature& sig, std::string_view message, const std::vector<PublicKey>& keys,
                                  const PublicKey** used) {
    ensure_sodium();
    // *used is reset first, so when no key id matches the caller gets nullptr and not a key from
    // an earlier call.
    if (used) *used = nullptr;
    SignatureVerdict verdict = SignatureVerdict::unknown_key;
    for (const PublicKey& key : keys) {
        if (key.id != sig.key_id) continue;
        // The first key with the matching id is reported even if it fails, so a bad verdict still
        // names a key.
        if (used && !*used) *used = &key;
        // Once any key has the id, the verdict is bad unless some key verifies; unknown_key
        // remains only when no id matched at all.
        verdict = SignatureVerdict::bad;
        int ok;
        if (sig.prehashed) {
            unsigned char hash[crypto_generichash_BYTES_MAX];
            // With "ED", the message is hashed with BLAKE2b to 64 bytes with no key, and the
            // Ed25519 signature covers that hash.
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), nullptr, 0);
            ok = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
        } else {
            ok = crypto_sign_verify_detached(sig.signature.data(),
                                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                             key.key.data());
        }
        // A failure does not end the loop, because another key with the same id may still verify.
        if (ok != 0) continue;
        // The global message is the 64 raw signature bytes followed by the trusted comment text,
        // so a change to either one fails this check.
        std::string global(sig.signature.begin(), sig.signature.end());
        global += sig.trusted_comment;
        if (crypto_sign_verify_detached(sig.global_signature.data(),
                                        reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                        key.key.data()) != 0)
            continue;
        // *used is overwritten with the key that verified, which may not be the first key with
        // that id.
        if (used) *used = &key;
        return SignatureVerdict::good;
    }
    return verdict;
}

}  // namespace trust
