/*
 * Builds the tables that describe the command line, and the code that writes a parsed value into
 * its struct field. An option is declared from a pointer to a struct member, and both its kind of
 * value and its storing function follow from that member's type, so the two cannot disagree.
 * program() assembles the tables once, and options_at() hands out pointers into that single
 * object, which the parser compares by address. The order of the push_back calls is the order in
 * which the help lists options and subcommands.
 */
#include "cli/definition.hpp"

#include <string>

#include "common/number_text.hpp"
#include "common/text.hpp"

namespace bv_gateway::cli {
namespace {

// Splits a pointer to member, passed as a template value, into the struct that owns the field and
// the field's type. For &Run::heartbeat_s, Owner is Run and Field is std::uint64_t.
template <auto Member>
struct MemberOf;
template <class Class, class Type, Type Class::*Member>
struct MemberOf<Member> {
    using Owner = Class;
    using Field = Type;
};

// False for every T, but dependent on T, so the static_assert below fires only when kind_of is
// instantiated for a type that no branch handles.
template <class>
constexpr bool kUnsupported = false;

// Maps a field's type to the kind that tells the parser how to read the text. A new field type
// needs a branch here, a matching alternative in Value and, if the field's type is not itself that
// alternative, a branch in assign_to.
template <class T>
constexpr ValueKind kind_of() {
    if constexpr (std::is_same_v<T, std::string>) {
        return ValueKind::Text;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        // Read the same way as Text. The field stays without a value when the option is not given
        // and has no default, so absent and empty text can be told apart.
        return ValueKind::OptionalText;
    } else if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
        return ValueKind::Path;
    } else if constexpr (std::is_same_v<T, bool>) {
        return ValueKind::Flag;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return ValueKind::Unsigned;
    } else if constexpr (std::is_same_v<T, double>) {
        return ValueKind::Number;
    } else {
        static_assert(kUnsupported<T>, "an option's field is text, a path, a flag, unsigned or a double");
    }
}

// Stores a parsed value into the field `Member` of the top level or of the
// subcommand being parsed; the value's kind follows from the field's type.
template <auto Member>
void assign_to(Cli& cli, Value value) {
    using Owner = typename MemberOf<Member>::Owner;
    using Field = typename MemberOf<Member>::Field;
    // Found at the moment of the call, not bound in advance: the tables are shared and constant,
    // while the Cli belongs to one parse.
    Owner* owner = nullptr;
    if constexpr (std::is_same_v<Owner, Cli>) {
        owner = &cli;
    } else {
        // The command must already hold Owner: an empty optional here is undefined behaviour, and
        // another alternative makes std::get throw. The parser keeps to this by creating the
        // command when it meets the subcommand's name and by looking options up only at that
        // level.
        owner = &std::get<Owner>(*cli.command);
    }
    // Value carries the plain string or path, not the optional around it, so the optional fields
    // name the inner type and the assignment wraps it. Asking std::get for the optional type would
    // not compile.
    if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
        owner->*Member = std::get<std::string>(std::move(value));
    } else if constexpr (std::is_same_v<Field, std::optional<std::filesystem::path>>) {
        owner->*Member = std::get<std::filesystem::path>(std::move(value));
    } else {
        // The remaining field types are themselves alternatives of Value. std::get throws if the
        // parser produced another one, so read_value must return the alternative that belongs to
        // the option's kind.
        owner->*Member = std::get<Field>(std::move(value));
    }
}

// Declares one option from its field, as in option<&Run::url>("url"). The name and help are kept
// as views, so they must refer to text that lives as long as the tables, such as string literals.
template <auto Member>
OptionDefinition option(std::string_view long_name, std::string_view help = {}) {
    return OptionDefinition(long_name, kind_of<typename MemberOf<Member>::Field>(), &assign_to<Member>, help);
}

// Gives the parser a command with the right alternative selected and its fields at their initial
// values. The option values are stored into it later.
template <class C>
Command make() {
    return Command(C{});
}

// Numeric defaults are written once, as the text the parser reads back.
std::string default_of(std::uint64_t value) {
    // The same text is shown in the help as the default and read back by the parser, so 10 becomes
    // "10" and then 10 again. The two cannot drift apart.
    return std::to_string(value);
}
std::string default_of(double value) {
    // The text has to be one that the parser's number reader accepts, because the parser takes a
    // default's value without testing for an error.
    return common::number_text::shortest(value);
}

// These texts are constants with static storage because the option tables hold views of them, not
// copies. Several are shared by more than one subcommand.
constexpr std::string_view kVirtualPortHelp =
    "Create a virtual MIDI output with this name (native on macOS/Linux; via Windows MIDI Services or an "
    "existing same-named port on Windows)";
