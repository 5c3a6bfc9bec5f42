#include "bv_gateway_runtime/audio/ltc_capture.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brenovalt_ltc/decoder.hpp"
#include "bv_gateway_runtime/audio/samples.hpp"
#include "common/log.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;
using brenovalt_mtc::Timecode;

constexpr unsigned kWordBits = brenovalt_ltc::kLtcWordBits;
// A frame at 24 fps, the slowest rate.
constexpr double kLongestFrameMs = 1000.0 / 24.0;
constexpr double kSpacingTolerance = 0.03;

std::uint64_t frames_per_day(FrameRate rate) {
    if (rate == FrameRate::Fps2997Df) return 17982ULL * 6 * 24;
    return static_cast<std::uint64_t>(brenovalt_mtc::nominal_fps(rate)) * 3600 * 24;
}

bool same_fields(const Timecode& a, const Timecode& b) {
    return a.hours == b.hours && a.minutes == b.minutes && a.seconds == b.seconds && a.frames == b.frames;
}

// Samples are levels from -1 to 1: floats clamped, 16-bit divided by 32767.
template <class T>
float level_of(T sample) {
    return SampleTraits<T>::to_level(sample);
}

// The frame `count` frames after `from` at `rate` (drop-frame numbers
// skipped, 24 hours wrapping to 0); none when `from` is no valid timecode at
// that rate.
std::optional<Timecode> frames_after(const Timecode& from, FrameRate rate, std::uint64_t count) {
    Timecode at_rate = from;
    at_rate.rate = rate;
    if (!at_rate.is_valid()) return std::nullopt;
    const std::uint64_t day = frames_per_day(rate);
    return Timecode::from_frame_number(rate, (at_rate.frame_count() + count % day) % day);
}

}  // namespace

template <class T>
LtcCapture<T>::LtcCapture(std::uint16_t channels, double sample_rate, std::optional<FrameRate> declared,
                          std::shared_ptr<const RefClock> clock, LtcObsChannel::Sender tx,
                          std::shared_ptr<RealtimeContext> context)
    : decoder_(sample_rate),
      clock_(std::move(clock)),
      peaks_(std::max<std::size_t>(channels, 1), 0.0f),
      tx_(std::move(tx)),
      channels_(channels),
      sample_rate_(sample_rate),
      declared_(declared),
      context_(std::move(context)) {}

template <class T>
void LtcCapture<T>::process(std::span<const T> buffer, const StreamTiming& timing) noexcept {
    context_->note_callback();
    if (context_->debug_enabled.load(std::memory_order_relaxed)) statistics(buffer);

    const std::optional<double> now = clock_->now_ref_ms();
    if (!now) {
        ++no_clock_;
        last_sync_end_.reset();
        counted_end_ms_.reset();
        last_late_ms_ = 0.0;
        return;
    }
    const double age_ms = std::max(0.0, (timing.callback_s - timing.buffer_s) * 1000.0);
    const double start_ms = *now - age_ms;

    const std::size_t channels = std::max<std::size_t>(channels_, 1);
    const std::size_t frames = buffer.size() / channels;
    const double buffer_ms = sample_rate_ > 0.0 ? static_cast<double>(frames) / sample_rate_ * 1000.0 : 0.0;
    note_lost_audio(start_ms, buffer_ms);
    for (std::size_t i = 0; i < frames; ++i) {
        ++samples_seen_;
        switch (decoder_.process_sample(level_of(buffer[i * channels]))) {
            case brenovalt_ltc::EdgeClass::Long:
                half_bit_ = false;
                append_bit(0);
                break;
            case brenovalt_ltc::EdgeClass::Short:
                if (half_bit_) {
                    half_bit_ = false;
                    append_bit(1);
                } else {
                    half_bit_ = true;
                }
                break;
            case brenovalt_ltc::EdgeClass::Glitch:
                half_bit_ = false;
                break;
            case brenovalt_ltc::EdgeClass::NoEdge:
                break;
        }
        if (bit_count_ != kWordBits) continue;
        const auto sync = static_cast<std::uint16_t>(window_ >> brenovalt_ltc::kLtcSyncWordShift);
        if (sync != brenovalt_ltc::kLtcSyncWord) {
            window_ >>= 1;
            bit_count_ = kWordBits - 1;
            continue;
        }
        const brenovalt_ltc::LtcWord word = window_;
        window_ = 0;
        bit_count_ = 0;
        half_bit_ = false;
        on_word(word, start_ms + static_cast<double>(i + 1) / sample_rate_ * 1000.0);
    }
    // A frame still to complete is stamped at its start, at most a frame
    // before the end of this buffer; one held for confirmation goes out with
    // the frame after it, whose start is as close. So everything from before
    // two of the longest frames back has been offered.
    const double end_ms = start_ms + buffer_ms;
    tx_.heard_through(end_ms - 2.0 * kLongestFrameMs, *now);
}

