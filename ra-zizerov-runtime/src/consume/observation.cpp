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
                                 const MidiIn& message) {
    auto held = engine->lock();
    const auto& bytes = message.bytes;
    if (bytes.empty()) return std::nullopt;
    if (bytes.size() == 2 && bytes[0] == kQuarterFrame) {
        if (auto assembled = assembler.push(bytes[1], message.ref_ms)) return held->on_lock(*assembled);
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
        Midi{std::move(receiver), brenovalt_mtc::InputAssembler(), std::nullopt, std::nullopt, 0.0});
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
    if (auto* midi = std::get_if<Midi>(&input_)) {
        if (dropped) midi->assembler.reset();
        midi->heard_ref_ms = std::max(midi->heard_ref_ms.value_or(ref_ms), ref_ms);
    }
}

double ObsSource::heard_by(double now_ref_ms) const {
    const auto* midi = std::get_if<Midi>(&input_);
    if (!midi) return now_ref_ms;
    const double longest_ago = now_ref_ms - kLongestHandoverMs;
    const double heard = std::max(midi->heard_ref_ms.value_or(longest_ago), longest_ago);
    const bool assembling = midi->assembler.next_piece() != 0 && heard > longest_ago;
    // A timecode whose pieces crawl in holds the judgement back by at most
    // the longest hand-over lag, as any other stretch does.
    const double assembly = std::max(midi->assembly_ref_ms, longest_ago);
    return std::min({now_ref_ms, heard, assembling ? assembly : heard});
}

ObsStep ObsSource::take(const SharedInputEngine& engine) {
    if (!ready()) return {};
    if (auto* midi = std::get_if<Midi>(&input_)) {
        if (!midi->next) return {.closed = true, .event = std::nullopt};
        const auto message = std::exchange(midi->next, std::nullopt);
        midi->heard_ref_ms = std::max(midi->heard_ref_ms.value_or(message->ref_ms), message->ref_ms);
        auto event = ingest(engine, midi->assembler, *message);
        if (midi->assembler.next_piece() == 1) midi->assembly_ref_ms = message->ref_ms;
        return {.event = std::move(event)};
    }
    auto& ltc = std::get<Ltc>(input_);
    if (!ltc.next) return {.closed = true, .event = std::nullopt};
    const auto frame = *std::exchange(ltc.next, std::nullopt);
    auto held = engine->lock();
    return {.event = held->on_observation(frame.ref_ms, frame.tc)};
}

}  // namespace bv_gateway_runtime::consume
