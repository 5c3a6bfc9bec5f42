#pragma once

#include <optional>
#include <variant>

#include "brenovalt_mtc/input.hpp"
#include "bv_gateway_core/input/input_event.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"

namespace bv_gateway_runtime::consume {

using audio::LtcObs;
using audio::LtcObsChannel;
using midi::MidiIn;
using midi::MidiInChannel;

// What taking one observation in gave: the source is closed, or the engine's
// event for it (none or one).
struct ObsStep {
    bool closed = false;
    std::optional<bv_gateway_core::InputEvent> event;
};

// The observation source of one consume session: MTC from a MIDI input (with
// the session's quarter-frame assembler) or LTC frames from an audio input.
// It outlives the session's connections, and so does the assembler's
// progress.
class ObsSource {
public:
    static ObsSource midi(MidiInChannel::Receiver receiver);
    static ObsSource ltc(LtcObsChannel::Receiver receiver);

    // An item is waiting, or the source is closed (its input gone and
    // everything queued taken in). Looking takes nothing away: an item seen
    // here is kept for the next take().
    [[nodiscard]] bool ready();

    // Takes the next item into the engine, when ready() holds.
    ObsStep take(const SharedInputEngine& engine);

private:
    struct Midi {
        MidiInChannel::Receiver receiver;
        brenovalt_mtc::InputAssembler assembler;
        std::optional<MidiIn> next;
    };
    struct Ltc {
        LtcObsChannel::Receiver receiver;
        std::optional<LtcObs> next;
    };

    explicit ObsSource(std::variant<Midi, Ltc> input) : input_(std::move(input)) {}

    std::variant<Midi, Ltc> input_;
};

// One MIDI message into the engine: a quarter frame completes an assembly,
// a valid full frame restarts the assembly and sends a running engine back to
// counting candidates, anything else is dropped. Takes the engine lock for
// the whole message.
std::optional<bv_gateway_core::InputEvent> ingest(const SharedInputEngine& engine,
                                                  brenovalt_mtc::InputAssembler& assembler,
                                                  const MidiIn& message);

}  // namespace bv_gateway_runtime::consume