template <class T>
void LtcCapture<T>::note_lost_audio(double start_ms, double buffer_ms) noexcept {
    // Each buffer should begin where the samples before it end. One that
    // begins later is either a callback that ran late (the next one begins
    // on time again) or one that follows audio the stream never delivered
    // (every one after it begins that much later too): only the lateness
    // that two buffers in a row show is lost audio.
    if (!counted_end_ms_) {
        counted_end_ms_ = start_ms + buffer_ms;
        last_counted_start_ms_ = start_ms;
        return;
    }
    double late_ms = start_ms - *counted_end_ms_;
    if (late_ms < 0.0) {
        // Earlier than counted: the buffer counted from began late itself.
        counted_end_ms_ = *counted_end_ms_ + late_ms;
        late_ms = 0.0;
    }
    const double lost_ms = std::min(late_ms, last_late_ms_);
    // A stream loses whole buffers: less is the callbacks' lateness settling.
    if (lost_ms >= buffer_ms * 0.9) tx_.unheard(*last_counted_start_ms_, *last_counted_start_ms_ + lost_ms);
    // Either way the count goes on from where the audio now lies.
    if (lost_ms > 0.0) late_ms -= lost_ms;
    last_late_ms_ = late_ms;
    last_counted_start_ms_ = start_ms - late_ms;
    counted_end_ms_ = start_ms - late_ms + buffer_ms;
}

template <class T>
void LtcCapture<T>::statistics(std::span<const T> buffer) noexcept {
    const std::size_t channels = peaks_.size();
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const float level = std::abs(level_of(buffer[i]));
        float& peak = peaks_[i % channels];
        if (level > peak) peak = level;
    }
    window_samples_ += buffer.size();
    const double window = 2.0 * sample_rate_ * static_cast<double>(channels);
    if (static_cast<double>(window_samples_) < window) return;
    context_->log.post(spdlog::level::debug, kLogTarget,
                       "LTC input window peaks [{:.3f}]  labels {}  no-clock {}  sent-fail {}",
                       fmt::join(peaks_, " "), labels_, no_clock_, sent_fail_);
    std::fill(peaks_.begin(), peaks_.end(), 0.0f);
    window_samples_ = 0;
    labels_ = 0;
    no_clock_ = 0;
    sent_fail_ = 0;
}

template <class T>
void LtcCapture<T>::append_bit(unsigned bit) noexcept {
    window_ |= static_cast<brenovalt_ltc::LtcWord>(bit) << bit_count_;
    ++bit_count_;
    if (bit_count_ > kWordBits) {
        window_ >>= 1;
        bit_count_ = kWordBits;
    }
}

template <class T>
void LtcCapture<T>::on_word(brenovalt_ltc::LtcWord word, double end_ms) noexcept {
    spaced_rate_.reset();
    if (last_sync_end_ && sample_rate_ > 0.0) {
        const double spacing = static_cast<double>(samples_seen_ - *last_sync_end_);
        const double fps = sample_rate_ / spacing;
        for (const auto& [nominal, rate] :
             {std::pair{24.0, FrameRate::Fps24}, std::pair{25.0, FrameRate::Fps25},
              std::pair{30.0, FrameRate::Fps30}}) {
            if (std::abs(fps - nominal) <= nominal * kSpacingTolerance) spaced_rate_ = rate;
        }
    }
    last_sync_end_ = samples_seen_;

    const std::optional<brenovalt_ltc::LtcTimecode> decoded = brenovalt_ltc::decoder::decode_ltc_frame(word);
    if (!decoded) return;
    // The flag itself, not the codec's rate: the codec reads frame 24 as 25 fps
    // even in a drop-frame signal.
    const bool drop_frame = brenovalt_ltc::ltc_bits(word, brenovalt_ltc::kLtcDropFrameBit, 1) != 0;
    FrameRate codec_rate = FrameRate::Fps30;
    if (decoded->rate == brenovalt_ltc::LtcFrameRate::Fps24) codec_rate = FrameRate::Fps24;
    if (decoded->rate == brenovalt_ltc::LtcFrameRate::Fps25) codec_rate = FrameRate::Fps25;
    // Frame numbers rule out rates too slow to count them.
    if (spaced_rate_ && decoded->frames >= brenovalt_mtc::nominal_fps(*spaced_rate_)) spaced_rate_.reset();
    const FrameRate rate = choose_rate(drop_frame, codec_rate);

    Decoded frame;
    frame.end_ms = end_ms;
    frame.guessed_rate = !drop_frame && !declared_ && !spaced_rate_;
    frame.obs.tc = Timecode{rate, decoded->hours, decoded->minutes, decoded->seconds, decoded->frames};
    frame.obs.ref_ms = start_of(frame);
    ++labels_;
    offer(frame);
}

