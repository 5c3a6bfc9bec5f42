#include "bv_gateway_runtime/consume/observation.hpp"

#include <algorithm>
#include <utility>

#include "brenovalt_mtc/sysex.hpp"

namespace bv_gateway_runtime::consume {

using bv_gateway_core::InputEvent;
using bv_gateway_core::InputLockPhase;

namespace {

constexpr std::uint8_t kQuarterFrame = 0xF1;
constexpr std::uint8_t kSysExStart = 0xF0;

}  // namespace

std::optional<InputEvent> ingest(const SharedInputEngine& engine, brenovalt_mtc::InputAssembler& assembler,
                                 const MidiIn& message, const Hearing& hearing) {
    auto held = engine->lock();
    const auto& bytes = message.bytes;
    if (bytes.empty()) return std::nullopt;
    if (bytes.size() == 2 && bytes[0] == kQuarterFrame) {
        auto assembled = assembler.push(bytes[1], message.ref_ms);
        // Dated later than the engine corrects for: not timed.
        if (assembled && !hearing.unheard_at(assembled->first, held->correction_ms))
            return held->on_lock(*assembled);
        return std::nullopt;
    }
    if (bytes[0] == kSysExStart && brenovalt_mtc::sysex::decode_full_frame(bytes)) {
        assembler.reset();
        if (!held->phase.is<InputLockPhase::Idle>()) held->phase = InputLockPhase::Candidate{0};
    }
    return std::nullopt;
}

ObsSource ObsSource::midi(MidiInChannel::Receiver receiver) {
    return ObsSource(
        Midi{std::move(receiver), brenovalt_mtc::InputAssembler(), std::nullopt, std::nullopt, std::nullopt});
}

ObsSource ObsSource::ltc(LtcObsChannel::Receiver receiver) {
    return ObsSource(Ltc{std::move(receiver), std::nullopt});
}

bool ObsSource::ready() {
    if (auto* midi = std::get_if<Midi>(&input_)) {
        if (!midi->next) midi->next = midi->receiver.try_receive();
        return midi->next.has_value() || midi->receiver.closed();
    }
    auto& ltc = std::get<Ltc>(input_);
    if (!ltc.next) ltc.next = ltc.receiver.try_receive();
    return ltc.next.has_value() || ltc.receiver.closed();
}

std::optional<double> ObsSource::next_ref_ms() {
    if (!ready()) return std::nullopt;
    if (auto* midi = std::get_if<Midi>(&input_)) {
        if (midi->next) return midi->next->ref_ms;
        return std::nullopt;
    }
    const auto& ltc = std::get<Ltc>(input_);
    if (ltc.next) return ltc.next->ref_ms;
    return std::nullopt;
}

bool ObsSource::ready_by(double ref_ms) {
    if (!ready()) return false;
    const auto stamp = next_ref_ms();
    return !stamp || *stamp <= ref_ms;
}

void ObsSource::drop_before(double ref_ms) {
    bool dropped = false;
    for (;;) {
        const auto stamp = next_ref_ms();
        if (!stamp || !(*stamp < ref_ms)) break;
        std::visit([](auto& input) { input.next.reset(); }, input_);
        dropped = true;
    }
    if (auto* midi = std::get_if<Midi>(&input_); midi && dropped) {
        midi->assembler.reset();
        midi->last_piece.reset();
        midi->following.reset();
    }
    untimed_frame_ms_.reset();
}

void ObsSource::follow(Midi& midi, const MidiIn& message) {
    const auto& bytes = message.bytes;
    if (bytes.size() == 2 && bytes[0] == kQuarterFrame) {
        const auto piece = static_cast<std::uint8_t>((bytes[1] >> 4) & 0x07);
        if (midi.last_piece && (piece == (*midi.last_piece + 1) % 8 || piece == (*midi.last_piece + 2) % 8))
            midi.following = FollowingPiece{piece, message.ref_ms};
        midi.last_piece = piece;
    } else if (!bytes.empty() && bytes[0] == kSysExStart && brenovalt_mtc::sysex::decode_full_frame(bytes)) {
        // A full frame locates the stream afresh: what follows is a new one.
        midi.last_piece.reset();
        midi.following.reset();
    }
}

ObsStep ObsSource::take(const SharedInputEngine& engine) {
    if (!ready()) return {};
    if (auto* midi = std::get_if<Midi>(&input_)) {
        if (!midi->next) return {.closed = true, .event = std::nullopt};
        const auto message = std::exchange(midi->next, std::nullopt);
        newest_stamp_ms_ = std::max(newest_stamp_ms_.value_or(message->ref_ms), message->ref_ms);
        follow(*midi, *message);
        auto event = ingest(engine, midi->assembler, *message, midi->receiver.hearing());
        // A timecode that came whole but made no sense: its pieces were no
        // sign of a running timecode.
        if (midi->assembler.rejected()) {
            midi->last_piece.reset();
            midi->following.reset();
        }
        return {.event = std::move(event)};
    }
    auto& ltc = std::get<Ltc>(input_);
    if (!ltc.next) return {.closed = true, .event = std::nullopt};
    const auto frame = *std::exchange(ltc.next, std::nullopt);
    newest_stamp_ms_ = std::max(newest_stamp_ms_.value_or(frame.ref_ms), frame.ref_ms);
    auto held = engine->lock();
    if (ltc.receiver.hearing().unheard_at(frame.ref_ms, held->correction_ms)) {
        untimed_frame_ms_ = std::max(untimed_frame_ms_.value_or(frame.ref_ms), frame.ref_ms);
        return {};
    }
    return {.event = held->on_observation(frame.ref_ms, frame.tc)};
}

Hearing ObsSource::hearing() const {
    return std::visit([](const auto& input) { return input.receiver.hearing(); }, input_);
}

SilenceJudgement ObsSource::judge(const Hearing& hearing, double now_ref_ms,
                                  const bv_gateway_core::InputEngine& engine) {
    SilenceJudgement judgement;
    judgement.newest_stamp_ms = newest_stamp_ms_;
    judgement.looked_ms = hearing.looked_ms;
    judgement.waiting = std::visit([](const auto& input) { return input.receiver.waiting(); }, input_);
    double heard_to = std::min(now_ref_ms, hearing.through_ms.value_or(now_ref_ms));
    // What still waits was not taken in: nothing past it is judged.
    if (const auto waiting = next_ref_ms()) heard_to = std::min(heard_to, *waiting);
    judgement.heard_to_ms = heard_to;
    judgement.judged_ref_ms = heard_to;
    unheard_.read(hearing);
    if (!engine.last_observation) {
        unheard_.forget_before(heard_to);
        return judgement;
    }

    const double observed = engine.last_observation->ref_ms;
    double running = observed;
    if (const auto* midi = std::get_if<Midi>(&input_); midi && midi->following) {
        // A piece that follows the one before shows its timecode coming, as
        // a whole one will once its last piece is in: silence counts from
        // that timecode's piece 0, each piece a quarter of a frame after the
        // one before. Only for a loss window after the last whole timecode:
        // pieces that never make one are no running timecode.
        const double quarter_ms =
            brenovalt_mtc::frame_duration_ms(engine.last_observation->timecode.rate) / 4.0;
        const double window_ms = engine.next_deadline_ref_ms().value_or(observed) - observed;
        running = std::max(running, std::min(midi->following->ref_ms - midi->following->piece * quarter_ms,
                                             observed + window_ms));
    }
    if (untimed_frame_ms_) running = std::max(running, *untimed_frame_ms_);
    judgement.running_at_ms = running;
    unheard_.forget_before(std::min(running, heard_to));
    judgement.unheard_ms = unheard_.within(running, heard_to);
    // Silence counts from the newest sign of the source and only where the
    // input looked; the engine measures it from its last observation.
    judgement.judged_ref_ms = observed + (heard_to - running - judgement.unheard_ms);
    return judgement;
}

}  // namespace bv_gateway_runtime::consume
