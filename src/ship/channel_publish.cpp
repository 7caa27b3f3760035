// The publisher's side of the update channel: key pairs and the signed
// index.
#include "dbutil.h"
#include "internal.h"
#include "ship/channel_crypto.h"
#include "ship/channel_index.h"

#include <cstring>
#include <new>
#include <string>

namespace dbutil {

namespace {

// Copies text into a C buffer of size bytes (out may be null).
void copy_text(char *out, std::size_t size, std::string_view text) {
    if (out) copy_utf8(out, size, text);
}

// The index of release, its files measured; empty message when it could
// be had.
std::string measured_index(const dbutil_channel_release &release, Index &index) {
    // The caller sets size to the size of its own struct. It is checked before any other field is
    // read, so that a shorter struct is not read past its end.
    if (release.size < sizeof(dbutil_channel_release)) return "the release's size field is too small";
    // A std::string cannot be built from a null pointer, so these are refused before the
    // assignments below. A null name or base inside a file's entry is allowed and is handled in
    // the loop.
    if (!release.channel || !release.fingerprint || !release.folder || !release.files || release.file_count < 1 ||
        release.file_count > DBUTIL_CHANNEL_MAX_FILES)
        return "the release names no channel, fingerprint, folder or files";
    index.channel = release.channel;
    index.version = release.version;
    index.fingerprint = release.fingerprint;
    index.published = release.published;
    index.expires = release.expires;
    for (int i = 0; i < release.file_count; ++i) {
        const dbutil_channel_file &given = release.files[i];
        IndexFile file;
        file.name = given.name ? given.name : "";
        // A null base marks the full catalogue. Each file gets the release's own fingerprint as
        // its target, so one index brings one catalogue.
        file.base = given.base ? given.base : std::string(kSnapshotBase);
        file.target = index.fingerprint;
        const std::string path = std::string(release.folder) + "/" + file.name;
        // Digest and size come from the bytes on disk, not from the caller. The first file that
        // cannot be read ends the whole release.
        if (!sha256_of_file(path, file.sha256, file.size)) return "cannot read " + path;
        index.files.push_back(std::move(file));
    }
    return index_problem(index);
}

}  // namespace

}  // namespace dbutil

using namespace dbutil;

extern "C" {

int dbutil_channel_generate_keys(char *public_text, char *secret_text) {
    copy_text(public_text, DBUTIL_CHANNEL_KEY_TEXT_SIZE, "");
    copy_text(secret_text, DBUTIL_CHANNEL_KEY_TEXT_SIZE, "");
    SecretKey secret;
    PublicKey public_key{};
    // The null checks stand first in the chain, so no key pair is made when one half would have
    // nowhere to go.
    if (!public_text || !secret_text || !generate_key(secret, public_key)) return -1;
    try {
        copy_text(public_text, DBUTIL_CHANNEL_KEY_TEXT_SIZE, public_key_text(public_key));
        copy_text(secret_text, DBUTIL_CHANNEL_KEY_TEXT_SIZE, secret_key_text(secret));
    } catch (const std::bad_alloc &) {
        // An exception must not cross into C callers, so it becomes the ordinary failure value.
        return -1;
    }
    return 0;
}

int dbutil_channel_public_key(const char *secret_text, char *public_text) {
    copy_text(public_text, DBUTIL_CHANNEL_KEY_TEXT_SIZE, "");
    SecretKey secret;
    PublicKey public_key{};
    if (!secret_text || !public_text || !read_secret_key_text(secret_text, secret) ||
        !public_key_of(secret, public_key))
        return -1;
    copy_text(public_text, DBUTIL_CHANNEL_KEY_TEXT_SIZE, public_key_text(public_key));
    return 0;
}

// The result is the length of the whole text without an ending zero, whatever out_size is: 500
// means that 501 bytes hold it as a C string. With a null out the call gives only the length. The
// files are measured anew on each call.
long long dbutil_channel_write_index(const dbutil_channel_release *release, const char *secret_text, char *out,
                                     size_t out_size, char *message) {
    copy_text(message, DBUTIL_CHANNEL_MESSAGE_SIZE, "");
    copy_text(out, out_size, "");
    try {
        SecretKey secret;
        if (!secret_text || !read_secret_key_text(secret_text, secret)) {
            copy_text(message, DBUTIL_CHANNEL_MESSAGE_SIZE, "the secret key is not a secret key text");
            return -1;
        }
        Index index;
        if (!release) {
            copy_text(message, DBUTIL_CHANNEL_MESSAGE_SIZE, "no release given");
            return -1;
        }
        if (const std::string problem = measured_index(*release, index); !problem.empty()) {
            copy_text(message, DBUTIL_CHANNEL_MESSAGE_SIZE, problem);
            return -1;
        }
        const std::string text = write_index(index, secret);
        // measured_index has already run index_problem on this index, so an empty text here is
        // taken to mean that signing failed.
        if (text.empty()) {
            copy_text(message, DBUTIL_CHANNEL_MESSAGE_SIZE, "the index could not be signed");
            return -1;
        }
        copy_text(out, out_size, text);
        return static_cast<long long>(text.size());
    } catch (const std::bad_alloc &) {
        copy_text(message, DBUTIL_CHANNEL_MESSAGE_SIZE, "out of memory");
        return -1;
    }
}

}  // extern "C"
