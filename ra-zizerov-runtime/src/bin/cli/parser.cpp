/*
 * Parses the command line in two stages. The first walks the arguments from left to right, enters
 * a subcommand when it meets one, and collects checked values without storing them in their
 * fields. The second runs once the arguments are used up: it looks for conflicts, fills gaps from
 * the environment and the defaults, reports what is still missing, and only then writes the values
 * into the Cli. A request for help or an error ends the parse at once, so later arguments are not
 * looked at.
 */
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "cli/definition.hpp"
#include "cli/help.hpp"
#include "common/text.hpp"
#include "common/utf8_lossy.hpp"

namespace bv_gateway::cli {
namespace {

// A refusal of one value: the reason, or none for an argument that is not text.
struct ValueError {
    // Empty means the bytes were not valid UTF-8, which value_refused reports with a fixed message
    // that does not repeat the value.
    std::optional<std::string> reason;
};

bool is_digit(char c) {
    // Compares directly instead of calling std::isdigit, which depends on the locale and is
    // undefined for a negative char, as bytes above 127 can be.
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // Only ASCII letters are folded.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Decimal digits after an optional "+", as an unsigned 64-bit number.
std::variant<std::uint64_t, std::string> read_unsigned(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    // Removes one sign at most, so "+5" is read as 5, while "++5", "-5" and a lone "+" are refused
    // below.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return std::string("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. The maximum is
        // 18446744073709551615: after 1844674407370955161 a final 5 still fits, because (max - 5)
        // / 10 is that same number, but for a 6 the limit is one lower and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::string("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

// A decimal number with an optional sign, fraction and exponent, or the
// words inf, infinity and nan in any case. Out-of-range magnitudes become an
// infinity or zero.
std::variant<double, std::string> read_number(std::string_view text) {
    const std::string refused = "invalid float literal";
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    // Needed only for the words below. For digits, strtod reads the sign from the full text.
    const bool negative = !text.empty() && text.front() == '-';
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (equals_ignoring_case(body, "nan")) return negative ? -std::nan("") : std::nan("");
    std::size_t i = 0;
    // Counts the digits on both sides of the point together, so "5." and ".5" are accepted while
    // "." and an empty text are not.
    std::size_t mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++mantissa_digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++mantissa_digits;
        }
    }
    if (mantissa_digits == 0) return refused;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < body.size() && is_digit(body[i]))
            ++i;
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        if (i == exponent_start) return refused;
    }
    // The whole text must have been consumed. "1.5s" stops at the s, and "0x10" stops at the x,
    // although strtod itself would read it as hexadecimal.
    if (i != body.size()) return refused;
    // Only the characters checked above reach strtod, and the program keeps
    // the "C" locale, so "." is the decimal point.
    const std::string copy(text);
    // The copy supplies the terminating null that strtod needs and a string_view does not promise.
    return std::strtod(copy.c_str(), nullptr);
}

// Turns raw text into the Value alternative that the option's field expects. It serves the command
// line, the environment and the defaults alike, so the same rules apply to all three.
std::variant<Value, ValueError> read_value(const OptionDefinition& option, const std::string& raw) {
    switch (option.kind()) {
        case ValueKind::Path:
            // Handled before the UTF-8 test on purpose: a file name may be any bytes the system
            // allows.
            return Value(std::filesystem::path(raw));
        case ValueKind::Flag:
            return Value(true);
        default:
            break;
    }
    if (!common::text::is_valid_utf8(raw)) return ValueError{};
    switch (option.kind()) {
        case ValueKind::Unsigned: {
            auto read = read_unsigned(raw);
            if (auto* value = std::get_if<std::uint64_t>(&read)) return Value(*value);
            return ValueError{std::get<std::string>(read)};
        }
        case ValueKind::Number: {
            auto read = read_number(raw);
            if (auto* value = std::get_if<double>(&read)) return Value(*value);
            return ValueError{std::get<std::string>(read)};
        }
        default:
            break;
    }
    // Reached only for the two text kinds, so a check set on a numeric option, a path or a flag
    // would not run. The check's own value replaces the raw text, which is how trimming takes
    // effect.
    if (option.value_check() != nullptr) {
        Checked checked = option.value_check()(raw);
        if (!checked.value) return ValueError{std::move(checked.reason)};
        return Value(std::move(*checked.value));
    }
    return Value(raw);
}

// Meant for one call of run(), which moves the result out of the object at the end. It borrows the
// arguments and the environment, so both must outlive it.
class Parser {
public:
    Parser(std::span<const std::string> arguments, const Environment& environment)
        : arguments_(arguments), environment_(environment) {}