constexpr std::string_view kPortHelp = "Open an existing MIDI output whose name contains this string";
constexpr std::string_view kFrameRateHelp = "Timecode frame rate: 24 | 25 | 29.97DF | 29.97NDF | 30";
constexpr std::string_view kCueHelp = "Seconds until the show cue (01:00:00:00) crosses";
constexpr std::string_view kPrerollHelp = "Pre-roll seconds of timecode before the cue";
constexpr std::string_view kWtUrlHelp = "bvtime WebTransport URL (discipline source)";
constexpr std::string_view kWsUrlHelp = "bvtime WebSocket URL (discipline fallback)";
constexpr std::string_view kSkipVerifyHelp = "Bench only: accept a self-signed bvtime server";
constexpr std::string_view kMediaIdHelp = "The catalog media the timeline drives (must be ready upstream)";
constexpr std::string_view kTokenVariable = "BV_GATEWAY_TOKEN";

// The options that open an authority session, shared by run and consume.
template <class C>
std::vector<OptionDefinition> session_options() {
    // C must have the fields url, token, display_id and connector_id under these names. Run and
    // Consume share no base class, so a template is what lets them share the declarations.
    std::vector<OptionDefinition> options;
    options.push_back(option<&C::url>("url", "Authority WSS endpoint").required());
    // Required, yet it may be left off the command line: the parser looks at the variable before
    // it decides that an option is missing.
    options.push_back(
        option<&C::token>("token", "Bearer token (or env BV_GATEWAY_TOKEN)").required().env(kTokenVariable));
    options.push_back(option<&C::display_id>("display-id").required());
    // Has a default, so it can never be reported as missing. The field is a plain string and is
    // filled on every successful parse.
    options.push_back(option<&C::connector_id>("connector-id").default_text("ra-zizerov"));
    return options;
}

// Appends to the list it is given, so the place of the call within a subcommand decides where
// these options appear in its help. The text for manual-clock is passed in because the two callers
// word it differently.
template <class C>
void add_clock_options(std::vector<OptionDefinition>& options, std::string_view manual_clock_help) {
    options.push_back(option<&C::bvtime_wt_url>("bvtime-wt-url", kWtUrlHelp));
    options.push_back(option<&C::bvtime_ws_url>("bvtime-ws-url", kWsUrlHelp));
    options.push_back(option<&C::bvtime_skip_cert_verify>("bvtime-skip-cert-verify", kSkipVerifyHelp));
    // The conflicts are declared on this side alone. That is enough, because the parser checks
    // each pair of given options in both directions. Either URL clashes with the local clock,
    // while bvtime-skip-cert-verify may stand beside it.
    options.push_back(option<&C::manual_clock>("manual-clock", manual_clock_help)
                          .conflicts_with("bvtime-wt-url")
                          .conflicts_with("bvtime-ws-url"));
}

SubcommandDefinition run_command() {
    std::vector<OptionDefinition> options = session_options<Run>();
    // At most one of the two outputs may be named. Neither is required, so a command line without
    // them parses and leaves both fields empty.
    options.push_back(option<&Run::port>("port", kPortHelp).conflicts_with("virtual-port"));
    options.push_back(option<&Run::virtual_port>("virtual-port", kVirtualPortHelp).conflicts_with("port"));
    add_clock_options<Run>(options,
                           "Bench only: run on the local clock instead of bvtime discipline. The reported "
                           "source_clock is then a lie (perfect quality) — never use for a real show");
    options.push_back(option<&Run::heartbeat_s>("heartbeat-s", "Heartbeat interval seconds")
                          .default_text(default_of(std::uint64_t{10})));
    // The factory must be for the same struct whose members the options point to. With another
    // one, storing the first value would throw from std::get.
    return SubcommandDefinition{
        "run",
        "Connect to the authority and run as a live bridge: Server Control in, MTC out, "
        "source_output_status up",
        std::move(options), &make<Run>};
}

