// Ed25519 and SHA-256 through OpenSSL's EVP interface.
#include "ship/channel_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "read/regular_file.h"

#include <memory>
#include <vector>

namespace dbutil {

namespace {

// Makes Ed25519 keys, signs and checks messages with them, turns keys into text lines and back,
// and hashes memory and files. Each signing, checking or derivation call builds its own libcrypto
// key from the raw bytes, and the owning pointers free it on every return path. No state is kept
// between calls. The key text readers strip the prefix with key_hex and leave the length and digit
// checks to from_hex.
struct KeyFree {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

constexpr std::string_view kPublicPrefix = "dbutil-ed25519-public ";
constexpr std::string_view kSecretPrefix = "dbutil-ed25519-secret ";
// Eight bytes give an id of 16 digits. read_index decodes the id into a buffer of the same size,
// so the two must change together.
constexpr std::size_t kKeyIdBytes = 8;

// Null when libcrypto cannot build the key, so callers test it before use.
Key secret_key(const SecretKey &secret) {
    return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), SecretKey::size()));
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The HEX of "PREFIX HEX" with an optional line end; empty when text is
// not of that form.
std::string_view key_hex(std::string_view text, std::string_view prefix) {
    // substr stops at the end of text, so a text shorter than the prefix compares unequal instead
    // of throwing.
    if (text.substr(0, prefix.size()) != prefix) return {};
    text.remove_prefix(prefix.size());
    // The order matters: a "\r\n" ending loses '\n' first, which exposes '\r'. Only one of each
    // goes; further white space stays and makes from_hex refuse the text.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
SecretKey::~SecretKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Digest sha256(const void *bytes, std::size_t size) {
    Digest digest{};
    if (!Sha256().of(bytes, size, digest)) digest.fill(0);
    return digest;
}

bool sha256_of_file(const std::string &path, Digest &digest, uint64_t &size) {
    const RegularFile file(path.c_str());
    Sha256 hash;
    if (!file.is_open() || !hash.begin()) return false;
    std::vector<unsigned char> piece(1 << 16);
    size = 0;
    for (;;) {
        const ssize_t n = file.read(piece.data(), piece.size());
        if (n < 0) return false;
        if (n == 0) break;
        if (!hash.add(piece.data(), static_cast<std::size_t>(n))) return false;
        // Counts the bytes just hashed, so size and digest describe the same data even if the file
        // changes during the read.
        size += static_cast<uint64_t>(n);
    }
    return hash.finish(digest);
}

bool from_hex(std::string_view text, unsigned char *bytes, std::size_t size) {
    // Checked first so that the indexing below stays in range; it also turns the empty result of
    // key_hex into a refusal.
    if (text.size() != 2 * size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        const int high = hex_digit(static_cast<unsigned char>(text[2 * i]));
        const int low = hex_digit(static_cast<unsigned char>(text[2 * i + 1]));
        if (high < 0 || low < 0) return false;
        // "a7" gives 10 * 16 + 7 = 167. Bytes before a bad digit are already written by then, so
        // the output means nothing after false.
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

bool generate_key(SecretKey &secret, PublicKey &public_key) {
    if (RAND_bytes(secret.data(), static_cast<int>(SecretKey::size())) != 1) return false;
    return public_key_of(secret, public_key);
}

bool public_key_of(const SecretKey &secret, PublicKey &public_key) {
    const Key key = secret_key(secret);
    // Goes in as the room in the buffer and comes back as the bytes written, hence the comparison
    // afterwards.
    std::size_t length = public_key.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) == 1 &&
           length == public_key.size();
}

bool sign(const SecretKey &secret, std::string_view message, Signature &signature) {
    const Key key = secret_key(secret);
    const DigestContext context(EVP_MD_CTX_new());
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 does its own hashing; libcrypto then takes the
    // message in one call, not in pieces.
    return key && context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestSign(context.get(), signature.data(), &length,
                          reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1 &&
           length == signature.size();
}

bool verify(const PublicKey &public_key, std::string_view message, const Signature &signature) {
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    const DigestContext context(EVP_MD_CTX_new());
    // Only 1 means a match. A mismatch and a libcrypto error both come out as false.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
}

std::string public_key_text(const PublicKey &key) {
    return std::string(kPublicPrefix) + to_hex(key.data(), key.size());
}

std::string secret_key_text(const SecretKey &key) {
    return std::string(kSecretPrefix) + to_hex(key.data(), SecretKey::size());
}

std::optional<PublicKey> read_public_key_text(std::string_view text) {
    PublicKey key{};
    if (!from_hex(key_hex(text, kPublicPrefix), key.data(), key.size())) return std::nullopt;
    return key;
}

// Fills the caller's key because SecretKey cannot be copied; after false it may be partly
// overwritten.
bool read_secret_key_text(std::string_view text, SecretKey &key) {
    return from_hex(key_hex(text, kSecretPrefix), key.data(), SecretKey::size());
}

std::string key_id(const PublicKey &key) {
    const Digest digest = sha256(key.data(), key.size());
    return to_hex(digest.data(), kKeyIdBytes);
}

}  // namespace dbutil