template <class T>
double LtcCapture<T>::start_of(const Decoded& frame) noexcept {
    return frame.end_ms - 1000.0 / brenovalt_mtc::real_fps(frame.obs.tc.rate);
}

template <class T>
FrameRate LtcCapture<T>::choose_rate(bool drop_frame, FrameRate codec_rate) const noexcept {
    if (drop_frame) return FrameRate::Fps2997Df;
    if (declared_) return *declared_;
    if (spaced_rate_) return *spaced_rate_;
    return codec_rate;
}

template <class T>
void LtcCapture<T>::offer(Decoded frame) noexcept {
    const LtcObs& obs = frame.obs;
    // Whether `tc` is `count` frames after `from`, at either frame's rate.
    const auto follows = [](const Timecode& from, const Timecode& tc, std::uint64_t count) {
        for (const FrameRate rate : {tc.rate, from.rate}) {
            const auto expected = frames_after(from, rate, count);
            if (expected && same_fields(*expected, tc)) return true;
        }
        return false;
    };

    ++decoded_since_delivery_;
    if (held_) {
        Decoded held = *held_;
        held_.reset();
        if (follows(held.obs.tc, obs.tc, 1) || same_fields(held.obs.tc, obs.tc)) {
            // A frame held with no spacing to go by (the first after a gap)
            // takes the rate its confirming frame was measured at.
            if (held.guessed_rate && !frame.guessed_rate && held.obs.tc.rate != FrameRate::Fps2997Df) {
                held.obs.tc.rate = obs.tc.rate;
                held.obs.ref_ms = start_of(held);
            }
            deliver(held.obs);
            deliver(obs);
            return;
        }
    }
    if (last_delivered_ && (follows(*last_delivered_, obs.tc, decoded_since_delivery_) ||
                            same_fields(*last_delivered_, obs.tc))) {
        deliver(obs);
        return;
    }
    held_ = frame;
}

template <class T>
void LtcCapture<T>::deliver(const LtcObs& obs) noexcept {
    last_delivered_ = obs.tc;
    decoded_since_delivery_ = 0;
    if (!tx_.try_send(obs)) ++sent_fail_;
}

template class LtcCapture<float>;
template class LtcCapture<std::int16_t>;

template <class T>
common::Result<std::unique_ptr<AudioStream>> build_ltc_input(AudioHost& host, AudioDevice device,
                                                             const StreamConfig& config,
                                                             std::optional<FrameRate> declared,
                                                             std::shared_ptr<const RefClock> clock,
                                                             LtcObsChannel::Sender tx,
                                                             std::shared_ptr<RealtimeContext> context) {
    auto capture = std::make_shared<LtcCapture<T>>(config.channels, static_cast<double>(config.sample_rate),
                                                   declared, std::move(clock), std::move(tx), context);
    DataCallback data = [capture](void* samples, std::size_t count, const StreamTiming& timing) {
        capture->process(std::span<const T>(static_cast<const T*>(samples), count), timing);
    };
    ErrorCallback error = [](const std::string& text) {
        common::log::warn(kLogTarget, "LTC input stream error: {}", text);
    };
    auto stream = host.open(device, false, config, std::move(data), std::move(error));
    if (!stream) return common::Error(fmt::format("LTC input stream: {}", stream.error().one_line()));
    return std::move(*stream);
}

template common::Result<std::unique_ptr<AudioStream>> build_ltc_input<float>(
    AudioHost&, AudioDevice, const StreamConfig&, std::optional<FrameRate>, std::shared_ptr<const RefClock>,
    LtcObsChannel::Sender, std::shared_ptr<RealtimeContext>);
template common::Result<std::unique_ptr<AudioStream>> build_ltc_input<std::int16_t>(
    AudioHost&, AudioDevice, const StreamConfig&, std::optional<FrameRate>, std::shared_ptr<const RefClock>,
    LtcObsChannel::Sender, std::shared_ptr<RealtimeContext>);

}  // namespace bv_gateway_runtime::audio
