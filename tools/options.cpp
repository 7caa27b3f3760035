// Command-line parsing shared by the commands.
#include "cli.h"
#include "shown_name.h"

#include <cstdint>
#include <limits>

namespace dbcli {

// Strips at most one sign, so "-7" and "+7" pass while "-", "--7", "7.0" and an empty text fail.
// It checks form only: parse_arguments uses it to tell a negative number from an option, and
// integer_argument checks the range.
bool is_decimal_integer(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

long long integer_argument(std::string_view what, std::string_view text, long long minimum, long long maximum) {
    // Keeps the text as typed for the messages, since text loses its sign below.
    const std::string given(text);
    if (!is_decimal_integer(text)) {
        throw UsageError(std::string(what) + " needs an integer, not \"" + shown_name(given) + "\"");
    }
    // is_decimal_integer has ruled out an empty text, so front() is valid here.
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) text.remove_prefix(1);
    // The magnitude saturates just beyond the widest range asked for.
    constexpr unsigned long long kCap = static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;
    unsigned long long magnitude = 0;
    for (const char c : text) {
        magnitude = magnitude * 10 + static_cast<unsigned long long>(c - '0');
        if (magnitude > kCap) {
            magnitude = kCap + 1;
            break;
        }
    }
    // The negative side reaches one further than the positive: 9223372036854775808 fits with a
    // minus sign but not without one.
    const bool fits = negative ? magnitude <= kCap : magnitude < kCap;
    long long value = 0;
    if (fits) {
        // The minimum is named outright because its magnitude has no positive long long that could
        // be negated.
        value = negative
                    ? (magnitude == kCap ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude))
                    : static_cast<long long>(magnitude);
    }
    if (!fits || value < minimum || value > maximum) {
        throw UsageError(std::string(what) + " " + given + " is out of range (" + std::to_string(minimum) + " to " +
                         std::to_string(maximum) + ")");
    }
    return value;
}

// Hands back the very reference it was given, so the caller's string must outlive the result. Only
// a leading "file:" is refused, which is why "./file:x" passes.
const std::string &database_argument(const std::string &name) {
    if (name.empty()) throw UsageError("the database name is empty");
    if (name == ":memory:") throw UsageError("the database must be a file, not \":memory:\"");
    if (name.compare(0, 5, "file:") == 0) {
        throw UsageError("the database must be a file name, not a URI (write ./" + shown_name(name) +
                         " for a file of that name)");
    }
    return name;
}

std::string count_of(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " " + std::string(noun);
    if (count != 1) text += 's';
    return text;
}

ParsedArguments parse_arguments(const std::vector<std::string> &args, const std::vector<KnownOption> &known_options,
                                std::string_view command) {
    ParsedArguments parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A negative number is an argument, not an option.
        if (options_ended || arg.size() < 2 || arg[0] != '-' || is_decimal_integer(arg)) {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after a help request, so a later unknown option still throws.
            parsed.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        // Without '=' the whole argument is the name. "--key=a=b" splits at the first '=' into
        // "--key" and "a=b".
        const std::string name = arg.substr(0, equals);
        const KnownOption *known = nullptr;
        for (const KnownOption &candidate : known_options) {
            if (candidate.name == name) known = &candidate;
        }
        if (!known) throw UsageError("unknown option " + shown_name(name) + " for " + std::string(command));
        ParsedOption option{name, {}};
        if (known->takes_value) {
            if (equals != std::string::npos) {
                option.value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, even "--" or "--help", and steps
                // over it so that it is not parsed again.
                option.value = args[++i];
            } else {
                throw UsageError("option " + name + " needs a value");
            }
        } else if (equals != std::string::npos) {
            throw UsageError("option " + name + " takes no value");
        }
        parsed.options.push_back(std::move(option));
    }
    return parsed;
}

int integer_option(const ParsedOption &option, int minimum, int maximum) {
    // The cast loses nothing, as both bounds are ints.
    return static_cast<int>(integer_argument(option.name, option.value, minimum, maximum));
}

}  // namespace dbcli
