#pragma once

#include <string>

#include "cli/definition.hpp"

namespace bv_gateway::cli {

enum class HelpLength { Short, Long };  // -h, --help

// "ra-zizerov [OPTIONS] [COMMAND]", "ra-zizerov run [OPTIONS] --url <URL> ..."
[[nodiscard]] std::string usage_line(const SubcommandDefinition* subcommand);

// The help of the program (subcommand null) or of one subcommand.
[[nodiscard]] std::string help_text(const SubcommandDefinition* subcommand, HelpLength length);

// The help of the help subcommand itself.
[[nodiscard]] std::string help_command_help();

}  // namespace bv_gateway::cli
