/*
 * Generates a timecode signal as audio samples, locked to the engine's playback position. For each
 * buffer, fill() plays what is left of the current frame, then any silence owed, and only then
 * asks the engine for the position at the next sample's time. With that it either renders the next
 * frame or realigns to a coming frame boundary. anchor_ holds the index of the frame due next,
 * read_idx_ and pending_silence_ carry unfinished work into the next callback, and last_high_
 * joins the polarity of successive frames. build_ltc_output() puts a synth behind a stream's data
 * callback.
 */
#include "bv_gateway_runtime/audio/ltc_synth.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "brenovalt_ltc/biphase.hpp"
#include "brenovalt_ltc/frame_builder.hpp"
#include "bv_gateway_runtime/audio/ltc_env.hpp"
#include "bv_gateway_runtime/audio/samples.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;
using bv_gateway_core::LegPosition;
using bv_gateway_core::OutputKind;

// Two half cells per bit; render() uses this as the bound when it indexes the encoder's flags.
constexpr std::size_t kHalfCells = 2 * brenovalt_ltc::kLtcWordBits;

struct RateRow {
    brenovalt_ltc::LtcFrameRate ltc_rate;
    float ltc_fps;
    float ltc_bits_per_second;
};

// The bit rate is 80 bits times the frame rate, for example 24 * 80 = 1920. Fps30 shares the final
// return with any value the switch does not list.
RateRow rate_row(FrameRate rate) {
    constexpr float k2997 = 30000.0f / 1001.0f;
    switch (rate) {
        case FrameRate::Fps24:
            return {brenovalt_ltc::LtcFrameRate::Fps24, 24.0f, 1920.0f};
        case FrameRate::Fps25:
            return {brenovalt_ltc::LtcFrameRate::Fps25, 25.0f, 2000.0f};
        case FrameRate::Fps2997Df:
            return {brenovalt_ltc::LtcFrameRate::Fps2997Drop, k2997, 80.0f * k2997};
        case FrameRate::Fps2997Ndf:
            return {brenovalt_ltc::LtcFrameRate::Fps2997NonDrop, k2997, 80.0f * k2997};
        case FrameRate::Fps30:
            break;
    }
    return {brenovalt_ltc::LtcFrameRate::Fps30, 30.0f, 2400.0f};
}

// Frames in 24 hours of timecode: every index below has hours 0 to 23.
std::int64_t frames_per_day(FrameRate rate) {
    // Drop-frame skips two numbers in nine of every ten minutes: 18000 - 18 = 17982 per ten
    // minutes, 2589408 per day.
    if (rate == FrameRate::Fps2997Df) return 17982LL * 6 * 24;
    return static_cast<std::int64_t>(brenovalt_mtc::nominal_fps(rate)) * 3600 * 24;
}

// The longest frame any rate has at this sample rate, with room for the
// largest trim the frame choice can ask for (the chosen index stays within
// 1.5 frames of the target, so the wanted length stays below 2.5 frames).
std::size_t frame_capacity(double sample_rate) {
    // At 48000 Hz this is 2000 samples, so the capacity comes to 6008.
    const double longest = std::ceil(sample_rate / 24.0);
    return common::saturating_cast<std::size_t>(longest * 3.0) + 8;
}

}  // namespace

template <class T>
LtcSynth<T>::LtcSynth(LtcSynthOptions options, SharedEngine engine, std::shared_ptr<const RefClock> clock,
                      std::shared_ptr<RealtimeContext> context)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      context_(std::move(context)) {
    // render() clamps the trim between -max_trim and max_trim, which needs a bound that is not
    // negative.
    if (options_.max_trim < 1) options_.max_trim = ltc_env::kDefaultMaxTrim;
    const std::size_t capacity = frame_capacity(options_.sample_rate);
    // Reserved here so that render(), which runs in the audio callback, can resize both buffers
    // without allocating. It caps its lengths by these capacities.
    frame_.reserve(capacity);
    levels_.reserve(capacity);
}

