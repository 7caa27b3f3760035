// Help text and parsing derived from the command tables.
#include "command_table.h"

namespace dbcli {

namespace {

constexpr std::size_t kOptionColumn = 26;  // where an option's help starts

void append_option(std::string &help, const OptionSpec &option) {
    std::string head = "  " + std::string(option.name);
    if (!option.value.empty()) head += " " + std::string(option.value);
    help += head;
    // A head too wide for its column gets its help two spaces after it.
    help.append(head.size() + 2 <= kOptionColumn ? kOptionColumn - head.size() : 2, ' ');
    std::string_view text = option.help;
    for (;;) {
        const std::size_t end = text.find('\n');
        help += text.substr(0, end);
        help += '\n';
        if (end == std::string_view::npos || end + 1 == text.size()) break;
        text.remove_prefix(end + 1);
        help.append(kOptionColumn, ' ');
    }
}

}  // namespace

std::string command_help(const CommandSpec &command) {
    std::string help = "Usage: dbutil " + std::string(command.name);
    if (!command.synopsis.empty()) help += " " + std::string(command.synopsis);
    help += '\n';
    help += command.description;
    bool listed = false;
    for (std::size_t i = 0; i < command.option_count; ++i) {
        if (command.options[i].help.empty()) continue;
        if (!listed) help += "\nOptions:\n";
        listed = true;
        append_option(help, command.options[i]);
    }
    if (!command.epilogue.empty()) {
        help += '\n';
        help += command.epilogue;
    }
    return help;
}

ParsedArguments parse_arguments(const std::vector<std::string> &args, const CommandSpec &command) {
    std::vector<KnownOption> known;
    known.reserve(command.option_count);
    for (std::size_t i = 0; i < command.option_count; ++i) {
        known.push_back({command.options[i].name, !command.options[i].value.empty()});
    }
    return parse_arguments(args, known, command.name);
}

bool has_option(const ParsedArguments &parsed, std::string_view name) {
    for (const ParsedOption &option : parsed.options) {
        if (option.name == name) return true;
    }
    return false;
}

}  // namespace dbcli
