// Fuzzes the reader of the update channel's signed index.
//
// An input whose first byte is even goes to the reader as it is: with a
// key nobody holds, nothing of it may get past the signature. Otherwise
// the rest of the input is signed with the harness's own key, as a
// publisher would sign it, so that the reader of the signed text runs on
// arbitrary lines. Invariant: whatever the reader takes, the writer writes
// back byte for byte (an index has one spelling).
#include "ship/channel_crypto.h"
#include "ship/channel_index.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Keys {
    dbutil::SecretKey secret;
    dbutil::PublicKey public_key{};
    Keys() {
        if (!dbutil::generate_key(secret, public_key)) std::abort();
    }
};

const Keys &keys() {
    static const Keys instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Keys &key = keys();
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const bool sign = (data[0] & 1) != 0;
    if (sign) {
        dbutil::Signature signature{};
        if (!dbutil::sign(key.secret, text, signature)) std::abort();
        text += "signature " + dbutil::key_id(key.public_key) + " " +
                dbutil::to_hex(signature.data(), signature.size()) + "\n";
    }
    const dbutil::IndexReading reading = dbutil::read_index(text, key.public_key);
    if (!sign && reading.problem != dbutil::IndexProblem::too_large &&
        reading.problem != dbutil::IndexProblem::unsigned_text && reading.problem != dbutil::IndexProblem::other_key &&
        reading.problem != dbutil::IndexProblem::bad_signature)
        std::abort();  // unsigned bytes got past the signature
    if (reading.problem == dbutil::IndexProblem::none && dbutil::write_index(reading.index, key.secret) != text)
        std::abort();  // taken, but not in the writer's one spelling
    if (reading.problem != dbutil::IndexProblem::none && reading.message.empty()) std::abort();
    return 0;
}
