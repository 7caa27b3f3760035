// Command-line parsing shared by the commands.
#include "cli.h"

#include <cstdint>
#include <limits>

namespace dbcli {

std::optional<int> parse_integer(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > int64_t{std::numeric_limits<int>::max()} + 1) return std::nullopt;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return std::nullopt;
    return static_cast<int>(value);
}

ParsedArguments parse_arguments(const std::vector<std::string> &args,
                                const std::vector<KnownOption> &known_options,
                                std::string_view command) {
    ParsedArguments parsed;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A negative number is an argument, not an option.
        if (options_ended || arg.size() < 2 || arg[0] != '-' || parse_integer(arg)) {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const KnownOption *known = nullptr;
        for (const KnownOption &candidate : known_options) {
            if (candidate.name == name) known = &candidate;
        }
        if (!known) throw UsageError("unknown option " + name + " for " + std::string(command));
        ParsedOption option{name, {}};
        if (known->takes_value) {
            if (equals != std::string::npos) {
                option.value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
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

int integer_option(const ParsedOption &option, int minimum) {
    const std::optional<int> value = parse_integer(option.value);
    if (!value) throw UsageError(option.name + " needs an integer, not \"" + option.value + "\"");
    if (*value < minimum) {
        throw UsageError(option.name + " must be at least " + std::to_string(minimum));
    }
    return *value;
}

}  // namespace dbcli