template <class T>
void LtcSynth<T>::fill(std::span<T> buffer, const StreamTiming& timing) {
    context_->note_callback();
    const std::optional<double> now = clock_->now_ref_ms();
    if (!now) {
        // Without a reference time the buffer is silent, but the anchor and any half-played frame
        // stay as they are for the next callback.
        std::fill(buffer.begin(), buffer.end(), T{});
        return;
    }
    const double lead_ms = std::max(0.0, (timing.buffer_s - timing.callback_s) * 1000.0);
    // Reference time at which the first sample of this buffer is heard: the clock now plus the
    // stream's output delay, never less than zero.
    const double t0 = *now + lead_ms;
    const std::size_t channels = std::max<std::size_t>(options_.channels, 1);
    const std::size_t n = buffer.size() / channels;
    // A partial sample frame at the end (a buffer not a whole number of
    // frames) stays silent.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n * channels), buffer.end(), T{});

    std::size_t k = 0;
    while (k < n) {
        // A rendered frame is played to its end before the position is asked again, so corrections
        // take effect only at frame boundaries.
        if (read_idx_ < frame_.size()) {
            const std::size_t m = std::min(n - k, frame_.size() - read_idx_);
            copy_out(buffer, k, m);
            read_idx_ += m;
            k += m;
            continue;
        }
        // Time of sample k itself, so a frame that starts in mid-buffer is placed by its own
        // moment and not by the buffer's start.
        const double t = t0 + static_cast<double>(k) / options_.sample_rate * 1000.0;
        if (pending_silence_ > 0) {
            const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n - k, pending_silence_));
            write_silence(buffer, k, m);
            pending_silence_ -= m;
            k += m;
            continue;
        }
        const std::optional<LegPosition> p = ask_position(t);
        // No position: the rest is silent and the state is dropped. Dropping setup_ also makes the
        // next start read volume and rise time again.
        if (!p) {
            write_silence(buffer, k, n - k);
            anchor_.reset();
            prev_looping_ = false;
            setup_.reset();
            return;
        }
        const double d = brenovalt_mtc::frame_duration_ms(p->rate);
        const double x = p->position_ms / d;
        if (!setup_ || setup_->rate != p->rate) {
            make_setup(p->rate);
            anchor_.reset();
            prev_looping_ = false;
            // The new rate counts frames differently, so the old anchor means nothing; this
            // realigns without a warning.
            realign(*p, d, false);
            continue;
        }
        if (!anchor_) {
            realign(*p, d, false);
            continue;
        }
        const std::int64_t e = *anchor_;
        std::optional<std::int64_t> chosen;
        // When the position wraps round a loop, the expected index moves back by the loop's
        // length. With a 2000 ms loop at 40 ms per frame, back is 50: if frame 150 was due and x
        // is now 100.1, the candidate is 100, and the signal carries on without a gap.
        if (prev_looping_ && p->looping && p->loops > prev_loops_) {
            const double back = std::round((p->loops - prev_loops_) * p->loop_period_ms / d);
            const std::int64_t candidate =
                common::saturating_sub(e, common::saturating_cast<std::int64_t>(back));
            if (std::abs(static_cast<double>(candidate) - x) < 0.75) chosen = candidate;
        }
        // Up to 1.5 frames of error is accepted and worked off by render()'s trim. Beyond that the
        // signal goes silent until the next boundary.
        if (!chosen && std::abs(static_cast<double>(e) - x) < 1.5) chosen = e;
        if (!chosen) {
            realign(*p, d, true);
            continue;
        }
        if (!render(*chosen, *p, d)) {
            // With no anchor the next pass realigns without a phase warning and tries a later
            // frame.
            forget_anchor();
        }
    }
}

template <class T>
void LtcSynth<T>::write_silence(std::span<T> buffer, std::size_t from_frame, std::size_t count) {
    const std::size_t channels = std::max<std::size_t>(options_.channels, 1);
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(from_frame * channels), count * channels, T{});
}

// Spreads the mono frame over all channels. In differential mode the odd channels carry the
// inverted signal, so channels 0 and 1 form a balanced pair. Reads from read_idx_ but leaves it to
// fill() to advance it.
template <class T>
void LtcSynth<T>::copy_out(std::span<T> buffer, std::size_t at_frame, std::size_t count) {
    const std::size_t channels = std::max<std::size_t>(options_.channels, 1);
    T* out = buffer.data() + at_frame * channels;
    for (std::size_t i = 0; i < count; ++i) {
        const T s = frame_[read_idx_ + i];
        const T inverse = options_.differential ? SampleTraits<T>::invert(s) : s;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            *out++ = ch % 2 == 1 ? inverse : s;
        }
    }
}

template <class T>
std::optional<LegPosition> LtcSynth<T>::ask_position(double t) {
    // The engine lock is held for this one query and released on return, before any rendering;
    // report() takes it again.
    auto engine = engine_->lock();
    if (options_.leg) return engine->position_now_for(OutputKind::Ltc, *options_.leg, t);
    return engine->position_now(OutputKind::Ltc, t);
}

template <class T>
void LtcSynth<T>::report(const brenovalt_mtc::Timecode& timecode, double position_ms) {
    auto engine = engine_->lock();
    if (options_.leg) {
        engine->note_emitted_for(OutputKind::Ltc, *options_.leg, timecode, position_ms);
    } else {
        engine->note_emitted(OutputKind::Ltc, timecode, position_ms);
    }
}