    ParseOutcome run() {
        for (std::size_t i = 0; i < arguments_.size(); ++i) {
            const std::string& argument = arguments_[i];
            // No positional arguments exist, so whatever follows "--" is refused, even a second
            // "--". A trailing "--" is harmless.
            if (options_ended_) return unexpected(argument);
            if (argument == "--") {
                options_ended_ = true;
            } else if (argument == "-h" || argument == "--help") {
                // Answers for the level reached so far: "-h run" shows the program's help and "run
                // -h" that of run. Required options need not be present.
                return HelpRequest{
                    help_text(subcommand_, argument == "-h" ? HelpLength::Short : HelpLength::Long)};
            } else if (argument.starts_with("--")) {
                // The index is passed by reference, because an option may also consume the next
                // argument. A returned outcome is an error; none means carry on.
                if (auto outcome = take_option(i)) return std::move(*outcome);
            } else if (argument.starts_with("-") && argument != "-") {
                // There are no short options besides -h. A lone "-" passes this test and is
                // treated as an ordinary word.
                return unexpected(argument);
            } else if (subcommand_ != nullptr) {
                return unexpected(argument);
            } else if (argument == "help") {
                // Tested after the check for a current subcommand, so "run help" is an unexpected
                // argument, not a request for help.
                return help_command(arguments_.subspan(i + 1));
            } else if (auto outcome = enter_subcommand(argument)) {
                return std::move(*outcome);
            }
        }
        return finish();
    }

private:
    // One option with its checked value, waiting to be stored. The pointer leads into the static
    // tables, so it stays valid when the parser changes level.
    struct Given {
        const OptionDefinition* option;
        Value value;
    };

    const OptionDefinition* find_option(std::string_view name) const {
        // Searches the current level only, by exact name. Abbreviations are not accepted, and
        // options limited to the top level are no longer found once a subcommand has been entered.
        for (const OptionDefinition* option : options_at(subcommand_)) {
            if (option->long_name() == name) return option;
        }
        return nullptr;
    }

