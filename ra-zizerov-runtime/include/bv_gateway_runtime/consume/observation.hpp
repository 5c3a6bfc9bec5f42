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

    // An item stamped at or before `ref_ms` is waiting, or the source is
    // closed. Items arrive in stamp order, so taking while this holds ends.
    [[nodiscard]] bool ready_by(double ref_ms);

    // Takes the next item into the engine, when ready() holds.
    ObsStep take(const SharedInputEngine& engine);

    // Drops, without the engine seeing them, the items stamped before
    // `ref_ms`, and any quarter-frame assembly in progress.
    void drop_before(double ref_ms);

    // The reference time up to which silence may be judged at `now_ref_ms`.
    // A MIDI input hands its messages over from a thread of its own, which a
    // busy machine may hold up well past their stamps: only the span up to
    // the newest stamp taken in is known to be complete, and a stretch with
    // nothing taken in counts once it is older than the longest hold-up
    // allowed for. While the quarter frames of a timecode keep coming in
    // order, that timecode, stamped with its piece 0, is on its way: silence
    // is judged no later than that stamp. An LTC frame is handed over as it
    // is decoded: `now_ref_ms`.
    [[nodiscard]] double heard_by(double now_ref_ms) const;

    // The longest a MIDI input's hand-over may lag behind its stamps before
    // silence is judged without it.
    static constexpr double kLongestHandoverMs = 250.0;

private:
    struct Midi {
        MidiInChannel::Receiver receiver;
        brenovalt_mtc::InputAssembler assembler;
        std::optional<MidiIn> next;
        // The newest stamp taken in or dropped.
        std::optional<double> heard_ref_ms;
        // The stamp of the piece 0 of the assembly in progress.
        double assembly_ref_ms = 0.0;
    };
    struct Ltc {
        LtcObsChannel::Receiver receiver;
        std::optional<LtcObs> next;
    };

    explicit ObsSource(std::variant<Midi, Ltc> input) : input_(std::move(input)) {}

    // The stamp of the waiting item; none when nothing waits.
    std::optional<double> next_ref_ms();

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