template <class T>
void LtcSynth<T>::make_setup(FrameRate rate) {
    const float db = ltc_env::volume_db();
    const float rise = ltc_env::rise_us();
    LtcSetup setup;
    setup.rate = rate;
    setup.sample_rate = static_cast<float>(options_.sample_rate);
    // Decibels to linear gain: -20 dB gives 0.1. Values above 1 are limited in render().
    setup.amplitude = std::pow(10.0f, db / 20.0f);
    setup.shaping = rise > 0.0f;
    // A one-pole filter takes about 2.2 time constants to rise from 10% to 90%, so a 22 us rise
    // gives tau = 10 us. The floor of 1 us keeps tau well above zero.
    setup.tau_us = std::max(rise, 1.0f) / 2.2f;
    setup.user_bits = 0;
    setup.ltc_rate = rate_row(rate).ltc_rate;
    setup.colour_frame = false;
    setup_ = setup;
}

template <class T>
void LtcSynth<T>::realign(const LegPosition& p, double frame_ms, bool warn) {
    const double x = p.position_ms / frame_ms;
    // The next whole frame strictly after the position. At x = 10.3 it is 11, with 0.7 frames of
    // silence before it; at exactly 10.0 it is also 11, after a full frame.
    const double j = std::floor(x) + 1.0;
    const double silence_ms = j * frame_ms - p.position_ms;
    if (warn && anchor_) {
        context_->log.post(spdlog::level::warn, kLogTarget,
                           "LTC realign: phase err {:+.2f} frames, {:.1f} ms silence",
                           static_cast<double>(*anchor_) - x, silence_ms);
    }
    pending_silence_ = common::saturating_cast<std::uint64_t>(
        std::max(0.0, std::round(silence_ms / 1000.0 * options_.sample_rate)));
    // The frame to render once the silence has run out. The loop count is stored with it so that
    // fill() can tell a later wrap from this position.
    anchor_ = common::saturating_cast<std::int64_t>(j);
    prev_looping_ = p.looping;
    prev_loops_ = p.loops;
}

template <class T>
void LtcSynth<T>::forget_anchor() {
    anchor_.reset();
    prev_looping_ = false;
}

template <class T>
bool LtcSynth<T>::render(std::int64_t c, const LegPosition& p, double frame_ms) {
    const LtcSetup& setup = *setup_;
    // Before position zero c is negative: the frame then carries timecode zero, while the anchor
    // goes on counting from c.
    const std::int64_t index = std::max<std::int64_t>(c, 0);
    const brenovalt_mtc::Timecode tc =
        brenovalt_mtc::Timecode::from_frame_number(p.rate, static_cast<std::uint64_t>(index));
    // Returns before frame_, read_idx_ or anchor_ change; fill() then drops the anchor.
    if (index >= frames_per_day(p.rate)) {
        context_->log.post(spdlog::level::warn, kLogTarget, "LTC encode failed at {}", tc);
        return false;
    }
    const brenovalt_ltc::LtcTimecode ltc_tc{setup.ltc_rate, tc.hours, tc.minutes, tc.seconds, tc.frames};
    const bool drop_frame = p.rate == FrameRate::Fps2997Df;
    const brenovalt_ltc::LtcWord word = brenovalt_ltc::frame_builder::build_ltc_frame(
        ltc_tc, setup.user_bits, drop_frame, setup.colour_frame);
    const brenovalt_ltc::HalfCellFlags flags =
        brenovalt_ltc::biphase::encode_biphase_mark(word, brenovalt_ltc::kLtcWordBits);

    const RateRow row = rate_row(p.rate);
    // Rounded up to whole samples: 48000 / 29.97 is about 1601.6, so 1602. The trim below makes up
    // for the rounding.
    const std::size_t length = std::min(
        common::saturating_cast<std::size_t>(std::ceil(setup.sample_rate / row.ltc_fps)), levels_.capacity());
    const float amplitude = std::clamp(setup.amplitude, -1.0f, 1.0f);
    // Samples per half cell, 12 at 48000 Hz and 25 fps. It stays fractional so that edges do not
    // drift within the frame.
    const float half_cell = (setup.sample_rate / row.ltc_bits_per_second) * 0.5f;

    levels_.resize(length);
    bool high = false;
    std::size_t counter = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Each edge falls on the first sample at or past its ideal time. The kHalfCells test keeps
        // flags[counter] in range, and samples after the last half cell hold their level.
        if (counter < kHalfCells && static_cast<float>(i) >= half_cell * static_cast<float>(counter)) {
            if (flags[counter]) high = !high;
            ++counter;
        }
        levels_[i] = high ? amplitude : -amplitude;
    }
    if (setup.shaping && length > 0) {
        const float alpha = 1.0f - std::exp(-1.0f / (setup.sample_rate * setup.tau_us * 1e-6f));
        // Starting from the first level avoids a ramp at the beginning of the frame.
        float y = levels_[0];
        for (float& level : levels_) {
            y = y + alpha * (level - y);
            level = std::clamp(y, -1.0f, 1.0f);
        }
    }

    frame_.resize(length);
    for (std::size_t i = 0; i < length; ++i)
        frame_[i] = SampleTraits<T>::from_level(levels_[i]);
    // A frame must open with a level change, so its first sample has to be opposite to the last
    // one played. If both are high or both low, the whole frame is inverted, which keeps the data
    // because biphase mark carries it in the transitions, not in the polarity.
    if (length > 0 && (SampleTraits<T>::to_level(frame_[0]) <= 0.0f) != last_high_) {
        for (T& s : frame_)
            s = SampleTraits<T>::invert(s);
    }

    // Samples from the current position to the end of frame c. At 25 fps and 48000 Hz, frame 100
    // at position 4001 ms leaves 39 ms, or 1872 samples: 48 fewer than the nominal 1920. max_trim
    // limits how much of that is corrected in one frame; later frames take up the rest.
    const double wanted = std::round(((static_cast<double>(c) * frame_ms - p.position_ms) + frame_ms) /
                                     1000.0 * options_.sample_rate);
    const double max_trim = static_cast<double>(options_.max_trim);
    const double trim = std::clamp(wanted - static_cast<double>(length), -max_trim, max_trim);
    if (trim > 0.0 && !frame_.empty()) {
        const std::size_t room = frame_.capacity() - frame_.size();
        // Lengthening repeats the last sample, and no further than the reserved storage, so
        // nothing is reallocated.
        const std::size_t extra = std::min(common::saturating_cast<std::size_t>(trim), room);
        frame_.resize(frame_.size() + extra, frame_.back());
    } else if (trim < 0.0) {
        // A frame keeps at least one sample: its last one decides the
        // polarity of the next.
        const std::size_t cut = std::min(common::saturating_cast<std::size_t>(-trim), frame_.size() - 1);
        frame_.resize(frame_.size() - cut);
    }
    // Taken after trimming, since a cut can remove the last transition and change the level the
    // frame ends on.
    if (!frame_.empty()) last_high_ = SampleTraits<T>::to_level(frame_.back()) > 0.0f;

    read_idx_ = 0;
    // Counts from c, not from the clamped index, so that frames before zero still advance.
    anchor_ = common::saturating_add<std::int64_t>(c, 1);
    prev_looping_ = p.looping;
    prev_loops_ = p.loops;
    // Reports the frame's nominal start, not the position measured for it.
    report(tc, static_cast<double>(c) * frame_ms);
    return true;
}

