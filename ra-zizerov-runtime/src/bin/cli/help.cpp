/*
 * Turns the option and subcommand tables into the usage line and the help screens, returning text
 * and printing nothing. help_text collects the options accepted at one level, makes a row of names
 * and help for each, and lays the rows out in columns or as paragraphs. Paragraphs are used when
 * the long form is asked for and an option at that level has a long help; otherwise both forms use
 * columns.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace bv_gateway::cli {
namespace {

// The help subcommand is not in the definition's tables, so its description lives here and serves
// both the list of commands and its own help.
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

struct Row {
    std::string left;
    std::string help;
};

// The bracketed notes after an option's help: its default and variable.
std::string notes(const OptionDefinition& option) {
    // For heartbeat-s this gives "[default: 10]" and for token "[env: BV_GATEWAY_TOKEN]". An
    // option with neither gives empty text, which the caller tests before adding a separator.
    std::string out;
    if (option.default_value()) out += fmt::format("[default: {}]", *option.default_value());
    if (!option.env_variable().empty()) {
        if (!out.empty()) out += ' ';
        // The variable's value is never shown: it may be a credential.
        out += fmt::format("[env: {}]", option.env_variable());
    }
    return out;
}

bool any_long_help(const std::vector<const OptionDefinition*>& options) {
    return std::any_of(options.begin(), options.end(),
                       [](const OptionDefinition* o) { return o->has_long_help(); });
}

// Rows side by side: names padded to one column, help after two spaces.
void append_columns(std::string& out, const std::vector<Row>& rows) {
    // The first pass finds the longest name, because the padding of the first row already depends
    // on the last. The width is counted in bytes, which equals columns for ASCII names.
    std::size_t width = 0;
    for (const Row& row : rows)
        width = std::max(width, row.left.size());
    for (const Row& row : rows) {
        // A row without help, such as display-id, is not padded, which avoids trailing spaces.
        if (row.help.empty()) {
            out += fmt::format("  {}\n", row.left);
        } else {
            out += fmt::format("  {:<{}}  {}\n", row.left, width, row.help);
        }
    }
}

// One option per paragraph: its names, then its help indented below.
void append_paragraphs(std::string& out, const std::vector<Row>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += '\n';
        out += fmt::format("  {}\n", rows[i].left);
        std::string_view help = rows[i].help;
        // Splits the help at its line breaks so that each line gets the indent. "A\n\nB" becomes
        // an indented A, a bare line break and an indented B, so blank lines carry no spaces.
        while (!help.empty()) {
            const std::size_t end = help.find('\n');
            const std::string_view line = help.substr(0, end);
            out += line.empty() ? std::string("\n") : fmt::format("          {}\n", line);
            // The last line has no break after it. Without this exit, npos + 1 would wrap to 0,
            // nothing would be removed and the loop would not end.
            if (end == std::string_view::npos) break;
            help.remove_prefix(end + 1);
        }
    }
}

}  // namespace

std::string usage_line(const SubcommandDefinition* subcommand) {
    const ProgramDefinition& definition = program();
    if (subcommand == nullptr) return fmt::format("{} [OPTIONS] [COMMAND]", definition.name);
    std::string out = fmt::format("{} {} [OPTIONS]", definition.name, subcommand->name);
    // Only the subcommand's own required options are spelled out. One that a variable can supply,
    // such as token, is listed too.
    for (const OptionDefinition& option : subcommand->options) {
        if (option.is_required()) out += " " + option.display();
    }
    return out;
}

std::string help_text(const SubcommandDefinition* subcommand, HelpLength length) {
    const ProgramDefinition& definition = program();
    const std::vector<const OptionDefinition*> options = options_at(subcommand);
    const bool has_long = any_long_help(options);
    // With no long help at this level, the two lengths give the same text.
    const bool paragraphs = length == HelpLength::Long && has_long;

    std::string out(subcommand != nullptr ? subcommand->about : definition.about);
    out += fmt::format("\n\nUsage: {}\n", usage_line(subcommand));

    if (subcommand == nullptr) {
        out += "\nCommands:\n";
        std::vector<Row> commands;
        for (const SubcommandDefinition& sub : definition.subcommands)
            commands.push_back(Row{std::string(sub.name), std::string(sub.about)});
        // Added by hand after the declared subcommands, since the parser handles this word itself.
        commands.push_back(Row{"help", std::string(kHelpCommandAbout)});
        append_columns(out, commands);
    }

    out += "\nOptions:\n";
    std::vector<Row> rows;
    for (const OptionDefinition* option : options) {
        std::string help(paragraphs ? option->help_long() : option->help());
        const std::string bracketed = notes(*option);
        if (!bracketed.empty()) {
            // In paragraphs the notes stand apart after a blank line; in columns they must stay on
            // the row's single line. Without help text the notes stand alone, with no separator.
            if (paragraphs) {
                help += help.empty() ? bracketed : "\n\n" + bracketed;
            } else {
                help += help.empty() ? bracketed : " " + bracketed;
            }
        }
        // Four spaces take the place of "-h, ", so the long names line up with "--help" in the
        // last row.
        rows.push_back(Row{"    " + option->display(), std::move(help)});
    }
    std::string help_flag = "Print help";
    // The hint appears only where --help would really show more than -h.
    if (length == HelpLength::Short && has_long) help_flag += " (see more with '--help')";
    rows.push_back(Row{"-h, --help", help_flag});
    if (paragraphs) {
        append_paragraphs(out, rows);
    } else {
        append_columns(out, rows);
    }
    return out;
}

std::string help_command_help() {
    return fmt::format(
        "{}\n\nUsage: {} help [COMMAND]\n\nArguments:\n  [COMMAND]  Print help for the subcommand\n",
        kHelpCommandAbout, program().name);
}

}  // namespace bv_gateway::cli
