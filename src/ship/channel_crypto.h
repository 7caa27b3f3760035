// Ed25519 keys and signatures and the key texts of the update channel, on
// OpenSSL's libcrypto, with SHA-256 as the catalogue's identity computes
// it. Nothing here is exported.
#ifndef DBUTIL_CHANNEL_CRYPTO_H
#define DBUTIL_CHANNEL_CRYPTO_H

#include "ship/fingerprint.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbutil {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// The 32-byte secret seed, wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    unsigned char *data() { return seed_.data(); }
    const unsigned char *data() const { return seed_.data(); }
    static constexpr std::size_t size() { return 32; }

private:
    std::array<unsigned char, 32> seed_{};
};

// SHA-256 of bytes (all zero when libcrypto fails, which no file has).
Digest sha256(const void *bytes, std::size_t size);

// SHA-256 and size of the regular file at path, read in pieces (never a
// symbolic link, a folder or a device); false when it cannot be read.
bool sha256_of_file(const std::string &path, Digest &digest, uint64_t &size);

// The reverse of to_hex: nothing unless text is exactly 2 * size
// hexadecimal digits of either case.
bool from_hex(std::string_view text, unsigned char *bytes, std::size_t size);

// A fresh key pair from the system's random source; false when none.
bool generate_key(SecretKey &secret, PublicKey &public_key);

// The public key of a secret key; false when libcrypto refuses it.
bool public_key_of(const SecretKey &secret, PublicKey &public_key);

// Signs message; false when libcrypto fails.
bool sign(const SecretKey &secret, std::string_view message, Signature &signature);

// True when signature is public_key's signature of message.
bool verify(const PublicKey &public_key, std::string_view message, const Signature &signature);

// The key texts: one line each, "dbutil-ed25519-public HEX" and
// "dbutil-ed25519-secret HEX" (a line end after it is allowed). The
// readers take exactly that, and nothing more.
std::string public_key_text(const PublicKey &key);
std::string secret_key_text(const SecretKey &key);
std::optional<PublicKey> read_public_key_text(std::string_view text);
bool read_secret_key_text(std::string_view text, SecretKey &key);

// The short name of a public key in an index and in messages: the first
// eight bytes of its SHA-256, in hexadecimal.
std::string key_id(const PublicKey &key);

}  // namespace dbutil

#endif