// The member templates are defined in this source file, so other sample types need their own
// instantiation here.
template class LtcSynth<float>;
template class LtcSynth<std::int16_t>;

// T must match config.format, because the callback casts the raw buffer to T. The trim limit is
// read once here, while volume and rise time are read at each new setup.
template <class T>
common::Result<std::unique_ptr<AudioStream>> build_ltc_output(AudioHost& host, AudioDevice device,
                                                              const StreamConfig& config, SharedEngine engine,
                                                              std::shared_ptr<const RefClock> clock,
                                                              bool differential,
                                                              std::optional<std::string> leg,
                                                              std::shared_ptr<RealtimeContext> context) {
    LtcSynthOptions options;
    options.channels = config.channels;
    options.sample_rate = static_cast<double>(config.sample_rate);
    options.max_trim = ltc_env::max_trim();
    options.differential = differential;
    options.leg = std::move(leg);
    auto synth =
        std::make_shared<LtcSynth<T>>(std::move(options), std::move(engine), std::move(clock), context);
    // The callback shares ownership of the synth, so the synth lives as long as the stream keeps
    // the callback.
    DataCallback data = [synth](void* samples, std::size_t count, const StreamTiming& timing) {
        synth->fill(std::span<T>(static_cast<T*>(samples), count), timing);
    };
    ErrorCallback error = [](const std::string& text) {
        common::log::warn(kLogTarget, "LTC output stream error: {}", text);
    };
    auto stream = host.open(device, true, config, std::move(data), std::move(error));
    if (!stream) return common::Error(fmt::format("LTC output stream: {}", stream.error().one_line()));
    return std::move(*stream);
}

template common::Result<std::unique_ptr<AudioStream>> build_ltc_output<float>(
    AudioHost&, AudioDevice, const StreamConfig&, SharedEngine, std::shared_ptr<const RefClock>, bool,
    std::optional<std::string>, std::shared_ptr<RealtimeContext>);
template common::Result<std::unique_ptr<AudioStream>> build_ltc_output<std::int16_t>(
    AudioHost&, AudioDevice, const StreamConfig&, SharedEngine, std::shared_ptr<const RefClock>, bool,
    std::optional<std::string>, std::shared_ptr<RealtimeContext>);

}  // namespace bv_gateway_runtime::audio
