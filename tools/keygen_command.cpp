// dbutil keygen: the publisher's Ed25519 key pair.
#include "channel_files.h"
#include "cli.h"
#include "command_table.h"
#include "dbutil.h"
#include "safe_file.h"
#include "shown_name.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dbcli {

namespace {

constexpr std::string_view kPublicSuffix = ".pub";

// The row has no handler, so run_keygen takes the value from the parsed options itself instead of
// calling apply_options.
constexpr OptionSpec kKeygenOptions[] = {
    {"-o", "NAME", "write the secret key to NAME and the public key to NAME.pub"},
};

int run_keygen(const std::vector<std::string> &args) {
    const ParsedArguments parsed = parse_arguments(args, kKeygenCommand);
    if (parsed.help) {
        print_command_help(kKeygenCommand.name);
        return kExitOk;
    }
    std::string name;
    // Nothing here looks at which option it is, which holds while the table has a single row; a
    // second row would need its name checked. When -o is repeated, the last value wins.
    for (const ParsedOption &option : parsed.options) name = option.value;
    if (name.empty() || !parsed.positional.empty()) throw UsageError("keygen needs -o NAME and nothing else");
    const std::string public_name = name + std::string(kPublicSuffix);
    // Both names are tested before a key is made, so a taken NAME.pub is noticed while NAME is
    // still unwritten. lstat looks at a link itself and not at its target, so a dangling symbolic
    // link counts as existing too.
    for (const std::string &path : {name, public_name}) {
        refuse_output(path, {}, "-o NAME");
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0) throw UsageError(shown_name(path) + " exists already; nothing written");
    }
    char public_text[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    char secret_text[DBUTIL_CHANNEL_KEY_TEXT_SIZE];
    if (dbutil_channel_generate_keys(public_text, secret_text) != 0) {
        std::fprintf(stderr, "dbutil: no key could be made (no random source?)\n");
        return kExitProblems;
    }
    const std::string secret = std::string(secret_text) + "\n";
    std::memset(secret_text, 0, sizeof secret_text);
    if (!write_new_file(name, secret, 0600)) {
        std::fprintf(stderr, "dbutil: cannot create %s: %s\n", shown_name(name).c_str(), std::strerror(errno));
        return kExitProblems;
    }
    if (!write_new_file(public_name, std::string(public_text) + "\n", 0644)) {
        std::fprintf(stderr, "dbutil: cannot create %s: %s\n", shown_name(public_name).c_str(), std::strerror(errno));
        // Takes the secret key back, so that a failure leaves no half pair and the same NAME can
        // be given again. The message is printed first because remove may change errno.
        std::remove(name.c_str());
        return kExitProblems;
    }
    // The key alone goes to standard output and the notice to stderr, so a script can capture the
    // key as it is.
    std::printf("%s\n", public_text);
    std::fprintf(stderr, "dbutil: secret key in %s (mode 0600), public key in %s\n", shown_name(name).c_str(),
                 shown_name(public_name).c_str());
    return kExitOk;
}

}  // namespace

const CommandSpec kKeygenCommand = {
    "keygen",
    "-o NAME",
    "make a key pair for signing a channel",
    "Makes an Ed25519 key pair (OpenSSL's libcrypto, from the system's random\n"
    "source) for publishing an update channel. The secret key goes to NAME,\n"
    "created with mode 0600; the public key, one line of text a box is\n"
    "configured with, to NAME.pub and to standard output. Nothing is written\n"
    "when either file exists already (a symbolic link included). Keep the\n"
    "secret key off the web server.\n",
    kKeygenOptions,
    std::size(kKeygenOptions),
    "",
    run_keygen,
};

}  // namespace dbcli