SubcommandDefinition consume_command() {
    std::vector<OptionDefinition> options = session_options<Consume>();
    options.push_back(
        option<&Consume::midi_in>("midi-in", "Open the MIDI input whose name contains this string")
            .required());
    // Two rules work together here: required() refuses a missing option, and the check refuses one
    // that is present but blank. The check also trims, so " clip " is stored as "clip".
    options.push_back(
        option<&Consume::media_id>("media-id", kMediaIdHelp)
            .required()
            .check(&non_empty_media_id)
            .long_help(
                std::string(kMediaIdHelp) +
                "\n\nRequired here, unlike serve mode: a one-shot bench session has no local page and no "
                "cloud player to be engaged from, so `--media-id \"\"` would run quiet forever with "
                "nothing to say why. Refuse it at the parser instead (§36.1's blank-is-absent rule, "
                "applied where absent is not on offer)."));
    // The field is unsigned, so a negative offset is refused. In the example, one hour is 60 × 60
    // × 1000 = 3600000 ms.
    options.push_back(option<&Consume::timecode_offset_ms>(
                          "timecode-offset-ms",
                          "House-timecode position of media start, ms (e.g. 3600000 for the 01:00:00:00 "
                          "convention; media position = timecode − offset)")
                          .default_text(default_of(std::uint64_t{0})));
    // Has no default, unlike the frame-rate option of loopback and demo, so the field stays empty
    // when the rate is not declared. The text is kept as typed and is not compared with the listed
    // rates here.
    options.push_back(option<&Consume::frame_rate>(
        "frame-rate",
        "Declared incoming rate, resolving MTC type-3 (29.97NDF vs 30): 24 | 25 | 29.97DF | 29.97NDF | 30"));
    add_clock_options<Consume>(options, "Bench only: run on the local clock instead of bvtime discipline");
    options.push_back(option<&Consume::heartbeat_s>(
                          "heartbeat-s", "Heartbeat interval seconds (the authority may re-command this)")
                          .default_text(default_of(std::uint64_t{10})));
    return SubcommandDefinition{
        "consume",
        "Consume external MTC: track a MIDI input and drive the display timeline as a "
        "timecode_receiver source (plan-21 §E)",
        std::move(options), &make<Consume>};
}

SubcommandDefinition loopback_command() {
    std::vector<OptionDefinition> options;
    // Each leg's conflict is declared once, on the MIDI option, and holds whichever of the two is
    // typed first. An output and an input option never conflict, which is what allows mixed legs.
    options.push_back(
        option<&Loopback::port_out>("port-out", "MIDI output port name substring (MTC emit leg)")
            .conflicts_with("ltc-out"));
    // An empty value is meaningful here: "--ltc-out=" stores an optional that holds empty text,
    // which differs from an option that was not given. Code that reads the field must test for
    // presence, not for emptiness.
    options.push_back(option<&Loopback::ltc_out>(
        "ltc-out", "Audio output device name substring (LTC emit leg; \"\" = default)"));
    options.push_back(option<&Loopback::port_in>("port-in", "MIDI input port name substring (MTC track leg)")
                          .conflicts_with("ltc-in"));
    options.push_back(option<&Loopback::ltc_in>(
        "ltc-in", "Audio input device name substring (LTC track leg; \"\" = default)"));
    // A text option, so its default is written directly. "29.97DF" is also a legal rate, which a
    // numeric field could not hold.
    options.push_back(option<&Loopback::frame_rate>("frame-rate", kFrameRateHelp).default_text("25"));
    options.push_back(option<&Loopback::start_in_s>("start-in-s", kCueHelp).default_text(default_of(6.0)));
    options.push_back(option<&Loopback::preroll_s>("preroll-s", kPrerollHelp).default_text(default_of(4.0)));
    options.push_back(
        option<&Loopback::duration_s>("duration-s", "Rolling seconds after the cue (1800 for the §G2 soak)")
            .default_text(default_of(30.0)));
    return SubcommandDefinition{
        "loopback",
        "Hardware loopback bench (plan-21 §G2): emit the demo show on one leg and track it "
        "back in on another "
        "(physically bridged OUT→IN), both legs on the SAME clock — the measured residual "
        "is the true end-to-end "
        "offset of the path, not a cross-process clock artifact. Each leg is MIDI/MTC or "
        "audio/LTC: pick one of "
        "--port-out/--ltc-out and one of --port-in/--ltc-in (mixed legs are fine — an LTC "
        "out tracked back as MTC "
        "exercises a converter's LTC decoder)",
        std::move(options), &make<Loopback>};
}

SubcommandDefinition sniff_command() {
    std::vector<OptionDefinition> options;
    // Optional and without a default: when it is left out the field has no value.
    options.push_back(
        option<&Sniff::emit>("emit", "Emit a 25 fps QF test stream on this output while listening"));
    options.push_back(
        option<&Sniff::seconds>("seconds", "Listen duration in seconds").default_text(default_of(8.0)));
    return SubcommandDefinition{
        "sniff",
        "Diagnostic: open EVERY MIDI input and report what arrives on each, optionally emitting "
        "a test QF stream on one output meanwhile — maps which physical MIDI paths are actually "
        "alive",
        std::move(options), &make<Sniff>};
}

