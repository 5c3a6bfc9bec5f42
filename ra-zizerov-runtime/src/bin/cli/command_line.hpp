#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// The program's command line, as parsed: the top-level options and the
// subcommand with its values. Field names are the options' long names.
namespace bv_gateway::cli {

struct ListMidi {};

struct Run {
    std::string url;
    std::string token;
    std::string display_id;
    std::string connector_id;
    std::optional<std::string> port;
    std::optional<std::string> virtual_port;
    std::optional<std::string> bvtime_wt_url;
    std::optional<std::string> bvtime_ws_url;
    bool bvtime_skip_cert_verify = false;
    bool manual_clock = false;
    std::uint64_t heartbeat_s = 0;
};

struct Consume {
    std::string url;
    std::string token;
    std::string display_id;
    std::string connector_id;
    std::string midi_in;
    std::string media_id;  // trimmed, never blank
    std::uint64_t timecode_offset_ms = 0;
    std::optional<std::string> frame_rate;
    std::optional<std::string> bvtime_wt_url;
    std::optional<std::string> bvtime_ws_url;
    bool bvtime_skip_cert_verify = false;
    bool manual_clock = false;
    std::uint64_t heartbeat_s = 0;
};

struct Loopback {
    std::optional<std::string> port_out;
    std::optional<std::string> ltc_out;
    std::optional<std::string> port_in;
    std::optional<std::string> ltc_in;
    std::string frame_rate;
    double start_in_s = 0;
    double preroll_s = 0;
    double duration_s = 0;
};

struct Sniff {
    std::optional<std::string> emit;
    double seconds = 0;
};

struct Demo {
    std::optional<std::string> port;
    std::optional<std::string> virtual_port;
    bool dry_run = false;
    std::string frame_rate;
    double start_in_s = 0;
    double preroll_s = 0;
    double duration_s = 0;
};

using Command = std::variant<ListMidi, Run, Consume, Loopback, Sniff, Demo>;

struct Cli {
    std::optional<std::filesystem::path> config;
    bool allow_multiple = false;
    std::optional<Command> command;  // none: serve mode
};

// What the process does when the command line is not a plain request to run.
struct HelpRequest {
    std::string text;  // for standard output, exit status 0
};
struct UsageError {
    std::string text;  // the message and usage, for standard error, exit status 2
};

using ParseOutcome = std::variant<Cli, HelpRequest, UsageError>;

// Looks an environment variable up: none when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the arguments after the program name, taken as the operating
// system's bytes (an argument need not be valid text until an option that
// takes text reads it).
[[nodiscard]] ParseOutcome parse(std::span<const std::string> arguments, const Environment& environment);

// The process's own environment.
[[nodiscard]] Environment process_environment();

}  // namespace bv_gateway::cli
