#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "brenovalt_mtc/input.hpp"
#include "bv_gateway_core/input/input_event.hpp"
#include "bv_gateway_runtime/audio/ltc_capture.hpp"
#include "bv_gateway_runtime/consume/consume_config.hpp"
#include "bv_gateway_runtime/consume/unheard_record.hpp"
#include "bv_gateway_runtime/hearing.hpp"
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

// How the silence of a source is judged at one tick, with the evidence it
// was judged on.
struct SilenceJudgement {
    // The reference time handed to the engine's loss check.
    double judged_ref_ms = 0.0;
    // Up to when the input has heard its source: what it vouched for, never
    // past now nor past a value still waiting to be taken in.
    double heard_to_ms = 0.0;
    // The newest sign that the source runs, as the start of a timecode: the
    // engine's last observation, or a quarter frame that follows the one
    // before it (as the start of its own timecode), or a frame dated too
    // late to be timed.
    std::optional<double> running_at_ms;
    // Time since that sign that the input did not look at its source.
    double unheard_ms = 0.0;
    // The newest stamp taken in, when the input last looked, values waiting.
    std::optional<double> newest_stamp_ms;
    std::optional<double> looked_ms;
    std::size_t waiting = 0;
};

// The observation source of one consume session: MTC from a MIDI input (with
// the session's quarter-frame assembler) or LTC frames from an audio input.
// It outlives the session's connections, and so does the assembler's
// progress.
//
// A source's silence is judged only from what the input vouches for: the
// span up to which it has heard the source and handed everything over, less
// the spans in which it did not look. An input that is held up holds the
// judgement back; one that never vouches (a test's feed) is taken to hand
// everything over as it comes. A quarter frame that follows the one before
// it (or the one after, one lost on the way) shows its timecode coming, so
// silence counts from that timecode's piece 0: a piece lost on the way, or a
// last piece that comes late, is no silence. Such pieces are evidence only
// within a loss window of the last whole timecode: a source whose timecodes
// never come whole is lost all the same. A timecode or frame dated in a
// long span the input did not look at was dated late, at the span's end: it
// shows that the source runs but is not given to the engine to time.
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

    // What the input vouches for now. Read it before taking in what waits,
    // so that everything it vouched for has been taken in when it is judged.
    [[nodiscard]] Hearing hearing() const;

    // The judgement at `now_ref_ms` from `hearing` and the engine (whose
    // lock the caller holds).
    [[nodiscard]] SilenceJudgement judge(const Hearing& hearing, double now_ref_ms,
                                         const bv_gateway_core::InputEngine& engine);

private:
    // The newest quarter frame that followed the one before it.
    struct FollowingPiece {
        std::uint8_t piece = 0;
        double ref_ms = 0.0;
    };
    struct Midi {
        MidiInChannel::Receiver receiver;
        brenovalt_mtc::InputAssembler assembler;
        std::optional<MidiIn> next;
        std::optional<std::uint8_t> last_piece;
        std::optional<FollowingPiece> following;
    };
    struct Ltc {
        LtcObsChannel::Receiver receiver;
        std::optional<LtcObs> next;
    };

    explicit ObsSource(std::variant<Midi, Ltc> input) : input_(std::move(input)) {}

    // The stamp of the waiting item; none when nothing waits.
    std::optional<double> next_ref_ms();
    static void follow(Midi& midi, const MidiIn& message);

    std::variant<Midi, Ltc> input_;
    std::optional<double> newest_stamp_ms_;
    // The newest LTC frame dated too late to be timed: it still shows the source runs.
    std::optional<double> untimed_frame_ms_;
    // Every span the input did not look at, as far back as is judged.
    UnheardRecord unheard_;
};

// One MIDI message into the engine: a quarter frame completes an assembly,
// a valid full frame restarts the assembly and sends a running engine back to
// counting candidates, anything else is dropped. A timecode whose piece 0 was
// dated in a span the input did not look at (`hearing`), longer than the
// engine corrects for, was dated late and is not given to the engine. Takes
// the engine lock for the whole message.
std::optional<bv_gateway_core::InputEvent> ingest(const SharedInputEngine& engine,
                                                  brenovalt_mtc::InputAssembler& assembler,
                                                  const MidiIn& message, const Hearing& hearing = {});

}  // namespace bv_gateway_runtime::consume
