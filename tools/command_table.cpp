// Help text and parsing derived from the command tables.
#include "command_table.h"

#include <cstdio>

namespace dbcli {

namespace {

// Counts the two leading spaces: "  --json" is 8 characters and gets 18 spaces. A head of 24 still
// fits; one of 25 pushes its first help line to column 27.
constexpr std::size_t kOptionColumn = 26;  // where an option's help starts

// Appends the options from first to end; an option that joins the one
// before it shares its line.
void append_options(std::string &help, const OptionSpec *first, const OptionSpec *end) {
    // Rows that join the one before are picked up by the inner loop, so they are passed over here,
    // as are rows without help.
    for (const OptionSpec *option = first; option != end; ++option) {
        if (option->help.empty() || option->joins_previous) continue;
        std::string head = "  " + std::string(option->name);
        for (const OptionSpec *alias = option + 1; alias != end && alias->joins_previous; ++alias) {
            head += ", " + std::string(alias->name);
        }
        // The value name comes after the last alias and is taken from the first row; those of the
        // joined rows are not shown.
        if (!option->value.empty()) head += " " + std::string(option->value);
        help += head;
        // A head too wide for its column gets its help two spaces after it.
        help.append(head.size() + 2 <= kOptionColumn ? kOptionColumn - head.size() : 2, ' ');
        std::string_view text = option->help;
        // Later lines are indented to the column. A '\n' at the very end of the help adds no blank
        // line, and on the last line substr with npos takes all that is left.
        for (;;) {
            const std::size_t line_end = text.find('\n');
            help += text.substr(0, line_end);
            help += '\n';
            if (line_end == std::string_view::npos || line_end + 1 == text.size()) break;
            text.remove_prefix(line_end + 1);
            help.append(kOptionColumn, ' ');
        }
    }
}

// Decides whether the "Options:" heading is needed: a command whose rows all lack help gets none.
bool lists_any(const OptionSpec *first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!first[i].help.empty()) return true;
    }
    return false;
}

}  // namespace

// The description is added as it stands and must bring its own final line end; the '\n' before
// each later section then makes a blank line.
std::string command_help(const CommandSpec &command) {
    std::string help = "Usage: dbutil " + std::string(command.name);
    if (!command.synopsis.empty()) help += " " + std::string(command.synopsis);
    help += '\n';
    help += command.description;
    if (lists_any(command.options, command.option_count)) {
        help += "\nOptions:\n";
        append_options(help, command.options, command.options + command.option_count);
    }
    for (std::size_t i = 0; i < command.group_count; ++i) {
        const OptionGroup &group = *command.groups[i];
        help += "\n" + std::string(group.heading) + "\n";
        append_options(help, group.options, group.options + group.option_count);
    }
    if (!command.epilogue.empty()) {
        help += '\n';
        help += command.epilogue;
    }
    return help;
}

// An option takes a value exactly when its row names one, so the help and the parsing cannot
// disagree on that.
ParsedArguments parse_arguments(const std::vector<std::string> &args, const CommandSpec &command) {
    std::vector<KnownOption> known;
    const auto add = [&known](const OptionSpec *options, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) known.push_back({options[i].name, !options[i].value.empty()});
    };
    add(command.options, command.option_count);
    for (std::size_t i = 0; i < command.group_count; ++i) {
        add(command.groups[i]->options, command.groups[i]->option_count);
    }
    // Calls the overload that takes a list of KnownOption, declared in cli.h, not this function
    // again.
    return parse_arguments(args, known, command.name);
}

bool has_option(const ParsedArguments &parsed, std::string_view name) {
    for (const ParsedOption &option : parsed.options) {
        if (option.name == name) return true;
    }
    return false;
}

// Looks for each option among the command's own rows, then in the groups in turn; the first match
// wins. Since setters run in command-line order, a later option can overwrite what an earlier one
// set.
void apply_options(const ParsedArguments &parsed, const CommandSpec &command, void *settings) {
    const auto find = [](const OptionSpec *options, std::size_t count, std::string_view name) -> const OptionSpec * {
        for (std::size_t i = 0; i < count; ++i) {
            if (options[i].name == name) return &options[i];
        }
        return nullptr;
    };
    for (const ParsedOption &option : parsed.options) {
        const OptionSpec *spec = find(command.options, command.option_count, option.name);
        void *target = settings;
        // The target moves to a part of the settings only when the matching group names one. A
        // setter casts its target without any check, so part must yield the struct that the
        // group's setters expect.
        for (std::size_t i = 0; !spec && i < command.group_count; ++i) {
            const OptionGroup &group = *command.groups[i];
            spec = find(group.options, group.option_count, option.name);
            if (spec && group.part) target = group.part(settings);
        }
        // A row without a setter is skipped: its command asks for it through has_option.
        if (spec && spec->set) spec->set(target, option);
    }
}

int print_help(const CommandSpec &command) {
    std::fputs(command_help(command).c_str(), stdout);
    return kExitOk;
}

}  // namespace dbcli