    std::optional<ParseOutcome> take_option(std::size_t& i) {
        const std::string& argument = arguments_[i];
        const std::size_t equals = argument.find('=');
        const std::string name =
            argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const OptionDefinition* option = find_option(name);
        if (option == nullptr) {
            return unexpected(equals == std::string::npos ? argument : argument.substr(0, equals));
        }
        std::string raw;
        if (!option->takes_value()) {
            if (equals != std::string::npos) {
                return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               shown(argument.substr(equals + 1)), option->dashed_name()));
            }
        } else if (equals != std::string::npos) {
            raw = argument.substr(equals + 1);
        } else if (i + 1 < arguments_.size() && !looks_like_option(arguments_[i + 1])) {
            // Advances the caller's index so that run() does not read the value again as an
            // argument. A lone "-" is accepted as a value; anything else starting with "-" has to
            // be attached with "=".
            raw = arguments_[++i];
        } else {
            std::string message =
                fmt::format("a value is required for '{}' but none was supplied", option->display());
            // No tip for "--", which ends the options and was hardly meant as the value.
            if (i + 1 < arguments_.size() && arguments_[i + 1] != "--") {
                message += fmt::format("\n\n  tip: a value that starts with '-' goes after '=': '{}={}'",
                                       option->dashed_name(), shown(arguments_[i + 1]));
            }
            return usage_error(std::move(message));
        }
        // Keeps at most one entry per option in given_, so the order of repeated values never has
        // to be decided.
        if (find_given(option) != nullptr) {
            return usage_error(
                fmt::format("the argument '{}' cannot be used multiple times", option->display()));
        }
        auto value = read_value(*option, raw);
        if (auto* error = std::get_if<ValueError>(&value)) return value_refused(*option, raw, *error);
        given_.push_back(Given{option, std::get<Value>(std::move(value))});
        return std::nullopt;
    }

    std::optional<ParseOutcome> enter_subcommand(const std::string& name) {
        for (const SubcommandDefinition& sub : program().subcommands) {
            if (sub.name == name) {
                subcommand_ = &sub;
                // Selects the variant alternative now, because storing an option's value later
                // requires the command to hold that struct.
                cli_.command = sub.make();
                return std::nullopt;
            }
        }
        return usage_error(fmt::format("unrecognized subcommand '{}'", shown(name)));
    }

    // Takes the words after "help" as names, not options, and always gives the long form. The
    // level is still the top one here, so errors show the program's usage line.
    ParseOutcome help_command(std::span<const std::string> rest) {
        if (rest.empty()) return HelpRequest{help_text(nullptr, HelpLength::Long)};
        if (rest.size() > 1) return unexpected(rest[1]);
        if (rest[0] == "help") return HelpRequest{help_command_help()};
        for (const SubcommandDefinition& sub : program().subcommands) {
            if (sub.name == rest[0]) return HelpRequest{help_text(&sub, HelpLength::Long)};
        }
        return usage_error(fmt::format("unrecognized subcommand '{}'", shown(rest[0])));
    }

    ParseOutcome finish() {
        // Comes before the environment and the defaults are added, so only options typed by the
        // user can conflict with each other.
        if (auto conflict = find_conflict()) return std::move(*conflict);
        std::vector<const OptionDefinition*> missing;
        // The order of the tests sets the precedence: command line, then variable, then default.
        // An option that has none of these and is not required keeps its field's initial value.
        for (const OptionDefinition* option : options_at(subcommand_)) {
            if (find_given(option) != nullptr) continue;
            if (!option->env_variable().empty()) {
                // A variable that is set counts, even when empty.
                if (auto raw = environment_(option->env_variable())) {
                    auto value = read_value(*option, *raw);
                    if (auto* error = std::get_if<ValueError>(&value))
                        return value_refused(*option, *raw, *error);
                    given_.push_back(Given{option, std::get<Value>(std::move(value))});
                    continue;
                }
            }
            if (option->default_value()) {
                // Taken without testing for an error, so a default that its own option would
                // refuse makes std::get throw here.
                given_.push_back(
                    Given{option, std::get<Value>(read_value(*option, *option->default_value()))});
            } else if (option->is_required()) {
                // Collected instead of reported at once, so that one message names all the missing
                // options.
                missing.push_back(option);
            }
        }
        if (!missing.empty()) {
            std::string message = "the following required arguments were not provided:";
            for (const OptionDefinition* option : missing)
                message += "\n  " + option->display();
            return usage_error(std::move(message));
        }
        // Runs after every check has passed, so an error never leaves a partly filled result. Each
        // option occurs once, so the order of storing does not matter.
        for (Given& given : given_)
            given.option->assign(cli_, std::move(given.value));
        return std::move(cli_);
    }

    std::optional<ParseOutcome> find_conflict() const {
        // Compares each pair in both directions, so a conflict declared on one option is enough.
        // The list is in command-line order, and the message names the option typed first before
        // the other. An option also meets itself here, which is harmless as long as it does not
        // list its own name.
        for (const Given& given : given_) {
            for (const Given& other : given_) {
                const auto& named = given.option->conflicts();
                const auto& named_back = other.option->conflicts();
                if (std::find(named.begin(), named.end(), other.option->long_name()) != named.end() ||
                    std::find(named_back.begin(), named_back.end(), given.option->long_name()) !=
                        named_back.end()) {
                    return usage_error(fmt::format("the argument '{}' cannot be used with '{}'",
                                                   given.option->display(), other.option->display()));
                }
            }
        }
        return std::nullopt;
    }

    const Given* find_given(const OptionDefinition* option) const {
        for (const Given& given : given_) {
            // Compares addresses, which works because each option exists once in the static
            // tables. The port options of run and demo are therefore different options.
            if (given.option == option) return &given;
        }
        return nullptr;
    }

    static bool looks_like_option(const std::string& argument) {
        return argument.starts_with("-") && argument != "-";
    }

    // An argument as it can be shown in a message.
    static std::string shown(std::string_view argument) { return common::utf8::decode_lossy(argument); }

    ParseOutcome value_refused(const OptionDefinition& option, const std::string& raw,
                               const ValueError& error) const {
        // The value is left out of this message because it is not text.
        if (!error.reason) return usage_error("invalid UTF-8 was detected in one or more arguments");
        return usage_error(
            fmt::format("invalid value '{}' for '{}': {}", shown(raw), option.display(), *error.reason));
    }

    ParseOutcome unexpected(const std::string& argument) const {
        return usage_error(fmt::format("unexpected argument '{}' found", shown(argument)));
    }

    ParseOutcome usage_error(std::string message) const {
        // The usage line is that of the level reached when the error was found, so a mistake after
        // "run" shows the required options of run.
        return UsageError{fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                                      message, usage_line(subcommand_))};
    }

    std::span<const std::string> arguments_;
    const Environment& environment_;
    Cli cli_;
    const SubcommandDefinition* subcommand_ = nullptr;
    std::vector<Given> given_;
    bool options_ended_ = false;
};

}  // namespace

ParseOutcome parse(std::span<const std::string> arguments, const Environment& environment) {
    return Parser(arguments, environment).run();
}

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // The name is copied to get a terminating null. The result is copied as well, since the
        // pointer from getenv may stop being valid when the environment changes.
        const char* value = std::getenv(std::string(name).c_str());
        // Null means not set. A variable set to nothing gives an empty string instead, which
        // finish() accepts as a given value.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

}  // namespace bv_gateway::cli
