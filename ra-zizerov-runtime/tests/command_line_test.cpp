/*
 * Gives argument lists and made-up environments to parse and checks which outcome comes back: a
 * parsed Cli, a help text or a usage error. A parsed result is flattened by describe into one
 * line, so a table row can state the options, defaults included, as a single string. Help and
 * error texts are matched by fragments in the table, and the tests after it look closer at the
 * layout, order and defaults of the help. Each parse gets its own lookup function for variables,
 * so rows don't affect each other.
 */
#include "cli/command_line.hpp"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/number_text.hpp"

namespace bv_gateway::cli {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Wraps a map as the lookup function that parse takes. The lambda holds its own copy of the map,
// so it stays valid after the caller's map, which may be a temporary, is gone.
Environment environment_of(const Env& variables) {
    return [variables](std::string_view name) -> std::optional<std::string> {
        // The std::less<> in the map type lets find take the string_view directly; with the
        // default comparison this line would not compile.
        const auto found = variables.find(name);
        // An unset variable must stay different from one set to an empty string: the table expects
        // the first to leave --token missing, which is an error, and the second to supply an empty
        // token.
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// The environment is empty unless a test passes one, so a BV_GATEWAY_TOKEN set on the machine that
// runs the tests is not handed to the parser and can't fill in a missing --token.
ParseOutcome parse_with(const std::vector<std::string>& argv, const Env& env = {}) {
    return parse(argv, environment_of(env));
}

// The quotes keep an option given as empty apart from one not given: the loopback row with
// --ltc-out= expects ltc_out='' while the legs left out show as None.
std::string shown(const std::optional<std::string>& text) {
    return text ? fmt::format("'{}'", *text) : "None";
}

// The debug form keeps the decimal point and the sign of zero, so the table expects 8.0 rather
// than 8, and -0.0 for --seconds=-0. The help texts write the same default as plain 8.
std::string shown(double x) {
    return common::number_text::debug(x);
}

// Every field of a parsed command line, in declaration order.
std::string describe(const Cli& cli) {
    // The top-level part ends with a space so that the command's text can follow at once. kTop is
    // this same prefix for a command line without top-level options and has to be changed together
    // with it.
    std::string out = fmt::format("config={} allow_multiple={} ",
                                  cli.config ? "'" + cli.config->string() + "'" : "None", cli.allow_multiple);
    // Serve mode is the absence of a command, not a command of its own, which is why the word
    // serve typed as a subcommand is refused in the table.
    if (!cli.command) return out + "serve";
    // The return type is spelled out because one branch returns a string literal and the others a
    // std::string. Without it the lambda would have different return types for different commands,
    // and std::visit needs a single one.
    return out + std::visit(
                     [](const auto& c) -> std::string {
                         using C = std::decay_t<decltype(c)>;
                         // Only the matching branch is compiled for a given command type, so a
                         // branch may name fields that the other types lack.
                         if constexpr (std::is_same_v<C, ListMidi>) {
                             return "list-midi";
                         } else if constexpr (std::is_same_v<C, Run>) {
                             // The field order and spacing are a format that kRunDefaults and the
                             // run rows of the table repeat by hand. A new field has to be added
                             // here and in those strings, or it goes unchecked.
                             return fmt::format(
                                 "run url='{}' token='{}' display_id='{}' connector_id='{}' port={} "
                                 "virtual_port={} wt={} ws={} skip_verify={} manual_clock={} heartbeat_s={}",
                                 c.url, c.token, c.display_id, c.connector_id, shown(c.port),
                                 shown(c.virtual_port), shown(c.bvtime_wt_url), shown(c.bvtime_ws_url),
                                 c.bvtime_skip_cert_verify, c.manual_clock, c.heartbeat_s);
                         } else if constexpr (std::is_same_v<C, Consume>) {
                             // Options that must be given or have a text default are quoted
                             // directly, and optional ones go through shown. The offset and the
                             // heartbeat are whole numbers, so they print without a decimal point,
                             // as in offset_ms=3600000.
                             return fmt::format(
                                 "consume url='{}' token='{}' display_id='{}' connector_id='{}' midi_in='{}' "
                                 "media_id='{}' offset_ms={} frame_rate={} wt={} ws={} skip_verify={} "
                                 "manual_clock={} heartbeat_s={}",
                                 c.url, c.token, c.display_id, c.connector_id, c.midi_in, c.media_id,
                                 c.timecode_offset_ms, shown(c.frame_rate), shown(c.bvtime_wt_url),
                                 shown(c.bvtime_ws_url), c.bvtime_skip_cert_verify, c.manual_clock,
                                 c.heartbeat_s);
                         } else if constexpr (std::is_same_v<C, Loopback>) {
                             return fmt::format(
                                 "loopback port_out={} ltc_out={} port_in={} ltc_in={} frame_rate='{}' "
                                 "start_in_s={} preroll_s={} duration_s={}",
                                 shown(c.port_out), shown(c.ltc_out), shown(c.port_in), shown(c.ltc_in),
                                 c.frame_rate, shown(c.start_in_s), shown(c.preroll_s), shown(c.duration_s));
                         } else if constexpr (std::is_same_v<C, Sniff>) {
                             return fmt::format("sniff emit={} seconds={}", shown(c.emit), shown(c.seconds));
                         } else {
                             // The last branch tests for no type: a new command type would land
                             // here, and would compile only if it had the fields used below.
                             return fmt::format(
                                 "demo port={} virtual_port={} dry_run={} frame_rate='{}' start_in_s={} "
                                 "preroll_s={} duration_s={}",
                                 shown(c.port), shown(c.virtual_port), c.dry_run, c.frame_rate,
                                 shown(c.start_in_s), shown(c.preroll_s), shown(c.duration_s));
                         }
                     },
                     *cli.command);
}

// The smallest run command that parses in an empty environment. Rows extend it through with, so
// that a row differs from a valid command only in the point it tests; rows that leave out a
// required option spell out their own list.
const std::vector<std::string> kRun = {"run", "--url", "wss://a/x", "--token", "t", "--display-id", "d"};
// The consume counterpart has two more required options, --midi-in and --media-id. The space
// inside the port name also shows that one element of the list is one value and is not split
// again.
const std::vector<std::string> kConsume = {"consume",   "--url",        "u", "--token",
                                           "t",         "--display-id", "d", "--midi-in",
                                           "IAC Bus 1", "--media-id",   "m1"};

// Takes base by value, so kRun and kConsume stay as they are for the next row. The extra arguments
// go to the end, which matters where position does: putting a list in front of with(kRun, more)
// gives options on both sides of the subcommand name, as the row with two --config options needs.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Has to end in the heartbeat's two characters, 10. The rows for 0 and for the largest heartbeat
// cut them off with size() - 2 and append their own number, so "heartbeat_s=10" becomes
// "heartbeat_s=0".
const std::string kRunDefaults =
    "run url='wss://a/x' token='t' display_id='d' connector_id='ra-zizerov' port=None virtual_port=None "
    "wt=None "
    "ws=None skip_verify=false manual_clock=false heartbeat_s=10";
// The rows on trimming cut this text at "media_id=" and at " offset_ms" and put another id between
// them, so media_id='m1' becomes media_id='abc'. Both markers must stay in the text, in this
// order.
const std::string kConsumeDefaults =
    "consume url='u' token='t' display_id='d' connector_id='ra-zizerov' midi_in='IAC Bus 1' media_id='m1' "
    "offset_ms=0 frame_rate=None wt=None ws=None skip_verify=false manual_clock=false heartbeat_s=10";
// Fits only rows without --config and --allow-multiple; rows that use either one write out the
// whole prefix.
const std::string kTop = "config=None allow_multiple=false ";

// Names the kind of outcome a row must produce. A row with the wrong kind fails before its text is
// compared.
enum class Expect { Parsed, Help, Usage };

struct Case {
    // Shown with a failure, since the rows share the same few checks and the source line alone
    // would not tell which row failed.
    std::string name;
    // Starts with the first real argument and holds no program name, so an empty list means serve
    // mode.
    std::vector<std::string> argv;
    // The variables this row's parse can look up; with {} even the token has to come from argv.
    Env env;
    Expect expect;
    // Parsed: the whole description; help and usage: a fragment of the text.
    std::string expected;
};

// Several rows fix the order in which problems are reported. Arguments are taken from left to
// right, so --bogus before --help is a usage error, and so is a bad heartbeat before --help.
// Missing required options are looked at last, which is why run --help gives help although nothing
// required is there. Of two options that exclude each other, the one given first is named first in
// the message, hence the paired rows with --port and --virtual-port swapped. --config may stand
// before or after the subcommand name but not both; --allow-multiple only before it.
TEST(CommandLine, ParsesOrRefusesEveryForm) {
    // The byte 0xe9 begins a three-byte UTF-8 sequence, so at the end of a string it is invalid.
    // The --config row keeps it unchanged because a path need not be text, while --url and
    // --media-id refuse it.
    const std::string bad_utf8 = "caf\xe9";
    // A value that starts with a dash must be attached: --seconds -1 is refused with the tip
    // '--seconds=-1', and only a lone dash passes as a separate value. Whole numbers are read as
    // decimal, so "+7" is 7 and "010" is 10, not octal 8; 18446744073709551615 is the largest
    // unsigned 64-bit number, and one more is refused as too large. Seconds are doubles without
    // such a limit: 1e400 is past the largest double and reads as infinity. Media ids lose white
    // space at both ends, including U+3000 and U+00A0, but keep it inside.
    const Case cases[] = {
        // Serve mode and the top-level options.
        {"no arguments is serve mode", {}, {}, Expect::Parsed, kTop + "serve"},
        {"top-level options",
         {"--allow-multiple", "--config", "/etc/bridge.toml"},
         {},
         Expect::Parsed,
         "config='/etc/bridge.toml' allow_multiple=true serve"},
        {"config attached with =",
         {"--config=a=b.toml"},
         {},
         Expect::Parsed,
         "config='a=b.toml' allow_multiple=false serve"},
        {"a config path need not be text",
         {"--config", bad_utf8},
         {},
         Expect::Parsed,
         "config='" + bad_utf8 + "' allow_multiple=false serve"},
        {"top-level options before a subcommand are kept and ignored",
         {"--config", "c.toml", "--allow-multiple", "list-midi"},
         {},
         Expect::Parsed,
         "config='c.toml' allow_multiple=true list-midi"},
        {"config after the subcommand name",
         with(kRun, {"--config", "x.toml"}),
         {},
         Expect::Parsed,
         "config='x.toml' allow_multiple=false " + kRunDefaults},
        {"allow-multiple after the subcommand name",
         with(kRun, {"--allow-multiple"}),
         {},
         Expect::Usage,
         "unexpected argument '--allow-multiple' found"},
        {"config before and after the subcommand name",
         with({"--config", "a"}, with(kRun, {"--config", "b"})),
         {},
         Expect::Usage,
         "the argument '--config <CONFIG>' cannot be used multiple times"},
        {"allow-multiple twice",
         {"--allow-multiple", "--allow-multiple"},
         {},
         Expect::Usage,
         "the argument '--allow-multiple' cannot be used multiple times"},
        {"unknown subcommand", {"serve"}, {}, Expect::Usage, "unrecognized subcommand 'serve'"},
        {"unknown option", {"--verbose"}, {}, Expect::Usage, "unexpected argument '--verbose' found"},
        {"unknown short option", {"-v"}, {}, Expect::Usage, "unexpected argument '-v' found"},
        {"subcommand without options takes none",
         {"list-midi", "--url", "x"},
         {},
         Expect::Usage,
         "unexpected argument '--url' found"},
        {"stray positional argument",
         with(kRun, {"extra"}),
         {},
         Expect::Usage,
         "unexpected argument 'extra' found"},
        {"nothing after --",
         with(kRun, {"--", "--url"}),
         {},
         Expect::Usage,
         "unexpected argument '--url' found"},
        {"flag with a value",
         {"demo", "--dry-run=yes"},
         {},
         Expect::Usage,
         "unexpected value 'yes' for '--dry-run' found; no more were expected"},

        // run: required options, the token variable, defaults, conflicts.
        {"run with its required options", kRun, {}, Expect::Parsed, kTop + kRunDefaults},
        {"run without a token",
         {"run", "--url", "u", "--display-id", "d"},
         {},
         Expect::Usage,
         "the following required arguments were not provided:\n  --token <TOKEN>\n\nUsage: ra-zizerov run"},
        {"run missing everything lists every required option",
         {"run"},
         {},
         Expect::Usage,
         "  --url <URL>\n  --token <TOKEN>\n  --display-id <DISPLAY_ID>\n"},
        {"token from the variable",
         {"run", "--url", "u", "--display-id", "d"},
         {{"BV_GATEWAY_TOKEN", "env-tok"}},
         Expect::Parsed,
         kTop + "run url='u' token='env-tok' display_id='d' connector_id='ra-zizerov' port=None "
                "virtual_port=None "
                "wt=None ws=None skip_verify=false manual_clock=false heartbeat_s=10"},
        {"an empty token variable is a token",
         {"run", "--url", "u", "--display-id", "d"},
         {{"BV_GATEWAY_TOKEN", ""}},
         Expect::Parsed,
         kTop + "run url='u' token='' display_id='d' connector_id='ra-zizerov' port=None virtual_port=None "
                "wt=None ws=None skip_verify=false manual_clock=false heartbeat_s=10"},
        {"the command line wins over the variable",
         kRun,
         {{"BV_GATEWAY_TOKEN", "env-tok"}},
         Expect::Parsed,
         kTop + kRunDefaults},
        {"every run option",
         with(kRun, {"--heartbeat-s", "+7", "--connector-id", "c", "--virtual-port", "V", "--bvtime-wt-url",
                     "https://w", "--bvtime-ws-url=wss://s", "--bvtime-skip-cert-verify"}),
         {},
         Expect::Parsed,
         kTop + "run url='wss://a/x' token='t' display_id='d' connector_id='c' port=None virtual_port='V' "
                "wt='https://w' ws='wss://s' skip_verify=true manual_clock=false heartbeat_s=7"},
        {"manual clock with skip-verify",
         with(kRun, {"--manual-clock", "--bvtime-skip-cert-verify", "--port", "IAC"}),
         {},
         Expect::Parsed,
         kTop + "run url='wss://a/x' token='t' display_id='d' connector_id='ra-zizerov' port='IAC' "
                "virtual_port=None wt=None ws=None skip_verify=true manual_clock=true heartbeat_s=10"},
        {"port with virtual-port",
         with(kRun, {"--port", "a", "--virtual-port", "b"}),
         {},
         Expect::Usage,
         "the argument '--port <PORT>' cannot be used with '--virtual-port <VIRTUAL_PORT>'"},
        {"virtual-port with port, the other way round",
         with(kRun, {"--virtual-port", "b", "--port", "a"}),
         {},
         Expect::Usage,
         "the argument '--virtual-port <VIRTUAL_PORT>' cannot be used with '--port <PORT>'"},
        {"manual clock with a WebTransport URL",
         with(kRun, {"--manual-clock", "--bvtime-wt-url", "x"}),
         {},
         Expect::Usage,
         "'--manual-clock' cannot be used with '--bvtime-wt-url <BVTIME_WT_URL>'"},
        {"WebSocket URL with manual clock",
         with(kRun, {"--bvtime-ws-url", "x", "--manual-clock"}),
         {},
         Expect::Usage,
         "the argument '--bvtime-ws-url <BVTIME_WS_URL>' cannot be used with '--manual-clock'"},
        {"url twice",
         with(kRun, {"--url", "again"}),
         {},
         Expect::Usage,
         "the argument '--url <URL>' cannot be used multiple times"},
        {"flag twice",
         with(kRun, {"--manual-clock", "--manual-clock"}),
         {},
         Expect::Usage,
         "the argument '--manual-clock' cannot be used multiple times"},
        {"empty attached value",
         {"run", "--url=", "--token", "t", "--display-id", "d"},
         {},
         Expect::Parsed,
         kTop + "run url='' token='t' display_id='d' connector_id='ra-zizerov' port=None virtual_port=None "
                "wt=None "
                "ws=None skip_verify=false manual_clock=false heartbeat_s=10"},
        {"a lone dash is a value",
         {"run", "--url", "-", "--token", "-", "--display-id", "d"},
         {},
         Expect::Parsed,
         kTop + "run url='-' token='-' display_id='d' connector_id='ra-zizerov' port=None virtual_port=None "
                "wt=None ws=None skip_verify=false manual_clock=false heartbeat_s=10"},
        {"a value that starts with a dash must be attached",
         {"run", "--url", "-x"},
         {},
         Expect::Usage,
         "a value is required for '--url <URL>' but none was supplied\n\n  tip: a value that starts with '-' "
         "goes "
         "after '=': '--url=-x'"},
        {"a dash value attached",
         {"run", "--url=-x", "--token", "t", "--display-id", "d"},
         {},
         Expect::Parsed,
         kTop + "run url='-x' token='t' display_id='d' connector_id='ra-zizerov' port=None virtual_port=None "
                "wt=None ws=None skip_verify=false manual_clock=false heartbeat_s=10"},
        {"value missing at the end",
         {"run", "--url"},
         {},
         Expect::Usage,
         "a value is required for '--url <URL>' but none was supplied"},
        {"text that is not UTF-8",
         {"run", "--url", bad_utf8},
         {},
         Expect::Usage,
         "invalid UTF-8 was detected in one or more arguments"},

        // Unsigned values: decimal digits after an optional plus sign.
        {"heartbeat 0",
         with(kRun, {"--heartbeat-s", "0"}),
         {},
         Expect::Parsed,
         kTop + kRunDefaults.substr(0, kRunDefaults.size() - 2) + "0"},
        {"heartbeat at the top of the range",
         with(kRun, {"--heartbeat-s", "18446744073709551615"}),
         {},
         Expect::Parsed,
         kTop + kRunDefaults.substr(0, kRunDefaults.size() - 2) + "18446744073709551615"},
        {"leading zeros are decimal",
         with(kRun, {"--heartbeat-s", "010"}),
         {},
         Expect::Parsed,
         kTop + kRunDefaults},
        {"negative heartbeat, separate",
         with(kRun, {"--heartbeat-s", "-5"}),
         {},
         Expect::Usage,
         "a value is required for '--heartbeat-s <HEARTBEAT_S>'"},
        {"negative heartbeat, attached",
         with(kRun, {"--heartbeat-s=-5"}),
         {},
         Expect::Usage,
         "invalid value '-5' for '--heartbeat-s <HEARTBEAT_S>': invalid digit found in string"},
        {"negative offset",
         with(kConsume, {"--timecode-offset-ms=-1"}),
         {},
         Expect::Usage,
         "invalid value '-1' for '--timecode-offset-ms <TIMECODE_OFFSET_MS>': invalid digit found in string"},
        {"heartbeat past the range",
         with(kRun, {"--heartbeat-s", "18446744073709551616"}),
         {},
         Expect::Usage,
         "number too large to fit in target type"},
        {"hexadecimal heartbeat",
         with(kRun, {"--heartbeat-s", "0x10"}),
         {},
         Expect::Usage,
         "invalid digit found in string"},
        {"fractional heartbeat",
         with(kRun, {"--heartbeat-s", "1.5"}),
         {},
         Expect::Usage,
         "invalid digit found in string"},
        {"plus sign alone",
         with(kRun, {"--heartbeat-s", "+"}),
         {},
         Expect::Usage,
         "invalid digit found in string"},
        {"blank heartbeat",
         with(kRun, {"--heartbeat-s", " 5"}),
         {},
         Expect::Usage,
         "invalid digit found in string"},
        {"empty heartbeat",
         with(kRun, {"--heartbeat-s="}),
         {},
         Expect::Usage,
         "cannot parse integer from empty string"},

        // consume: media id, frame rate, offset.
        {"consume defaults", kConsume, {}, Expect::Parsed, kTop + kConsumeDefaults},
        {"consume with every value",
         with(kConsume, {"--timecode-offset-ms", "3600000", "--frame-rate", "29.97ndf", "--heartbeat-s", "0",
                         "--manual-clock", "--connector-id", "c"}),
         {},
         Expect::Parsed,
         kTop + "consume url='u' token='t' display_id='d' connector_id='c' midi_in='IAC Bus 1' media_id='m1' "
                "offset_ms=3600000 frame_rate='29.97ndf' wt=None ws=None skip_verify=false manual_clock=true "
                "heartbeat_s=0"},
        {"media id trimmed",
         {"consume", "--url", "u", "--token", "t", "--display-id", "d", "--midi-in", "IAC Bus 1",
          "--media-id", "  abc  "},
         {},
         Expect::Parsed,
         kTop + kConsumeDefaults.substr(0, kConsumeDefaults.find("media_id=")) + "media_id='abc'" +
             kConsumeDefaults.substr(kConsumeDefaults.find(" offset_ms"))},
        {"media id trimmed of Unicode white space",
         {"consume", "--url", "u", "--token", "t", "--display-id", "d", "--midi-in", "IAC Bus 1",
          "--media-id=\u3000a b\u00a0\t"},
         {},
         Expect::Parsed,
         kTop + kConsumeDefaults.substr(0, kConsumeDefaults.find("media_id=")) + "media_id='a b'" +
             kConsumeDefaults.substr(kConsumeDefaults.find(" offset_ms"))},
        {"blank media id",
         {"consume", "--url", "u", "--token", "t", "--display-id", "d", "--midi-in", "m", "--media-id",
          "   "},
         {},
         Expect::Usage,
         "error: invalid value '   ' for '--media-id <MEDIA_ID>': --media-id cannot be blank: name the "
         "catalog "
         "media this session drives, or run in serve mode and let the cloud player command one\n"},
        {"empty media id",
         {"consume", "--url", "u", "--token", "t", "--display-id", "d", "--midi-in", "m", "--media-id="},
         {},
         Expect::Usage,
         "--media-id cannot be blank"},
        {"media id that is not UTF-8",
         {"consume", "--url", "u", "--token", "t", "--display-id", "d", "--midi-in", "m", "--media-id",
          bad_utf8},
         {},
         Expect::Usage,
         "invalid UTF-8 was detected in one or more arguments"},
        {"consume without media id or midi input",
         {"consume", "--url", "u", "--token", "t", "--display-id", "d"},
         {},
         Expect::Usage,
         "not provided:\n  --midi-in <MIDI_IN>\n  --media-id <MEDIA_ID>\n"},
        {"consume conflicts",
         with(kConsume, {"--bvtime-wt-url", "x", "--manual-clock"}),
         {},
         Expect::Usage,
         "cannot be used with '--manual-clock'"},

        // Numbers: doubles with exponents, infinities and not-a-number.
        {"sniff defaults", {"sniff"}, {}, Expect::Parsed, kTop + "sniff emit=None seconds=8.0"},
        {"sniff minus one attached",
         {"sniff", "--seconds=-1", "--emit", "IAC"},
         {},
         Expect::Parsed,
         kTop + "sniff emit='IAC' seconds=-1.0"},
        {"sniff minus one separate", {"sniff", "--seconds", "-1"}, {}, Expect::Usage, "'--seconds=-1'"},
        {"sniff NaN",
         {"sniff", "--seconds", "NaN"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=NaN"},
        {"sniff infinity",
         {"sniff", "--seconds", "inf"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=inf"},
        {"sniff Infinity with a sign",
         {"sniff", "--seconds=-Infinity"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=-inf"},
        {"sniff exponent",
         {"sniff", "--seconds", "1.5E3"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=1500.0"},
        {"sniff plus sign and bare fraction",
         {"sniff", "--seconds", "+.5"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=0.5"},
        {"sniff trailing point",
         {"sniff", "--seconds", "5."},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=5.0"},
        {"sniff overflow reads as infinity",
         {"sniff", "--seconds", "1e400"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=inf"},
        {"sniff minus zero",
         {"sniff", "--seconds=-0"},
         {},
         Expect::Parsed,
         kTop + "sniff emit=None seconds=-0.0"},
        {"sniff words",
         {"sniff", "--seconds", "ten"},
         {},
         Expect::Usage,
         "invalid value 'ten' for '--seconds <SECONDS>': invalid float literal"},
        {"sniff hexadecimal", {"sniff", "--seconds", "0x10"}, {}, Expect::Usage, "invalid float literal"},
        {"sniff lone point", {"sniff", "--seconds", "."}, {}, Expect::Usage, "invalid float literal"},
        {"sniff bare exponent", {"sniff", "--seconds", "1e"}, {}, Expect::Usage, "invalid float literal"},
        {"sniff white space", {"sniff", "--seconds", " 1"}, {}, Expect::Usage, "invalid float literal"},
        {"sniff NaN payload", {"sniff", "--seconds", "nan(1)"}, {}, Expect::Usage, "invalid float literal"},
        {"sniff empty", {"sniff", "--seconds="}, {}, Expect::Usage, "invalid float literal"},

        // loopback and demo: frame rate and numeric defaults.
        {"loopback defaults",
         {"loopback"},
         {},
         Expect::Parsed,
         kTop + "loopback port_out=None ltc_out=None port_in=None ltc_in=None frame_rate='25' start_in_s=6.0 "
                "preroll_s=4.0 duration_s=30.0"},
        {"loopback legs and values",
         {"loopback", "--ltc-out=", "--port-in", "IAC", "--frame-rate", "29.97", "--duration-s", "1800",
          "--preroll-s=-2.5"},
         {},
         Expect::Parsed,
         kTop +
             "loopback port_out=None ltc_out='' port_in='IAC' ltc_in=None frame_rate='29.97' start_in_s=6.0 "
             "preroll_s=-2.5 duration_s=1800.0"},
        {"loopback two emit legs",
         {"loopback", "--port-out", "a", "--ltc-out", "b"},
         {},
         Expect::Usage,
         "the argument '--port-out <PORT_OUT>' cannot be used with '--ltc-out <LTC_OUT>'"},
        {"loopback two track legs",
         {"loopback", "--ltc-in", "b", "--port-in", "a"},
         {},
         Expect::Usage,
         "the argument '--ltc-in <LTC_IN>' cannot be used with '--port-in <PORT_IN>'"},
        {"demo defaults",
         {"demo"},
         {},
         Expect::Parsed,
         kTop + "demo port=None virtual_port=None dry_run=false frame_rate='25' start_in_s=8.0 preroll_s=5.0 "
                "duration_s=20.0"},
        {"demo values",
         {"demo", "--dry-run", "--virtual-port", "V", "--start-in-s", "1e1", "--frame-rate", "30"},
         {},
         Expect::Parsed,
         kTop + "demo port=None virtual_port='V' dry_run=true frame_rate='30' start_in_s=10.0 preroll_s=5.0 "
                "duration_s=20.0"},
        {"demo port with virtual-port",
         {"demo", "--port", "a", "--virtual-port", "b"},
         {},
         Expect::Usage,
         "cannot be used with '--virtual-port <VIRTUAL_PORT>'"},

        // Help at every level.
        {"top-level --help", {"--help"}, {}, Expect::Help, "Usage: ra-zizerov [OPTIONS] [COMMAND]\n"},
        {"top-level -h", {"-h"}, {}, Expect::Help, "Commands:\n  list-midi"},
        {"help subcommand", {"help"}, {}, Expect::Help, "Commands:\n  list-midi"},
        {"help of a subcommand", {"help", "sniff"}, {}, Expect::Help, "Usage: ra-zizerov sniff [OPTIONS]\n"},
        {"help of help", {"help", "help"}, {}, Expect::Help, "Usage: ra-zizerov help [COMMAND]\n"},
        {"help of two subcommands",
         {"help", "run", "demo"},
         {},
         Expect::Usage,
         "unexpected argument 'demo' found"},
        {"help of an unknown subcommand",
         {"help", "serve"},
         {},
         Expect::Usage,
         "unrecognized subcommand 'serve'"},
        {"help with required options missing",
         {"run", "--help"},
         {},
         Expect::Help,
         "Usage: ra-zizerov run [OPTIONS] --url <URL> --token <TOKEN> --display-id <DISPLAY_ID>\n"},
        {"help after other options",
         {"--config", "x", "demo", "--dry-run", "-h"},
         {},
         Expect::Help,
         "Usage: ra-zizerov demo [OPTIONS]\n"},
        {"an error before the help request wins",
         {"--bogus", "--help"},
         {},
         Expect::Usage,
         "unexpected argument '--bogus' found"},
        {"help after a subcommand's usage error",
         {"run", "--url=-5", "--heartbeat-s=x", "--help"},
         {},
         Expect::Usage,
         "invalid value 'x'"},
    };
    for (const Case& c : cases) {
        // The trace lasts until the end of this pass, so a failure carries the name of its own row
        // and not of earlier ones.
        SCOPED_TRACE(c.name);
        const ParseOutcome outcome = parse_with(c.argv, c.env);
        // There is no default branch, so a compiler can warn when a new Expect value is left out
        // here.
        switch (c.expect) {
            case Expect::Parsed: {
                // get_if gives null instead of throwing when the outcome is of another kind, which
                // lets the check below print the parser's own error text for a row that should
                // have parsed.
                const Cli* cli = std::get_if<Cli>(&outcome);
                // Has to be an ASSERT because cli is dereferenced next. It leaves the whole test
                // function, so the rows after a row of the wrong kind are not run.
                ASSERT_NE(cli, nullptr)
                    << (std::holds_alternative<UsageError>(outcome) ? std::get<UsageError>(outcome).text
                                                                    : "help");
                // Compares the full description, so an option that also changes a field it should
                // not touch fails here.
                EXPECT_EQ(describe(*cli), c.expected);
                break;
            }
            case Expect::Help: {
                const HelpRequest* help = std::get_if<HelpRequest>(&outcome);
                ASSERT_NE(help, nullptr);
                EXPECT_NE(help->text.find(c.expected), std::string::npos) << help->text;
                break;
            }
            case Expect::Usage: {
                const UsageError* usage = std::get_if<UsageError>(&outcome);
                ASSERT_NE(usage, nullptr);
                EXPECT_NE(usage->text.find(c.expected), std::string::npos) << usage->text;
                // Whatever fragment the row looks for, a usage error must have the same frame:
                // "error: " in front, then the message, a blank line and the hint about --help
                // with a closing line break.
                EXPECT_TRUE(usage->text.starts_with("error: ")) << usage->text;
                EXPECT_TRUE(usage->text.ends_with("\n\nFor more information, try '--help'.\n"))
                    << usage->text;
                break;
            }
        }
    }
}

// Copies the help text out, because outcome ends with this function. An error or a parsed command
// gives a fixed phrase instead, so a search for an expected help line fails and the phrase shows
// up in the message.
std::string help_of(const std::vector<std::string>& argv, const Env& env = {}) {
    const ParseOutcome outcome = parse_with(argv, env);
    const HelpRequest* help = std::get_if<HelpRequest>(&outcome);
    return help != nullptr ? help->text : "(not a help request)";
}

TEST(CommandLine, TopLevelHelpListsTheSubcommandsInOrder) {
    const std::string help = help_of({"--help"});
    EXPECT_TRUE(
        help.starts_with("Brenovalt Vudiduri Vodovi (plan-21). No subcommand = run from the config file, "
                         "with the local setup/status page.\n\nUsage: ra-zizerov [OPTIONS] [COMMAND]\n"))
        << help;
    // Starting at this heading keeps the usage line above it out of the search for the names.
    std::size_t at = help.find("Commands:\n");
    // The loop searches from this position, so without the heading its results would mean nothing
    // and the test stops.
    ASSERT_NE(at, std::string::npos);
    // The names are padded to one column, two spaces past list-midi, the longest with nine
    // letters, so run is followed by eight spaces. The first and last entries are matched to the
    // end of their line, the others by their opening words.
    for (const char* name :
         {"  list-midi  List available MIDI output ports\n", "  run        Connect to the authority",
          "  consume    Consume external MTC", "  loopback   Hardware loopback bench",
          "  sniff      Diagnostic: open EVERY MIDI input", "  demo       Run a self-contained demo",
          "  help       Print this message or the help of the given subcommand(s)\n"}) {
        // Each search begins at the previous hit, so a subcommand listed too early is not found
        // and fails. After a miss, at holds npos and the names that follow are reported as well;
        // the first one reported is the one to look at.
        const std::size_t next = help.find(name, at);
        EXPECT_NE(next, std::string::npos) << name;
        at = next;
    }
    // An option without a short form starts after six spaces, the width of "  -h, ", so that the
    // long names line up with --help.
    EXPECT_NE(
        help.find("      --config <CONFIG>  Config file for serve mode (default: $BV_GATEWAY_CONFIG, then "
                  "./ra-zizerov.toml, then the platform config dir)\n"),
        std::string::npos)
        << help;
    EXPECT_NE(help.find("      --allow-multiple   Serve mode refuses to start"), std::string::npos) << help;
    // Matching the end of the text also shows that the help option comes last and nothing is
    // printed after it.
    EXPECT_TRUE(help.ends_with("  -h, --help             Print help\n")) << help;
    // No version option is declared.
    EXPECT_EQ(help.find("--version"), std::string::npos);
    // Asking through the subcommand or the option must give the same text, character for
    // character.
    EXPECT_EQ(help_of({"help"}), help);
}

TEST(CommandLine, ShortAndLongHelpDifferOnlyForTheMediaId) {
    // Two paragraphs with a blank line between them: the short help shows the first one only, the
    // long help shows both.
    const std::string media_long =
        "The catalog media the timeline drives (must be ready upstream)\n\nRequired here, unlike serve mode: "
        "a "
        "one-shot bench session has no local page and no cloud player to be engaged from, so `--media-id "
        "\"\"` "
        "would run quiet forever with nothing to say why. Refuse it at the parser instead (§36.1's "
        "blank-is-absent rule, applied where absent is not on offer).";
    // Checks the constant itself, so a slip in the split literal shows up here and not as a long
    // mismatch further down. The section sign takes two bytes in UTF-8, so the count is one more
    // than the number of characters.
    EXPECT_EQ(media_long.size(), 351U);  // bytes

    const std::string short_help = help_of({"consume", "-h"});
    // In the short help the description stands on the option's own line, padded to the common
    // column, and ends with the first paragraph.
    EXPECT_NE(
        short_help.find("--media-id <MEDIA_ID>                      The catalog media the timeline drives "
                        "(must be ready upstream)\n"),
        std::string::npos)
        << short_help;
    // These words open the second paragraph, so finding them would mean that -h had printed the
    // long text. As something is held back, the line of the help option has to point to --help.
    EXPECT_EQ(short_help.find("Required here"), std::string::npos);
    EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos);

    const std::string long_help = help_of({"consume", "--help"});
    // In the long help the description starts on the line below the option, ten spaces in.
    std::string indented = "          " + media_long;
    // Indents the second paragraph as well. Inserting at + 2, just past both line breaks, leaves
    // the blank line free of spaces. The next search starts at the second break, which now has a
    // space after it, so the same pair is not found twice.
    for (std::size_t at = indented.find("\n\n"); at != std::string::npos;
         at = indented.find("\n\n", at + 1)) {
        indented.insert(at + 2, "          ");
    }
    // The paragraphs contain no further line breaks, so this match also shows that long help is
    // not wrapped to a width.
    EXPECT_NE(long_help.find("      --media-id <MEDIA_ID>\n" + indented + "\n"), std::string::npos)
        << long_help;
    // The subcommand form gives the long text, as --help does, and not the short one of -h.
    EXPECT_EQ(help_of({"help", "consume"}), long_help);

    // Without a long help anywhere, -h and --help of a subcommand are the same.
    EXPECT_EQ(help_of({"run", "-h"}), help_of({"run", "--help"}));
}

TEST(CommandLine, HelpShowsDefaultsAndNamesTheTokenVariableButNotItsValue) {
    // The variable is set so that a help text that printed current values would contain s3cret.
    // The expected line names the variable in its [env: ...] note and stops there.
    const std::string run = help_of({"run", "-h"}, {{"BV_GATEWAY_TOKEN", "s3cret"}});
    EXPECT_NE(run.find("--token <TOKEN>                  Bearer token (or env BV_GATEWAY_TOKEN) [env: "
                       "BV_GATEWAY_TOKEN]\n"),
              std::string::npos)
        << run;
    EXPECT_EQ(run.find("s3cret"), std::string::npos);
    EXPECT_NE(run.find("--heartbeat-s <HEARTBEAT_S>      Heartbeat interval seconds [default: 10]\n"),
              std::string::npos)
        << run;
    // This option has no description, so its default follows straight after the padding.
    EXPECT_NE(run.find("--connector-id <CONNECTOR_ID>    [default: ra-zizerov]\n"), std::string::npos) << run;
    // With neither a description nor a default, the line must end right after the value name,
    // without trailing spaces.
    EXPECT_NE(run.find("      --display-id <DISPLAY_ID>\n"), std::string::npos) << run;
    // Searched for in the output of -h, so the warning has to reach readers of the short help too;
    // the line break at the end shows that no default note follows it.
    EXPECT_NE(
        run.find("The reported source_clock is then a lie (perfect quality) — never use for a real show\n"),
        std::string::npos);

    // The defaults appear as plain numbers here, 8 where the parsed value is described as 8.0.
    // They are written out separately in the table's demo row, so a changed default has to be
    // updated in both tests.
    const std::string demo = help_of({"demo", "-h"});
    for (const char* note : {"Seconds until the show cue (01:00:00:00) crosses [default: 8]",
                             "Pre-roll seconds of timecode before the cue [default: 5]",
                             "Show duration (segment end) in seconds after the cue [default: 20]",
                             "Timecode frame rate: 24 | 25 | 29.97DF | 29.97NDF | 30 [default: 25]"}) {
        // The notes share this one check, so the message includes the note that was not found.
        EXPECT_NE(demo.find(note), std::string::npos) << note << "\n" << demo;
    }
    // loopback has options of the same names as demo but its own defaults, 6 and 4 seconds where
    // demo has 8 and 5. Checking both catches a default carried over from one to the other.
    const std::string loopback = help_of({"loopback", "-h"});
    // By the last two notes an empty device name selects the default device. That is why the table
    // expects --ltc-out= to be kept as an empty string and not turned into None.
    for (const char* note : {"crosses [default: 6]", "before the cue [default: 4]",
                             "Rolling seconds after the cue (1800 for the §G2 soak) [default: 30]",
                             "Audio output device name substring (LTC emit leg; \"\" = default)\n",
                             "Audio input device name substring (LTC track leg; \"\" = default)\n"}) {
        EXPECT_NE(loopback.find(note), std::string::npos) << note << "\n" << loopback;
    }
    EXPECT_NE(help_of({"sniff", "-h"}).find("Listen duration in seconds [default: 8]"), std::string::npos);
    // The minus in the expected text is the character U+2212 and not a hyphen, so a retyped
    // fragment would not be found. The offset is a whole number of milliseconds and its default
    // shows as 0.
    EXPECT_NE(help_of({"consume", "-h"}).find("media position = timecode − offset) [default: 0]"),
              std::string::npos);
}

}  // namespace
}  // namespace bv_gateway::cli