SubcommandDefinition demo_command() {
    std::vector<OptionDefinition> options;
    options.push_back(option<&Demo::port>("port", kPortHelp).conflicts_with("virtual-port"));
    options.push_back(option<&Demo::virtual_port>("virtual-port", kVirtualPortHelp).conflicts_with("port"));
    // A flag takes no value. It starts false in the struct and can only be turned on, by
    // "--dry-run" alone.
    options.push_back(option<&Demo::dry_run>("dry-run", "Emit nowhere; report timing statistics only"));
    options.push_back(option<&Demo::frame_rate>("frame-rate", kFrameRateHelp).default_text("25"));
    options.push_back(option<&Demo::start_in_s>("start-in-s", kCueHelp).default_text(default_of(8.0)));
    options.push_back(option<&Demo::preroll_s>("preroll-s", kPrerollHelp).default_text(default_of(5.0)));
    options.push_back(
        option<&Demo::duration_s>("duration-s", "Show duration (segment end) in seconds after the cue")
            .default_text(default_of(20.0)));
    return SubcommandDefinition{
        "demo",
        "Run a self-contained demo show against a local clock: arm, pre-roll, cross the cue, and "
        "stop on the scheduled segment end",
        std::move(options), &make<Demo>};
}

// Runs once, through program(). The subcommands are searched by exact name, so each name must be
// unique; "help" is handled by the parser and must not be added here.
ProgramDefinition make_definition() {
    ProgramDefinition definition;
    definition.name = "ra-zizerov";
    definition.about =
        "Brenovalt Vudiduri Vodovi (plan-21). No subcommand = run from the config file, with the local "
        "setup/status page.";
    // The field belongs to Cli itself, so the option works before or after a subcommand name
    // without touching the command variant.
    definition.global_options.push_back(
        option<&Cli::config>("config",
                             "Config file for serve mode (default: $BV_GATEWAY_CONFIG, then "
                             "./ra-zizerov.toml, then the platform config "
                             "dir)"));
    // Kept apart from the global options so that it is recognised only before a subcommand name:
    // "run --allow-multiple" is refused as an unexpected argument.
    definition.top_options.push_back(
        option<&Cli::allow_multiple>("allow-multiple",
                                     "Serve mode refuses to start when another bridge already holds the "
                                     "machine's lock. Override only when the "
                                     "two bridges drive genuinely separate hardware (two displays, two "
                                     "interfaces) — sharing a MIDI port or "
                                     "audio device between them corrupts the timecode on it"));
    definition.subcommands.push_back(
        SubcommandDefinition{"list-midi", "List available MIDI output ports", {}, &make<ListMidi>});
    definition.subcommands.push_back(run_command());
    definition.subcommands.push_back(consume_command());
    definition.subcommands.push_back(loopback_command());
    definition.subcommands.push_back(sniff_command());
    definition.subcommands.push_back(demo_command());
    return definition;
}

}  // namespace

// Keeps the name and help as views and derives the placeholder shown in usage texts. A flag takes
// no value, so its placeholder stays empty.
OptionDefinition::OptionDefinition(std::string_view long_name, ValueKind kind, Assign assign,
                                   std::string_view help)
    : long_name_(long_name), kind_(kind), assign_(assign), help_(help) {
    // Works on ASCII letters only: 'a' is 97 and 'A' is 65, hence the 32. Thus "media-id" gives
    // "MEDIA_ID", and digits pass through unchanged.
    if (kind != ValueKind::Flag) {
        for (char c : long_name)
            value_name_.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    }
}

std::string OptionDefinition::display() const {
    return takes_value() ? dashed_name() + " <" + value_name_ + ">" : dashed_name();
}

Checked non_empty_media_id(std::string_view text) {
    const std::string_view trimmed = common::text::trim(text);
    // A view into the caller's text, so it is copied into a string before it is returned.
    if (trimmed.empty()) {
        // The missing value is what marks the refusal. The reason is then placed after "invalid
        // value ... for ...:" in the parser's message.
        return Checked{
            std::nullopt,
            "--media-id cannot be blank: name the catalog media this session drives, or run in serve "
            "mode and let the cloud player command one"};
    }
    return Checked{std::string(trimmed), {}};
}

const ProgramDefinition& program() {
    // Built on the first call, and only once even if threads race for it. It is constant from then
    // on, so pointers to its options and subcommands stay valid until the program exits.
    static const ProgramDefinition definition = make_definition();
    return definition;
}

// Returns a new list of pointers into the tables of program(). A SubcommandDefinition passed in
// must outlive the list, which holds for those taken from program().
std::vector<const OptionDefinition*> options_at(const SubcommandDefinition* subcommand) {
    const ProgramDefinition& definition = program();
    std::vector<const OptionDefinition*> out;
    const auto add = [&out](const std::vector<OptionDefinition>& options) {
        for (const OptionDefinition& option : options)
            out.push_back(&option);
    };
    if (subcommand != nullptr) add(subcommand->options);
    add(definition.global_options);
    if (subcommand == nullptr) add(definition.top_options);
    return out;
}

}  // namespace bv_gateway::cli
