#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brenovalt_ltc/bit_decoder.hpp"
#include "brenovalt_ltc/word.hpp"
#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_runtime/audio/realtime_context.hpp"
#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/observation_channel.hpp"

namespace bv_gateway_runtime::audio {

// One decoded LTC frame with the reference time at which it began.
struct LtcObs {
    double ref_ms = 0.0;
    brenovalt_mtc::Timecode tc;

    friend bool operator==(const LtcObs&, const LtcObs&) = default;
};

using LtcObsChannel = ObservationChannel<LtcObs>;

// The capture side of an LTC input: decodes the first channel into frames,
// stamps each with the reference time of its start and offers it on the
// channel without waiting. Owned by its stream's capture callback; after
// construction it never allocates, blocks or logs directly.
//
// After each buffer it tells the channel how far it has heard the source,
// and notes the spans between buffers that the stream did not deliver.
//
// A frame that is neither the one expected next nor a repeat of the last one
// delivered is held until the frame after it confirms it, so that a single
// misread word never reaches the consumer as a jump. Without a declared rate,
// a frame that is not drop-frame takes 24, 25 or 30 from the spacing of the
// last two sync words when that is within 3% of one of them.
template <class T>
class LtcCapture {
public:
    LtcCapture(std::uint16_t channels, double sample_rate, std::optional<brenovalt_mtc::FrameRate> declared,
               std::shared_ptr<const RefClock> clock, LtcObsChannel::Sender tx,
               std::shared_ptr<RealtimeContext> context);

    void process(std::span<const T> buffer, const StreamTiming& timing) noexcept;

    // Counters of the current statistics window.
    [[nodiscard]] std::uint64_t labels() const noexcept { return labels_; }
    [[nodiscard]] std::uint64_t no_clock() const noexcept { return no_clock_; }
    [[nodiscard]] std::uint64_t sent_fail() const noexcept { return sent_fail_; }

private:
    struct Decoded {
        LtcObs obs;
        double end_ms = 0.0;        // the end of the sample that completed the sync word
        bool guessed_rate = false;  // labelled by the codec's reading alone
    };

    static double start_of(const Decoded& frame) noexcept;
    void statistics(std::span<const T> buffer) noexcept;
    // Notes as not heard the audio the stream never delivered before a
    // buffer that begins at `start_ms`.
    void note_lost_audio(double start_ms, double buffer_ms) noexcept;
    void append_bit(unsigned bit) noexcept;
    void on_word(brenovalt_ltc::LtcWord word, double end_ms) noexcept;
    [[nodiscard]] brenovalt_mtc::FrameRate choose_rate(bool drop_frame,
                                                       brenovalt_mtc::FrameRate codec_rate) const noexcept;
    void offer(Decoded frame) noexcept;
    void deliver(const LtcObs& obs) noexcept;

    brenovalt_ltc::LtcWord window_ = 0;
    unsigned bit_count_ = 0;
    bool half_bit_ = false;
    brenovalt_ltc::BitDecoder decoder_;
    std::shared_ptr<const RefClock> clock_;
    std::vector<float> peaks_;
    LtcObsChannel::Sender tx_;
    std::uint16_t channels_;
    std::uint64_t window_samples_ = 0;
    double sample_rate_;
    std::uint64_t labels_ = 0;
    std::uint64_t no_clock_ = 0;
    std::uint64_t sent_fail_ = 0;
    std::optional<brenovalt_mtc::FrameRate> declared_;
    std::shared_ptr<RealtimeContext> context_;

    // Sample frames decoded so far, and where the last sync word ended
    // (none after a gap in the samples).
    std::uint64_t samples_seen_ = 0;
    std::optional<std::uint64_t> last_sync_end_;
    std::optional<brenovalt_mtc::FrameRate> spaced_rate_;
    // The last frame delivered, and frames decoded since.
    std::optional<brenovalt_mtc::Timecode> last_delivered_;
    std::uint64_t decoded_since_delivery_ = 0;
    std::optional<Decoded> held_;
    // Where the samples decoded so far end, counted on from the buffers'
    // starts on the reference clock; how late the last buffer began against
    // that count, and where it began by the count.
    std::optional<double> counted_end_ms_;
    double last_late_ms_ = 0.0;
    std::optional<double> last_counted_start_ms_;
};

extern template class LtcCapture<float>;
extern template class LtcCapture<std::int16_t>;

// An input stream on the device with a fresh LtcCapture as its capture
// callback; errors "LTC input stream: {}".
template <class T>
[[nodiscard]] common::Result<std::unique_ptr<AudioStream>> build_ltc_input(
    AudioHost& host, AudioDevice device, const StreamConfig& config,
    std::optional<brenovalt_mtc::FrameRate> declared, std::shared_ptr<const RefClock> clock,
    LtcObsChannel::Sender tx, std::shared_ptr<RealtimeContext> context);

}  // namespace bv_gateway_runtime::audio
