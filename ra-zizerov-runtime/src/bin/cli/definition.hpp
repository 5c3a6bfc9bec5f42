#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"

// The command line declared as data: the program, its options and
// subcommands. The parser and the help read these tables.
namespace bv_gateway::cli {

enum class ValueKind : std::uint8_t { Text, OptionalText, Path, Flag, Unsigned, Number };

using Value = std::variant<std::string, std::filesystem::path, bool, std::uint64_t, double>;

// A further check of a text value: the value to keep, or the reason it is refused.
struct Checked {
    std::optional<std::string> value;
    std::string reason;
};
using ValueCheck = Checked (*)(std::string_view text);

// Refuses a blank media id; keeps it trimmed otherwise.
[[nodiscard]] Checked non_empty_media_id(std::string_view text);

class OptionDefinition {
public:
    using Assign = void (*)(Cli&, Value);

    OptionDefinition(std::string_view long_name, ValueKind kind, Assign assign, std::string_view help);

    OptionDefinition&& required() && {
        required_ = true;
        return std::move(*this);
    }
    OptionDefinition&& default_text(std::string text) && {
        default_text_ = std::move(text);
        return std::move(*this);
    }
    OptionDefinition&& env(std::string_view variable) && {
        env_ = variable;
        return std::move(*this);
    }
    OptionDefinition&& conflicts_with(std::string_view long_name) && {
        conflicts_.push_back(long_name);
        return std::move(*this);
    }
    OptionDefinition&& long_help(std::string text) && {
        long_help_ = std::move(text);
        return std::move(*this);
    }
    OptionDefinition&& check(ValueCheck check) && {
        check_ = check;
        return std::move(*this);
    }

    [[nodiscard]] std::string_view long_name() const { return long_name_; }
    // "--display-id"
    [[nodiscard]] std::string dashed_name() const { return "--" + std::string(long_name_); }
    // "DISPLAY_ID": the long name in capitals with "_" for "-"; empty for a flag.
    [[nodiscard]] const std::string& value_name() const { return value_name_; }
    // "--display-id <DISPLAY_ID>", or "--dry-run" for a flag.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] ValueKind kind() const { return kind_; }
    [[nodiscard]] bool takes_value() const { return kind_ != ValueKind::Flag; }
    [[nodiscard]] bool is_required() const { return required_; }
    [[nodiscard]] const std::optional<std::string>& default_value() const { return default_text_; }
    [[nodiscard]] std::string_view env_variable() const { return env_; }
    [[nodiscard]] const std::vector<std::string_view>& conflicts() const { return conflicts_; }
    [[nodiscard]] std::string_view help() const { return help_; }
    // The help shown by --help: the long help when there is one.
    [[nodiscard]] std::string_view help_long() const { return long_help_ ? *long_help_ : help_; }
    [[nodiscard]] bool has_long_help() const { return long_help_.has_value(); }
    [[nodiscard]] ValueCheck value_check() const { return check_; }
    void assign(Cli& cli, Value value) const { assign_(cli, std::move(value)); }

private:
    std::string_view long_name_;
    std::string value_name_;
    ValueKind kind_;
    Assign assign_;
    std::string_view help_;
    std::optional<std::string> long_help_;
    bool required_ = false;
    std::optional<std::string> default_text_;
    std::string_view env_;
    std::vector<std::string_view> conflicts_;
    ValueCheck check_ = nullptr;
};

struct SubcommandDefinition {
    std::string_view name;
    std::string_view about;
    std::vector<OptionDefinition> options;
    Command (*make)();
};

struct ProgramDefinition {
    std::string_view name;
    std::string_view about;
    // Accepted at every level, also after the subcommand name.
    std::vector<OptionDefinition> global_options;
    // Accepted only before the subcommand name.
    std::vector<OptionDefinition> top_options;
    std::vector<SubcommandDefinition> subcommands;
};

// The program's command line, built once.
[[nodiscard]] const ProgramDefinition& program();

// The options accepted at one level, in the order the help lists them: the
// subcommand's own, then the global ones; at the top level (subcommand null)
// the global ones, then those of the top level alone.
[[nodiscard]] std::vector<const OptionDefinition*> options_at(const SubcommandDefinition* subcommand);

}  // namespace bv_gateway::cli
